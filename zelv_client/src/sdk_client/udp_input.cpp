/*
 * Receives the LiDAR's datagrams and hands the checked ones to the callbacks. read() settles ports
 * and multicast group over the command channel, stores them, and only then starts the threads,
 * which read the group without a lock. Each thread runs receive_port() with its own socket and one
 * buffer unit at a time; check_datagram() checks a packet or converts it from protocol 1, and an
 * accepted unit passes to the callback. request_stop() wakes read(), which joins the threads; if
 * one thread cannot be started, abort_threads_ ends those already running.
 */
#include "udp_input.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "client_services.h"
#include "lidar_client_communication.h"
#include "zelv_utils/net_manager.h"
#include "v1_packet_adapter.h"
#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("udp_input");

namespace zelvar {
namespace {

constexpr const char* kUdpOffText = "will not set remote udp port/ip because udp_port is 0 and server udp is off";

bool address_unset(const char* ip) { return ip[0] == '\0' || ip[0] == '0'; }

// Chooses the data packets that receive_port() sends through data_packet_callback when misorder
// correction is on.
bool is_data_point_type(uint32_t type) {
  return type == kZelvItemTypeSphere || (type >= kZelvItemTypeXyz && type <= kZelvItemTypeMax);
}

}  // namespace

UdpInput::UdpInput(ClientServices* client_services, const ZelvInputParam& open_param)
    : BaseInput(client_services, open_param), udp_port(open_param.udp_port) {
  // std::thread throws std::system_error when no thread can be started; read() catches that around
  // each launch.
  launcher_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

UdpInput::~UdpInput() = default;

// Returns a copy made under the lock, because read() may replace the list while another thread
// asks for it.
std::vector<uint16_t> UdpInput::receive_ports() const {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  return ports_;
}

// Both address buffers must hold kAddressTextSize bytes. They are emptied first, so they are valid
// text even when the request fails; a missing command channel counts as a failed request.
bool UdpInput::read_udp_settings(int* data_port, int* message_port, int* status_port, char* ip, char* ip2) {
  LidarClientCommunication* channel = client->command_channel();
  ip[0] = '\0';
  ip2[0] = '\0';
  const int ret = channel == nullptr ? -1
                                     : channel->get_server_udp_ports_ip(data_port, message_port, status_port, ip,
                                                                        kAddressTextSize, ip2, kAddressTextSize);
  if (ret != 0) {
    ZLOG_ERROR("cannot get server udp ports %d", ret);
    return false;
  }
  ZLOG_INFO("read udps: data:%d message:%d status:%d ip=%s my_ip=%s", *data_port, *message_port, *status_port, ip,
            ip2);
  return true;
}

void UdpInput::stop_threads(std::vector<std::thread>* threads) {
  // Ends the threads even while running is still set, as after a failed start. The flag may be
  // cleared only after the joins: a thread that had not yet tested it would otherwise go on
  // receiving and the join would not return. A join can take as long as one receive time-out.
  abort_threads_.store(true);
  for (std::thread& thread : *threads) {
    if (thread.joinable()) thread.join();
  }
  threads->clear();
  abort_threads_.store(false);
}

int UdpInput::read() {
  client->query_remote_info();  // logs the LiDAR's identity; its result does not matter here
  auto fail = [this]() {
    if (failure_callback) failure_callback();
    return kInputSetupFailed;
  };

  // Lets the first kernel drop of this read be reported again, whatever an earlier read had said.
  kernel_drops_said_.store(false);
  LidarClientCommunication* channel = client->command_channel();
  const std::string lidar = channel != nullptr ? std::string(channel->ip()) + ":" + std::to_string(channel->port())
                                               : std::string(param.lidar_ip);
  int ports[3] = {0, 0, 0};
  char ip[kAddressTextSize];
  char ip2[kAddressTextSize];
  auto settings_failed = [&]() {
    client->ledger().set_error("cannot get the UDP ports from the LiDAR at %s: %s", lidar.c_str(),
                               channel != nullptr ? NetManager::last_failure().c_str() : "no command channel");
    return fail();
  };
  if (!read_udp_settings(&ports[0], &ports[1], &ports[2], ip, ip2)) return settings_failed();
  const bool unset = address_unset(ip);
  if (unset && udp_port == 0) {
    ZLOG_ERROR("%s", kUdpOffText);
    client->ledger().set_error("the LiDAR at %s sends no UDP data (destination '%s') and no UDP port was given",
                               lidar.c_str(), ip);
    return fail();
  }
  // Sent even if the LiDAR already has a destination. With a udp_port of 0 the LiDAR's own
  // settings are used unchanged.
  if (udp_port != 0) {
    ZLOG_INFO("set_server_udp_ports_ip(%hu)", udp_port);
    // The result is judged by reading the settings back.
    client->command_channel()->set_server_udp_ports_ip(udp_port);
  }
  if (!read_udp_settings(&ports[0], &ports[1], &ports[2], ip, ip2)) return settings_failed();
  if (address_unset(ip)) {
    if (udp_port == 0) {
      ZLOG_ERROR("%s", kUdpOffText);
    } else {
      ZLOG_ERROR("cannot set remote udp port/ip");
    }
    client->ledger().set_error("the LiDAR at %s does not send its UDP data to port %u: its destination stays '%s'",
                               lidar.c_str(), static_cast<unsigned>(udp_port), ip);
    return fail();
  }

  // Cleared for each read, so that a group joined in an earlier read is not joined again when the
  // LiDAR now sends elsewhere.
  use_multicast = false;
  if (ip2[0] != '\0') {
    // The addresses come from the LiDAR: they are parsed, never trusted.
    in_addr group{};
    in_addr interface_address{};
    if (inet_pton(AF_INET, ip, &group) != 1) {
      ZLOG_ERROR("bad ip m-addr %s", ip);
      client->ledger().set_error("the LiDAR at %s names a destination that is no IPv4 address: '%s'", lidar.c_str(),
                                 ip);
      return fail();
    }
    if (inet_pton(AF_INET, ip2, &interface_address) != 1) {
      ZLOG_ERROR("bad ip i-addr %s", ip2);
      client->ledger().set_error("the LiDAR at %s names an interface that is no IPv4 address: '%s'", lidar.c_str(),
                                 ip2);
      return fail();
    }
    if (IN_MULTICAST(ntohl(group.s_addr))) {
      multicast_group_ = group;
      multicast_interface_ = interface_address;
      use_multicast = true;
      ZLOG_INFO("use multicast addr %s on interface %s", ip, ip2);
    } else {
      // A unicast destination cannot be joined; the datagrams arrive without a membership.
      ZLOG_INFO("destination %s is not a multicast address, no group joined", ip);
    }
  }

  // Equal ports share one thread.
  if (ports[1] == ports[0]) ports[1] = 0;
  // Duplicates become 0 and are dropped by the range check below. Ports 7000, 7001, 7001 turn into
  // 7000, 7001, 0 and start two threads.
  if (ports[2] == ports[0]) ports[2] = 0;
  if (ports[2] == ports[1]) ports[2] = 0;
  std::vector<uint16_t> distinct;
  for (int port : ports) {
    // The range is tested before the cast, which would otherwise wrap: 70000 would become port
    // 4464.
    if (port > 0 && port <= 65535) distinct.push_back(static_cast<uint16_t>(port));
  }
  {
    std::lock_guard<std::mutex> lock(ports_mutex_);
    ports_ = distinct;
  }

  std::vector<std::thread> threads;
  for (uint16_t port : distinct) {
    try {
      // port is captured by value, because the thread may still use it after the loop variable is
      // gone.
      threads.push_back(launcher_([this, port]() { receive_port(port); }));
    } catch (const std::system_error& error) {
      ZLOG_ERROR("thread constructor failed: %s (port %u)", error.what(), port);
      client->ledger().set_error("cannot start the receive thread of UDP port %u: %s", static_cast<unsigned>(port),
                                 error.what());
      // The threads started so far must be joined before the vector goes away: destroying a
      // joinable std::thread terminates the program.
      stop_threads(&threads);
      return fail();
    }
  }
  {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // Returns at once if the stop came before the wait. A receive thread that ended because its
    // port could not be bound does not end this wait; only clearing running does.
    stop_cv_.wait(lock, [this] { return !running.load(); });
  }
  stop_threads(&threads);
  return kInputOk;
}

void UdpInput::request_stop() {
  {
    // Under the mutex, so that read() cannot test running and then miss the notification.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    BaseInput::request_stop();
  }
  stop_cv_.notify_all();
}

// Reads the common header at once, so n must be at least kMinDatagramSize; receive_port() tests
// that first. The major version picks the route and the magic picks data or status. Majors above
// the current one are checked as current packets, and a combination that fits no branch stays
// kBadHeader.
ZelvPacketVerdict UdpInput::check_datagram(uint8_t** packet, size_t n, int* head_room) {
  const ZelvCommonHeader* header = reinterpret_cast<const ZelvCommonHeader*>(*packet);
  const uint16_t magic = header->magic;
  const uint8_t major = header->major_version;
  ZelvPacketVerdict verdict = ZelvPacketVerdict::kBadHeader;
  if (major == kZelvV1MajorVersion && (magic == kZelvDataMagic || magic == kZelvStatusMagic)) {
    const bool data = magic == kZelvDataMagic;
    bool passed;
    if (data) {
      ZelvDataPacket* data_packet = reinterpret_cast<ZelvDataPacket*>(*packet);
      passed = adapt_v1_data_packet(&data_packet, n, head_room);
      // The adapter works on a copy of the pointer, so after a refusal *packet still names the
      // datagram where it was received, for the verdict below and for a second attempt by
      // receive_port().
      if (passed) *packet = reinterpret_cast<uint8_t*>(data_packet);
    } else {
      ZelvStatusPacket* status = reinterpret_cast<ZelvStatusPacket*>(*packet);
      passed = adapt_v1_status_packet(&status, n, head_room);
      if (passed) *packet = reinterpret_cast<uint8_t*>(status);
    }
    verdict = passed ? ZelvPacketVerdict::kOk
                     : v1_refusal_verdict(reinterpret_cast<const ZelvCommonHeader*>(*packet), n);
  } else if (major >= kZelvMajorVersion && magic == kZelvDataMagic) {
    verdict = ZelvDataPacketUtils::classify_data_packet(reinterpret_cast<const ZelvDataPacket*>(*packet), n);
  } else if (major >= kZelvMajorVersion && magic == kZelvStatusMagic) {
    verdict = ZelvDataPacketUtils::classify_status_packet(reinterpret_cast<const ZelvStatusPacket*>(*packet), n);
  }
  if (verdict != ZelvPacketVerdict::kOk) ZLOG_WARN("bad packet magic=0x%x size=%d", magic, static_cast<int>(n));
  return verdict;
}

// The unsigned subtraction stays right when the kernel's count wraps: from 4294967290 to 5 it adds
// 11. counted belongs to the calling thread's socket, so it needs no lock.
void UdpInput::add_kernel_drops(uint16_t port, uint32_t socket_total, uint32_t* counted) {
  if (socket_total == *counted) return;
  // The kernel's count is per socket and only grows (modulo 2^32).
  const uint32_t added = socket_total - *counted;
  *counted = socket_total;
  client->ledger().add(InputOutcome::kKernelDrops, added);
  // The exchange lets just one of the receive threads see false, so a read gives one message
  // however many sockets drop datagrams; the ledger still counts them all.
  if (!kernel_drops_said_.exchange(true)) {
    client->do_message_callback(kZelvMessageLevelKernelDrops, kZelvMessageCodeKernelDrops,
                                "the kernel dropped %u datagrams on UDP port %u: its receive buffer was full",
                                socket_total, static_cast<unsigned>(port));
  }
}

void UdpInput::receive_port(uint16_t port) {
  ip_mreq membership{};
  membership.imr_multiaddr = multicast_group_;
  membership.imr_interface = multicast_interface_;
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = kRecvTimeoutUs;
  const int recv_buffer = kRecvBufferSize;
  const int report_drops = 1;
  // The options hold pointers to the locals above, which therefore have to live until
  // bind_udp_port() has returned.
  std::vector<UdpSocketOption> options;
  if (use_multicast) {
    options.push_back({IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership), "IP_ADD_MEMBERSHIP"});
  }
  // Without the time-out a silent LiDAR would keep recvmsg blocked and the thread would not notice
  // a stop.
  options.push_back({SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout), "SO_RCVTIMEO"});
  options.push_back({SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof(recv_buffer), "SO_RCVBUF"});
  // Every datagram received carries the socket's count of datagrams the kernel dropped so far.
  options.push_back({SOL_SOCKET, SO_RXQ_OVFL, &report_drops, sizeof(report_drops), "SO_RXQ_OVFL"});
  const int sock = bind_udp_port(port, options, use_multicast ? UdpPortSharing::kShared : UdpPortSharing::kExclusive);
  if (sock < 0) {
    // Saved before logging, which may itself change errno.
    const int error = errno;
    ZLOG_ERROR("bind_udp_port_ failed, port is %d", port);
    client->ledger().set_error("cannot receive on UDP port %u: %s", static_cast<unsigned>(port), strerror(error));
    if (failure_callback) failure_callback();
    return;
  }

  bound_sockets_.fetch_add(1);
  ZLOG_INFO("recvfrom UDP %d", port);
  const uint32_t lidar_address = client->lidar_ip_address();
  // Stays 0 until a protocol-1 packet raises it to 16, and then holds for the later datagrams of
  // this thread, which are received in the right place for conversion.
  int head_room = 0;
  // Limits the log to time-outs 1, 2, 4, 8 and so on: the mark doubles each time the count reaches
  // it.
  uint64_t timeout_count = 1;
  uint64_t timeout_mark = 1;
  uint32_t drops_counted = 0;
  // Owned by this thread while not null. A time-out or a refused datagram leaves it in place for
  // the next receive.
  uint8_t* unit = nullptr;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))];
  do {
    if (unit == nullptr) {
      unit = static_cast<uint8_t*>(client->alloc_buffer(kMaxPacketSize));
      ZELV_CHECK(unit != nullptr, "out of memory");
    }
    sockaddr_in sender{};
    // The capacity shrinks by the head-room, so the longest datagram still ends inside the unit.
    iovec data{unit + head_room, kMaxPacketSize - static_cast<size_t>(head_room)};
    // Built anew for each call, because recvmsg overwrites the name and control lengths with what
    // it delivered.
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(sock, &message, MSG_WAITALL);
    if (n < 0) {
      // In a do-while loop, continue goes to the condition, so a stop is seen after errors and
      // refused datagrams too.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (timeout_count == timeout_mark) {
          ZLOG_INFO("%s", "EAGAIN");
          timeout_mark *= 2;
        }
        ++timeout_count;
      } else {
        ZLOG_ERROR("strerror: '%s' recv port=%d, n=%d, fd=%d", strerror(errno), port, static_cast<int>(n), sock);
      }
      continue;
    }
    // Read before the sender is checked: the drop count belongs to the socket and is valid whoever
    // sent this datagram.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof(total));
        add_kernel_drops(port, total, &drops_counted);
      }
    }
    // A mark of 2 or more means that at least one time-out came since the last datagram. With
    // misorder correction on, the gap is passed on through discontinuity.
    if (timeout_mark >= 2) {
      ZLOG_INFO("recover from network timeout");
      timeout_count = 1;
      timeout_mark = 1;
      if (misorder_correct.load() != 0) discontinuity.store(true);
    }
    if (!client->is_from_lidar(lidar_address, sender.sin_addr.s_addr)) {
      client->ledger().add(InputOutcome::kNotForUs);
      continue;
    }
    if (static_cast<size_t>(n) < kMinDatagramSize) {
      ZLOG_WARN("size too small %d", static_cast<int>(n));
      client->ledger().add(InputOutcome::kCutShort);
      continue;
    }
    uint8_t* packet = unit + head_room;
    const int head_room_before = head_room;
    ZelvPacketVerdict verdict = check_datagram(&packet, static_cast<size_t>(n), &head_room);
    // Head-room going from 0 to 16 is the adapter's request, which tells this refusal from a
    // lasting one. The second attempt is the last, and a datagram that would not fit behind the
    // head-room is not retried.
    if (verdict != ZelvPacketVerdict::kOk && head_room_before == 0 && head_room == kZelvV1HeadRoom &&
        static_cast<size_t>(n) + kZelvV1HeadRoom <= kMaxPacketSize) {
      // The first protocol-1 packet set the head-room its adaptation needs; it is moved behind it rather than lost.
      std::memmove(unit + kZelvV1HeadRoom, unit, static_cast<size_t>(n));
      packet = unit + kZelvV1HeadRoom;
      verdict = check_datagram(&packet, static_cast<size_t>(n), &head_room);
    }
    if (verdict != ZelvPacketVerdict::kOk) {
      client->ledger().add(verdict == ZelvPacketVerdict::kBadChecksum ? InputOutcome::kBadChecksum
                                                                       : InputOutcome::kBadHeader);
      continue;
    }
    // A converted protocol-1 packet already begins at the unit start and skips this. The ranges
    // can overlap by all but 16 bytes, hence memmove.
    if (packet != unit) {
      // The pool takes back only unit starts: a current packet received behind the head-room moves to the start.
      const uint32_t size = reinterpret_cast<const ZelvCommonHeader*>(packet)->size;
      std::memmove(unit, packet, size);
    }
    ZelvCommonHeader* header = reinterpret_cast<ZelvCommonHeader*>(unit);
    client->ledger().add(InputOutcome::kHandedOn);
    if (misorder_correct.load() != 0 && header->magic == kZelvDataMagic &&
        is_data_point_type(reinterpret_cast<const ZelvDataPacket*>(unit)->type)) {
      data_packet_callback(reinterpret_cast<ZelvDataPacket*>(unit));
    } else {
      packet_callback(header);
    }
    // The unit now belongs to the callback's side. Clearing the pointer makes the next pass
    // allocate another and keeps the free after the loop away from this one.
    unit = nullptr;
  } while (threads_should_run());

  ZLOG_INFO("stop reading because of stop signal");
  if (unit != nullptr) client->free_buffer(unit);
#ifdef SO_MEMINFO
  // Drops after the last datagram received reach no datagram's count: the socket's own total has them.
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t meminfo_length = sizeof(meminfo);
  // The kernel reports how much it filled in; the drops entry is used only if that length reaches
  // past it. This must run before the socket is closed, and add_kernel_drops() adds only what
  // exceeds the drops already counted.
  if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &meminfo_length) == 0 &&
      meminfo_length > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    add_kernel_drops(port, meminfo[SK_MEMINFO_DROPS], &drops_counted);
  }
#endif
  close_fd(sock);
  bound_sockets_.fetch_sub(1);
}

}  // namespace zelvar
