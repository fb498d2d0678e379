/*
 * Starts a non-blocking connect, waits for its outcome in WaitConnected if it is still in
 * progress, and switches the socket back to blocking mode before handing it over. Failures leave
 * ConnectTcp through Fail, which closes the descriptor, so the caller owns a socket only with
 * kConnected. ConnectFailureText later turns the same result into words.
 */
#include "socket_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace korva::lidar {

namespace {

// The error comes by value, so errno has been read before close() can change it.
ConnectResult Fail(int fd, ConnectStatus status, int error) {
  if (fd >= 0) ::close(fd);
  return ConnectResult{-1, status, error};
}

// Waits for the connect to finish; 0, or the errno that ended it (ETIMEDOUT when the time ran out).
int WaitConnected(int fd, std::uint32_t timeout_ms) {
  // The end is fixed once, so a poll restarted after EINTR gets only the rest: interrupted 40 ms
  // into 100, it waits about 60 more.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd wait{fd, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof(error);
    // POLLOUT is also reported when the connect failed; SO_ERROR tells the two apart, 0 for
    // success or, say, ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

ConnectResult ConnectTcp(const std::string& ip, std::uint16_t port, std::uint32_t timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(-1, ConnectStatus::kSocketFailed, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return Fail(fd, ConnectStatus::kBadAddress, EINVAL);
  // Tested after the address, so a malformed address gives kBadAddress even with a zero time-out.
  if (timeout_ms == 0) return Fail(fd, ConnectStatus::kTimedOut, ETIMEDOUT);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    if (error == EAGAIN) return Fail(fd, ConnectStatus::kAgain, error);
    if (error != EINPROGRESS) return Fail(fd, ConnectStatus::kFailed, error);
    const int result = WaitConnected(fd, timeout_ms);
    // An ETIMEDOUT that the kernel itself reported through SO_ERROR ends up here too.
    if (result == ETIMEDOUT) return Fail(fd, ConnectStatus::kTimedOut, result);
    if (result != 0) return Fail(fd, ConnectStatus::kFailed, result);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(fd, ConnectStatus::kFailed, errno);
  return ConnectResult{fd, ConnectStatus::kConnected, 0};
}

std::string ConnectFailureText(const ConnectResult& result) {
  switch (result.status) {
    case ConnectStatus::kConnected:
      return "";
    case ConnectStatus::kSocketFailed:
      return std::string("no socket: ") + std::strerror(result.error);
    case ConnectStatus::kBadAddress:
      return "not an IPv4 address";
    case ConnectStatus::kTimedOut:
      return "no answer within the connect time-out";
    case ConnectStatus::kAgain:
    case ConnectStatus::kFailed:
      break;
  }
  return std::strerror(result.error);
}

}  // namespace korva::lidar
