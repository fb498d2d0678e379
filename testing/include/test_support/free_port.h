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
inline std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}
}  // namespace internal

// 0 when no port could be found.
inline std::uint16_t FreeUdpPort() { return internal::FreePort(SOCK_DGRAM); }
inline std::uint16_t FreeTcpPort() { return internal::FreePort(SOCK_STREAM); }

}  // namespace test_support
