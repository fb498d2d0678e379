// Ports that are free at the time of the call: the kernel's choice for port 0 on the wildcard address, so the
// port is free on every local address (programs under test often bind the wildcard, tests often use loopback
// addresses of their own). Nothing is sent. Another process may take the port before the test binds it; tests
// that can read the port a program bound (port 0 in its settings) should prefer that.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

namespace internal {
// A socket of `type` bound to the kernel's choice of port on the wildcard address (its port in *port), or -1.
inline int BindAnyPort(int type, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

inline std::uint16_t FreePort(int type) {
  std::uint16_t port = 0;
  const int fd = BindAnyPort(type, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}
}  // namespace internal

// 0 when no port could be found.
inline std::uint16_t FreeUdpPort() { return internal::FreePort(SOCK_DGRAM); }
inline std::uint16_t FreeTcpPort() { return internal::FreePort(SOCK_STREAM); }

// A UDP port taken by a socket of the test's own until Release or destruction: bound on the wildcard address
// without SO_REUSEADDR, so no other socket can bind the port meanwhile. Nothing is sent or read. port() is 0 when
// no socket could be bound.
class HeldUdpPort {
 public:
  HeldUdpPort() : fd_(internal::BindAnyPort(SOCK_DGRAM, &port_)) {}
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  ~HeldUdpPort() { Release(); }

  std::uint16_t port() const { return port_; }
  // Frees the port (port() still tells which it was).
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::uint16_t port_ = 0;  // before fd_: its initialiser sets it
  int fd_ = -1;
};

}  // namespace test_support
