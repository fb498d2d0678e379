// A service manager's notification socket for a test: a Unix datagram socket that a program under test finds in
// NOTIFY_SOCKET and reports its state to ("READY=1", "STOPPING=1", ...). Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

class NotifySocket {
 public:
  // Binds the socket at `path` (a file that does not exist yet, at most 107 characters).
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The value for NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }

  // True once a notification holding the line `assignment` (e.g. "STOPPING=1") has arrived, now or earlier;
  // false when `limit` passed first.
  bool WaitFor(const std::string& assignment, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::string& message : received_) {
        if (HasLine(message, assignment)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) received_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  // Every notification read so far, in order.
  const std::vector<std::string>& Received() const { return received_; }

 private:
  static bool HasLine(const std::string& message, const std::string& line) {
    std::size_t start = 0;
    while (start <= message.size()) {
      const std::size_t end = message.find('\n', start);
      const std::size_t stop = end == std::string::npos ? message.size() : end;
      if (message.compare(start, stop - start, line) == 0) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }

  std::string path_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

}  // namespace test_support
