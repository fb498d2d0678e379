/*
 * Receives LiDAR datagrams on a UDP socket and counts those that do not get through. Receive
 * drives it: it opens the socket when none is open and a try is due, then either reads at once or
 * waits in ppoll, with waiting_ remembering which comes next. ReadAccepted takes datagrams off the
 * socket and drops foreign, empty and oversize ones. Failed opens and reads pass through
 * CloseSocket, which saves the last counts, and set the time of the next try, so a lost socket
 * comes back as long as Receive keeps being called.
 */
#include "korva/lidar/socket_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console_lines/line_queue.h"

namespace korva::lidar {

namespace {

// Asked for before the bind; Open prints the size the kernel then reports.
constexpr int kFirstReceiveBufferSize = 400000000;
// Used after the bind unless SetReceiveBufferSize has stored a size.
constexpr int kReceiveBufferSize = 26214400;
// Datagrams one Receive drops at most before it reports nothing, so a flood of refused datagrams cannot hold the
// receive thread in one call.
constexpr int kMaxDropsPerCall = 64;
// Datagrams a close reads at most from the queue it counts, so a sender that keeps sending cannot hold it.
constexpr std::uint64_t kMaxUnreadCounted = 1u << 20;
// Foreign senders named one by one in TakeRefusedSenders.
constexpr std::size_t kRefusedSendersKept = 8;

int SetIntOption(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof(value)); }

// The socket option takes an int: 3000000000 becomes 2147483647 instead of a negative number.
int ClampToInt(std::uint32_t size) { return size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size); }

std::string AddressText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

}  // namespace

SocketSource::SocketSource(std::uint16_t udp_port, const std::string& multicast_ip_address,
                           const std::string& multicast_interface_address, const std::string& accepted_sender)
    : multicast_ip_address_(multicast_ip_address),
      multicast_interface_address_(multicast_interface_address),
      accepted_sender_(accepted_sender),
      port_to_bind_(udp_port) {}

SocketSource::~SocketSource() { SocketSource::Close(); }

// The kernel reports a running total per socket, so the growth since the last report is added.
// From 4294967290 to 5 that is 11, and a total seen twice adds 0.
void SocketSource::AddKernelDrops(std::uint32_t socket_drops) {
  // Unsigned 32-bit difference: a counter that wrapped still adds what it grew by.
  const std::uint32_t grown = socket_drops - socket_drops_;
  socket_drops_ = socket_drops;
  if (grown != 0) kernel_drops_.fetch_add(grown, std::memory_order_relaxed);
}

// Can be called with no socket open; then it just resets the state. Peer address, failure state
// and counters stay, so a reopen after an error carries on with them.
void SocketSource::CloseSocket() {
  if (sock_ >= 0) {
    // What the socket still holds is counted, not lost unseen; so are the drops no datagram read reported.
    std::uint8_t scratch[1];
    std::uint64_t unread = 0;
    // One byte of room is enough, as each recv removes a whole datagram. The test is >= 0 because
    // an empty datagram returns 0 and counts too. All of this has to happen before ::close, which
    // discards the queue and the socket's drop total.
    while (unread < kMaxUnreadCounted && ::recv(sock_, scratch, sizeof(scratch), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
      ++unread;
    }
    if (unread != 0) unread_at_close_.fetch_add(unread, std::memory_order_relaxed);
    std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t meminfo_len = sizeof(meminfo);
    if (getsockopt(sock_, SOL_SOCKET, SO_MEMINFO, meminfo, &meminfo_len) == 0 &&
        meminfo_len > SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
      AddKernelDrops(meminfo[SK_MEMINFO_DROPS]);
    }  // tolerated: without it the drops SO_RXQ_OVFL reported stand
    ::close(sock_);
  }
  // Must follow the last AddKernelDrops; a stale total would make the new socket's first report
  // look like a huge wrapped growth.
  socket_drops_ = 0;  // the next socket counts from 0
  sock_ = -1;
  bound_port_ = 0;
  waiting_ = false;
  multicast_joined_ = false;
}

// Callers pass errno as an argument, which saves it before CloseSocket makes system calls that may
// change it. A null step means that the reason has already been printed.
void SocketSource::OpenFailed(const char* step, int error) {
  CloseSocket();
  failed_opens_.fetch_add(1, std::memory_order_relaxed);
  // The message and the starting wait belong to the first failure of an episode; later ones just
  // lengthen the wait.
  if (!failing_) {
    if (step != nullptr) {
      std::printf("SocketSource::Open(), UDP port %u cannot be opened: %s failed: %s (errno %d)\n",
                  static_cast<unsigned>(port_to_bind_), step, std::strerror(error), error);
    }
    failing_ = true;
    reopen_wait_us_ = kFirstReopenWaitUs;
  }
  next_reopen_us_ = clock_() + reopen_wait_us_;
  // The wait doubles after being used: the tries come after one, two, then four times
  // kFirstReopenWaitUs, up to kLongestReopenWaitUs.
  reopen_wait_us_ = std::min(2 * reopen_wait_us_, kLongestReopenWaitUs);
}

void SocketSource::ReceiveFailed(int error) {
  // Saved for the message, because CloseSocket sets bound_port_ to 0.
  const std::uint16_t port = bound_port_;
  CloseSocket();
  receive_errors_.fetch_add(1, std::memory_order_relaxed);
  if (!failing_) {
    console::Printf(console::Out(),
                    "SocketSource::Receive(), UDP port %u closed: recvfrom failed: %s (errno %d); opening it again\n",
                    static_cast<unsigned>(port), std::strerror(error), error);
    // With failing_ set, a failed reopen prints no second message, and the success that ends the
    // episode prints its one line.
    failing_ = true;
  }
  // The first try at once: the port is most likely still free.
  reopen_wait_us_ = kFirstReopenWaitUs;
  next_reopen_us_ = clock_();
}

// Without a failure there is nothing to wait for, so a source that was never opened is opened by
// its first Receive.
bool SocketSource::ReopenDue() { return !failing_ || clock_() >= next_reopen_us_; }

// Starts from a closed socket each time, so it serves the first open and the reopens alike.
// Options that affect the bind are set before it. Errors up to the bind fail the open and schedule
// a retry; later steps, the multicast join included, are tolerated.
bool SocketSource::Open() {
  CloseSocket();
  sender_check_ = !accepted_sender_.empty();
  // An accepted sender that cannot be parsed fails the open; the source does not fall back to
  // taking datagrams from anyone.
  if (sender_check_ && inet_pton(AF_INET, accepted_sender_.c_str(), &accepted_address_) != 1) {
    if (!sender_error_printed_) {
      std::printf("SocketSource::Open(), invalid sender address %s\n", accepted_sender_.c_str());
      sender_error_printed_ = true;
    }
    OpenFailed(nullptr, EINVAL);  // said above, once for good
    return false;
  }

  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    OpenFailed("socket", errno);
    return false;
  }
  // Only a group's members share a port; a unicast port another socket holds must fail the bind.
  if (!multicast_ip_address_.empty() && SetIntOption(sock_, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
    OpenFailed("setsockopt SO_REUSEADDR", errno);
    return false;
  }
  // Every datagram read carries the socket's drop count.
  if (SetIntOption(sock_, SOL_SOCKET, SO_RXQ_OVFL, 1) != 0) {
    OpenFailed("setsockopt SO_RXQ_OVFL", errno);
    return false;
  }
  (void)SetIntOption(sock_, SOL_SOCKET, SO_RCVBUF, kFirstReceiveBufferSize);  // the kernel caps it; read back below
  int current = 0;
  socklen_t current_len = sizeof(current);
  const bool current_read = getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &current, &current_len) == 0;
  // Saved at once, as the calls that follow may overwrite errno before it is printed.
  const int current_errno = errno;
  timeval receive_timeout{};
  receive_timeout.tv_usec = 20000;
  if (setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout)) != 0) {
    OpenFailed("setsockopt SO_RCVTIMEO", errno);
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port_to_bind_);
  if (::bind(sock_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    OpenFailed("bind", errno);
    return false;
  }
  socklen_t local_len = sizeof(local);
  // Reads back the real port, which differs from the requested one when port 0 let the kernel
  // choose.
  if (getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) bound_port_ = ntohs(local.sin_port);
  if (failing_) {
    // The end of a failure episode: one line.
    std::printf("SocketSource::Open succeed, sock:%d (UDP port %u open again)\n", sock_,
                static_cast<unsigned>(bound_port_));
    failing_ = false;
  } else {
    if (!current_read) std::printf("getsockopt error=%d(%s)!!!\n", current_errno, std::strerror(current_errno));
    std::printf("OS current udp socket recv buff size is: %d\n", current);
    if (port_to_bind_ == 0) {
      std::printf("SocketSource::Open(), warning: UDP port 0 given, bound UDP port %u\n",
                  static_cast<unsigned>(bound_port_));
    }
    std::printf("SocketSource::Open succeed, sock:%d\n", sock_);
  }
  // A later open binds the same port, so the LiDAR's datagrams still arrive.
  if (bound_port_ != 0) port_to_bind_ = bound_port_;

  // Non-blocking only: no O_ASYNC, whose SIGIO nobody handles.
  const int flags = fcntl(sock_, F_GETFL, 0);
  if (flags < 0 || fcntl(sock_, F_SETFL, flags | O_NONBLOCK) != 0) std::perror("non-block");
  // Capped by the kernel's limit; a size the application set survives a re-open.
  (void)SetIntOption(sock_, SOL_SOCKET, SO_RCVBUF,
                     receive_buffer_size_ != 0 ? ClampToInt(receive_buffer_size_) : kReceiveBufferSize);
  // Receive only the groups this socket joined, not every group some socket on the host joined.
  (void)SetIntOption(sock_, IPPROTO_IP, IP_MULTICAST_ALL, 0);  // tolerated: without it the kernel's default holds

  if (!multicast_ip_address_.empty()) {
    // An empty interface address leaves INADDR_ANY, with which the kernel picks the interface for
    // the join.
    ip_mreq membership{};
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    const bool group_ok = inet_pton(AF_INET, multicast_ip_address_.c_str(), &membership.imr_multiaddr) == 1;
    const bool interface_ok = multicast_interface_address_.empty() ||
                              inet_pton(AF_INET, multicast_interface_address_.c_str(), &membership.imr_interface) == 1;
    if (!interface_ok) {
      std::printf("SocketSource::Open(), invalid multicast interface address %s\n",
                  multicast_interface_address_.c_str());
    } else if (!group_ok) {
      // inet_pton does not set errno for malformed text, so perror below is given a fitting one.
      errno = EINVAL;
    }
    if (group_ok && interface_ok &&
        setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0) {
      multicast_joined_ = true;
      std::printf("Recive data from multicast ip address %s\n", multicast_ip_address_.c_str());
    } else {
      // The open still succeeds: the socket stays bound and can get datagrams sent to the host
      // itself, while multicast_joined_ stays false.
      std::perror("Multicast IP error,set correct multicast ip address or keep it empty\n");
    }
  }
  return true;
}

// Unlike the close after an error, this also forgets the peer, so SetPeerAddress is needed again
// before the next Send.
void SocketSource::Close() {
  std::printf("SocketSource::Close()\n");
  peer_ip_address_.clear();
  peer_port_ = 0;
  CloseSocket();
}

bool SocketSource::IsOpened() {
  if (sock_ >= 0) return true;
  std::printf("SocketSource::IsOpened(), port %d, sock %d\n", static_cast<int>(bound_port_), sock_);
  return false;
}

void SocketSource::SetPeerAddress(const std::string& ip, std::uint16_t port) {
  peer_ip_address_ = ip;
  peer_port_ = port;
}

// Neither opens nor closes the socket: without one it returns -1, and a failed send leaves
// reception and the reopen schedule alone.
int SocketSource::Send(const std::uint8_t* data, std::uint16_t len, int flags) {
  if (sock_ < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(peer_port_);
  if (inet_pton(AF_INET, peer_ip_address_.c_str(), &peer.sin_addr) != 1) {
    std::printf("SocketSource::Send(), invalid IP %s\n", peer_ip_address_.c_str());
    return -1;
  }
  const ssize_t sent =
      ::sendto(sock_, data, len, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
  if (sent < 0) {
    std::printf("SocketSource::Send, errno:%d\n", errno);
    return -1;
  }
  return static_cast<int>(sent);
}

// Bounded, so a flood of different source addresses cannot grow the map: a ninth host is pooled
// with the others, while the eight known ones keep their own counts. No lock is taken here or in
// TakeRefusedSenders, so the two must not run at the same time.
void SocketSource::NoteRefusedSender(const in_addr& sender) {
  const auto found = refused_senders_.find(sender.s_addr);
  if (found != refused_senders_.end()) {
    ++found->second;
  } else if (refused_senders_.size() < kRefusedSendersKept) {
    refused_senders_.emplace(sender.s_addr, 1);
  } else {
    ++refused_other_senders_;
  }
}

// Same limit as for refused senders, but under a mutex that TakenBySender shares, so the totals
// can be read while datagrams arrive. The linear scan covers at most eight entries.
void SocketSource::NoteTakenSender(const in_addr& sender) {
  std::lock_guard<std::mutex> lock(taken_mutex_);
  for (auto& [address, count] : taken_senders_) {
    if (address == sender.s_addr) {
      ++count;
      return;
    }
  }
  if (taken_senders_.size() < kRefusedSendersKept) {
    taken_senders_.emplace_back(sender.s_addr, 1);
  } else {
    ++taken_other_senders_;
  }
}

std::vector<SenderDatagrams> SocketSource::TakenBySender() const {
  std::lock_guard<std::mutex> lock(taken_mutex_);
  std::vector<SenderDatagrams> taken;
  for (const auto& [address, count] : taken_senders_) {
    in_addr sender{};
    sender.s_addr = address;
    taken.push_back({AddressText(sender), count});
  }
  // The pooled entry comes last, and only if more hosts sent than are kept by name.
  if (taken_other_senders_ != 0) taken.push_back({"other hosts", taken_other_senders_});
  return taken;
}

// Takes datagrams until one is acceptable. kNothing means that the socket is empty, kMore that the
// drop limit was reached with possibly more waiting, and kError that the socket has been closed.
// pkt.packet_len and *length are set for kDatagram alone; a dropped datagram may still have
// overwritten the buffer.
SocketSource::ReadResult SocketSource::ReadAccepted(UdpPacket& pkt, std::size_t room, int flags, int* length) {
  for (int dropped = 0; dropped < kMaxDropsPerCall;) {
    sockaddr_in from{};
    iovec data{pkt.buffer, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    // Built anew for each read, because recvmsg overwrites the name and control lengths with what
    // it used.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_TRUNC: the result is the datagram's real length, so a longer one is seen and dropped, never cut short.
    const ssize_t n = ::recvmsg(sock_, &message, flags | MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      // Goes round without counting, since no datagram was taken.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kNothing;
      ReceiveFailed(errno);
      return ReadResult::kError;
    }
    // Done before the datagram is judged, so the kernel's drops are noted even when the datagram
    // carrying them is refused.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
          c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
        std::uint32_t socket_drops = 0;
        // Copied out rather than read through a cast pointer, as CMSG_DATA need not be aligned for
        // the type.
        std::memcpy(&socket_drops, CMSG_DATA(c), sizeof(socket_drops));
        AddKernelDrops(socket_drops);
      }
    }
    ++dropped;
    // The sender is checked first, so a foreign datagram that is also empty or too long counts as
    // foreign and not twice.
    if (sender_check_ && from.sin_addr.s_addr != accepted_address_.s_addr) {
      foreign_sender_drops_.fetch_add(1, std::memory_order_relaxed);
      NoteRefusedSender(from.sin_addr);
      // One warning until an accepted datagram ends the episode; the counter above still sees each
      // drop.
      if (!foreign_episode_) {
        console::Printf(console::Out(),
                        "SocketSource::Receive(), warning: UDP port %u: dropping datagrams from %s (only %s is accepted)\n",
                        static_cast<unsigned>(bound_port_), AddressText(from.sin_addr).c_str(), accepted_sender_.c_str());
        foreign_episode_ = true;
      }
      continue;
    }
    if (n == 0) {
      empty_drops_.fetch_add(1, std::memory_order_relaxed);  // an empty datagram would read as a timeout
      continue;
    }
    // With room for 1000 bytes, a 1300-byte datagram gives n = 1300 and is dropped, while one of
    // exactly 1000 is taken.
    if (static_cast<std::size_t>(n) > room) {
      oversize_drops_.fetch_add(1, std::memory_order_relaxed);
      if (!oversize_episode_) {
        console::Printf(console::Out(), "SocketSource::Receive(), warning: UDP port %u: dropping datagrams longer than %zu bytes (%zd)\n",
                        static_cast<unsigned>(bound_port_), room, n);
        oversize_episode_ = true;
      }
      continue;
    }
    foreign_episode_ = false;
    oversize_episode_ = false;
    // Kept when any sender is accepted; with a sender check there is just one possible source.
    if (!sender_check_) NoteTakenSender(from.sin_addr);
    pkt.packet_len = static_cast<std::uint16_t>(n);
    *length = static_cast<int>(n);
    return ReadResult::kDatagram;
  }
  return ReadResult::kMore;
}

// Returns the payload length or one of the kReceive codes. A call that finds the socket empty sets
// waiting_ and returns; the next call then waits up to `timeout` microseconds. While datagrams
// keep coming, waiting_ stays false and no poll is spent on them.
int SocketSource::Receive(UdpPacket& pkt, std::uint16_t len, int flags, int timeout) {
  if (sock_ < 0 && (!ReopenDue() || !Open())) return kReceiveNothing;
  const std::size_t room = std::min<std::size_t>(len, kUdpPacketBufferSize);
  int length = 0;
  if (!waiting_) {
    const ReadResult read = ReadAccepted(pkt, room, flags, &length);
    if (read == ReadResult::kDatagram) return length;
    // waiting_ stays false, so the next call goes on reading at once instead of polling.
    if (read == ReadResult::kMore) return kReceiveSkipped;
    if (read == ReadResult::kNothing) waiting_ = true;
    return kReceiveNothing;
  }
  // poll, not select: a descriptor number above FD_SETSIZE must not overrun an fd_set.
  pollfd readable{sock_, POLLIN, 0};
  timespec wait{};
  // A negative timeout counts as 0, with which ppoll checks and returns immediately. 1500000
  // becomes 1 s and 500000000 ns.
  const int wait_us = std::max(timeout, 0);
  wait.tv_sec = wait_us / 1000000;
  wait.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
  const int ready = ::ppoll(&readable, 1, &wait, nullptr);
  if (ready < 0) {
    console::Printf(console::Out(), "Select timeout error\n");
    // waiting_ stays set, so the next call waits again; a signal that interrupts the wait also
    // ends up here.
    return kReceiveNothing;
  }
  if (ready == 0) {
    pkt.is_timeout = 1;
    waiting_ = false;
    return kReceiveTimeout;
  }
  waiting_ = false;
  // A pending socket error makes ppoll report the descriptor as ready too; this read then picks
  // the error up and closes the socket.
  const ReadResult read = ReadAccepted(pkt, room, flags, &length);
  if (read == ReadResult::kDatagram) return length;
  if (read == ReadResult::kMore) return kReceiveSkipped;
  // Ready does not guarantee a datagram, as the kernel may discard one with a bad checksum at the
  // read; the next call waits again.
  if (read == ReadResult::kNothing) waiting_ = true;
  return kReceiveNothing;
}

// Returns -1 without an open socket, yet the size is kept and applied by the next Open. A size of
// 0 brings the default back at that point.
int SocketSource::SetReceiveBufferSize(std::uint32_t size) {
  receive_buffer_size_ = size;  // also for the next open
  if (sock_ < 0) return -1;
  return SetIntOption(sock_, SOL_SOCKET, SO_RCVBUF, ClampToInt(size));
}

// The values are fetched one after another, so they need not belong to the same moment while
// another thread receives.
SourceCounts SocketSource::Counts() const {
  SourceCounts counts;
  counts.kernel_drops = KernelDrops();
  counts.foreign_sender = ForeignSenderDrops();
  counts.empty = EmptyDrops();
  counts.oversize = OversizeDrops();
  counts.unread_at_close = UnreadAtClose();
  return counts;
}

std::string SocketSource::Description() const {
  // With the socket closed this is the port the next open will ask for, which Open has set to the
  // port really bound before.
  std::string text = "UDP port " + std::to_string(sock_ >= 0 ? bound_port_ : port_to_bind_);
  if (!multicast_ip_address_.empty()) text += " (group " + multicast_ip_address_ + ")";
  return text + " from " + (accepted_sender_.empty() ? std::string("any sender") : accepted_sender_);
}

// Hands over the counts and starts again from zero, so each call covers the time since the
// previous one. The result is empty when nobody was refused; otherwise each address is followed by
// its count, as in "other hosts (3)" for the pooled rest.
std::string SocketSource::TakeRefusedSenders() {
  std::string text;
  for (const auto& [address, count] : refused_senders_) {
    in_addr sender{};
    sender.s_addr = address;
    if (!text.empty()) text += ", ";
    text += AddressText(sender) + " (" + std::to_string(count) + ")";
  }
  if (refused_other_senders_ != 0) {
    text += (text.empty() ? "" : ", ") + std::string("other hosts (") + std::to_string(refused_other_senders_) + ")";
  }
  refused_senders_.clear();
  refused_other_senders_ = 0;
  return text;
}

}  // namespace korva::lidar
