/*
 * Sends IPv4 UDP datagrams from one socket to one destination, either a loopback address or a
 * multicast group routed through the loopback interface. Open checks the options, stores
 * destination_ and creates fd_; Send and DestinationText then rely on both, so Open has to succeed
 * first. An fd_ below zero means closed. The object owns the descriptor and closes it on reopening
 * and destruction.
 */
#include "korva_lidar_sim/udp_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korva_lidar_sim/options.h"

namespace korva_sim {

UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

// May be called again: the old socket is closed first, so a failed reopening leaves the sender
// closed, not on its former destination. The count in sent_ carries on.
bool UdpSender::Open(const UdpSenderOptions& options, std::string* error) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (options.port == 0) {
    *error = "a destination port is required";
    return false;
  }
  destination_ = {};
  destination_.sin_family = AF_INET;
  destination_.sin_port = htons(options.port);
  const bool multicast = !options.multicast_group.empty();
  // A multicast group takes precedence; options.destination is then neither used nor checked.
  if (multicast) {
    if (!ParseMulticastIPv4(options.multicast_group, &destination_.sin_addr)) {
      *error = "not an IPv4 multicast group: " + options.multicast_group;
      return false;
    }
  } else if (!ParseLoopbackIPv4(options.destination, &destination_.sin_addr)) {
    *error = "destination must be a loopback address (127.0.0.0/8): " + options.destination;
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!options.local_address.empty() && !ParseLoopbackIPv4(options.local_address, &local.sin_addr)) {
    *error = "local address must be a loopback address (127.0.0.0/8): " + options.local_address;
    return false;
  }

  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The message is built before close, which may change errno.
  auto fail = [&](const char* step) {
    *error = std::string(step) + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  };
  // Large datagrams at a high rate: room in the send buffer (the kernel caps it at its limit).
  const int send_buffer = 4 << 20;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));  // a smaller one still works
  // Only the address is chosen here; the port in local is 0, so the kernel picks a free one. With
  // no local address the socket is left unbound and the kernel chooses both when sending.
  if (!options.local_address.empty() &&
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return fail("bind");
  }
  if (multicast) {
    // Keep multicast inside the machine: the loopback interface, TTL 0, delivered locally.
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char ttl = 0;
    const unsigned char loop = 1;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0) {
      return fail("IP_MULTICAST_IF");
    }
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) return fail("IP_MULTICAST_TTL");
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
      return fail("IP_MULTICAST_LOOP");
    }
  }
  return true;
}

bool UdpSender::Send(const std::uint8_t* data, std::size_t size, std::string* error) {
  if (fd_ < 0) {
    *error = "not open";
    return false;
  }
  for (;;) {
    const ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination_),
                               sizeof(destination_));
    // An empty datagram counts as sent too, since both sides are then 0.
    if (n == static_cast<ssize_t>(size)) {
      ++sent_;
      return true;
    }
    // A signal interrupted the call before anything was sent, so trying again cannot duplicate the
    // datagram.
    if (n < 0 && errno == EINTR) continue;
    *error = n < 0 ? std::string("sendto: ") + std::strerror(errno) : "sendto: short send";
    return false;
  }
}

std::string UdpSender::DestinationText() const {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &destination_.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(destination_.sin_port));
}

}  // namespace korva_sim
