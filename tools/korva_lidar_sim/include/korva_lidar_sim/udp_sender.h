// A UDP socket that sends only inside this machine: to a loopback address, or to a multicast group through the
// loopback interface with TTL 0.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korva_sim {

struct UdpSenderOptions {
  std::string destination = "127.0.0.1";  // loopback only
  std::uint16_t port = 0;
  std::string local_address;    // source address to bind (loopback only); empty: the kernel's choice
  std::string multicast_group;  // when set, datagrams go to this group (IP_MULTICAST_IF 127.0.0.1, TTL 0)
};

// One thread at a time.
class UdpSender {
 public:
  UdpSender() = default;
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // False with the reason in `*error` for an address outside loopback, port 0 or a socket failure.
  bool Open(const UdpSenderOptions& options, std::string* error);
  // True when the kernel took the whole datagram; otherwise `*error` says why.
  bool Send(const std::uint8_t* data, std::size_t size, std::string* error);
  // Datagrams the kernel took.
  std::uint64_t sent() const { return sent_; }
  // The destination as "address:port".
  std::string DestinationText() const;

 private:
  int fd_ = -1;
  sockaddr_in destination_{};
  std::uint64_t sent_ = 0;
};

}  // namespace korva_sim
