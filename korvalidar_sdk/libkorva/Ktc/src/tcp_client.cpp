/*
 * Keeps one plain TCP connection and reopens it on demand: Open stores the address, and Send and
 * Receive call Connect themselves while opened_ is false. A hard error, or the peer's end of
 * stream, goes through Disconnect, which keeps the address for the next attempt, while Close
 * forgets it. An expired or interrupted wait returns -1 and leaves the connection open.
 */
#include "korva/lidar/tcp_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "korva/lidar/clock.h"
#include "socket_connect.h"

namespace korva::lidar {

namespace {
constexpr char kOpenSignature[] =
    "virtual bool korva::lidar::TcpClient::Open(std::string, uint16_t, bool, const char *, const char *, const "
    "char *)";
}  // namespace

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Open(std::string ip, std::uint16_t port, bool, const char*, const char*, const char*) {
  // Judged by the stored state alone; nothing is sent to find out whether the peer is still there.
  if (opened_ && ip == ip_ && port == port_) return true;
  std::printf("%s IP %s port %u\n", kOpenSignature, ip.c_str(), static_cast<unsigned>(port));
  // Must come before the two assignments, because Close clears ip_ and port_.
  Close();
  ip_ = std::move(ip);
  port_ = port;
  return Connect();
}

bool TcpClient::Connect() {
  const auto saved = NarrowDeadline(Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
  const ConnectResult result = ConnectTcp(ip_, port_, WaitBudgetMs(kConnectTimeoutMs));
  bool connected = false;
  // No case returns early, since the saved deadline has to be restored after failure as well as
  // success.
  switch (result.status) {
    case ConnectStatus::kSocketFailed:
      std::printf("Open socket failed, errno %d\n", result.error);
      break;
    case ConnectStatus::kBadAddress:
      std::printf("Open inet_pton error:%s\n", ip_.c_str());
      break;
    case ConnectStatus::kAgain:
      std::printf("connect lidar fail errno %d\n", result.error);
      break;
    case ConnectStatus::kTimedOut:
      std::printf("connect lidar time out\n");
      break;
    case ConnectStatus::kFailed:
      std::printf("Open connect failed, errno %d\n", result.error);
      break;
    case ConnectStatus::kConnected:
      sock_ = result.fd;
      connected = true;
      break;
  }
  RestoreDeadline(saved);
  if (!connected) {
    failure_ = ConnectFailureText(result);
    return false;
  }
  // Runs after RestoreDeadline, so the waits no longer follow the connect's own limit.
  if (!ApplyWaits()) {
    failure_ = "setting the socket time-outs failed";
    std::printf("Open setting the socket time-outs failed, errno %d\n", errno);
    CloseSocket();
    return false;
  }
  std::printf("Open succeed, IP %s port %u\n", ip_.c_str(), static_cast<unsigned>(port_));
  opened_ = true;
  return true;
}

void TcpClient::Close() {
  std::printf("TcpClient::Close()\n");
  ip_.clear();
  port_ = 0;
  opened_ = false;
  CloseSocket();
}

void TcpClient::Disconnect() {
  std::printf("TcpClient::Close()\n");
  opened_ = false;
  CloseSocket();
}

bool TcpClient::IsOpened() { return opened_; }

int TcpClient::Send(const std::uint8_t* data, std::uint16_t len, int flags) {
  if (!opened_ && !Connect()) return -1;
  if (!ApplyWaits()) return -1;  // the deadline passed; the connection stays
  // MSG_NOSIGNAL: a peer's reset gives EPIPE here instead of a SIGPIPE that ends the process.
  const ssize_t sent = ::send(sock_, data, len, flags | MSG_NOSIGNAL);
  // Saved at once: printf and Disconnect may change errno, which the caller needs to tell a retry
  // from a lost connection.
  const int error = errno;
  if (sent < 0 && error != EINTR && error != EAGAIN) {
    std::printf("Send errno %d\n", error);
    Disconnect();
  }
  errno = error;
  // May be less than len; the rest is not sent here.
  return static_cast<int>(sent);
}

int TcpClient::Receive(std::uint8_t* buffer, std::uint32_t len, int flags) {
  if (!opened_ && !Connect()) return -1;
  // A zero-length recv could return 0, which below would pass for the peer's end of stream.
  if (len == 0) return 0;
  if (!ApplyWaits()) return -1;  // the deadline passed; the connection stays
  const std::int64_t start = GetMonotonicMicros64();
  // Capped so that the count fits the int returned.
  const ssize_t received = ::recv(sock_, buffer, std::min<std::uint32_t>(len, INT32_MAX), flags);
  const int error = errno;
  ReportSlowReceive(start);
  if (received == 0 || (received < 0 && error != EINTR && error != EAGAIN)) {
    std::printf("Receive, len: %zd errno: %d\n", received, received < 0 ? error : 0);
    Disconnect();
  }
  errno = error;
  return static_cast<int>(received);
}

}  // namespace korva::lidar
