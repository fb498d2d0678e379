/*
 * Keeps the socket state that client channels share: receive and send time-outs, a receive buffer
 * size and an optional deadline for a whole operation. ApplyWaits turns the time-outs and the time
 * left until the deadline into socket options, so it has to run again as the deadline draws
 * nearer. Values set while no socket is open stay in the members for later use. CloseSocket
 * forgets what was applied, because a new socket starts without it.
 */
#include "korva/lidar/client_base.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "korva/lidar/clock.h"

namespace korva::lidar {

namespace {

bool SetSocketTimeout(int sock, int option, std::uint32_t ms) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(ms / 1000);
  // 1500 ms becomes 1 s and 500,000 us; tv_usec has to stay below 1,000,000.
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(sock, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

}  // namespace

ClientBase::~ClientBase() = default;

bool ClientBase::SetReceiveTimeout(std::uint32_t ms) {
  receive_timeout_ms_ = ms;
  return sock_ >= 0 && ApplyWaits();
}

// Without an open socket the result is -1, yet both values are stored and the next ApplyWaits uses
// them.
int ClientBase::SetTimeouts(std::uint32_t receive_ms, std::uint32_t send_ms) {
  receive_timeout_ms_ = receive_ms;
  send_timeout_ms_ = send_ms;
  return sock_ >= 0 && ApplyWaits() ? 0 : -1;
}

int ClientBase::SetReceiveBufferSize(std::uint32_t bytes) {
  receive_buffer_size_ = bytes;
  if (sock_ < 0) return -1;
  int current = 0;
  socklen_t size = sizeof(current);
  if (::getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &current, &size) != 0) return -1;
  // A buffer that is already large enough is left alone, so this call never shrinks it.
  if (current >= 0 && static_cast<std::uint32_t>(current) >= bytes) return 0;
  const int wanted = static_cast<int>(std::min<std::uint32_t>(bytes, 0x7fffffff));
  return ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted)) == 0 ? 0 : -1;
}

void ClientBase::SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

void ClientBase::ClearDeadline() { deadline_.reset(); }

// Can only move the deadline earlier. The previous one is returned, empty if there was none, so
// that the caller can reinstate it.
std::optional<ClientBase::Clock::time_point> ClientBase::NarrowDeadline(Clock::time_point end) {
  const std::optional<Clock::time_point> saved = deadline_;
  deadline_ = saved ? std::min(*saved, end) : end;
  return saved;
}

bool ClientBase::DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

std::uint32_t ClientBase::WaitBudgetMs(std::uint32_t limit_ms) const {
  if (!deadline_) return limit_ms;
  // Rounded up: a sub-millisecond rest must not become 0, which means "no limit" to a socket.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  if (left <= 0) return 0;
  const auto budget = static_cast<std::uint32_t>(std::min<long long>(left, 0xffffffffLL));
  // With 250.2 ms left the budget is 251: a limit of 1000 gives 251, a limit of 100 stays 100, and
  // 0 (no limit) gives 251.
  return limit_ms == 0 ? budget : std::min(limit_ms, budget);
}

bool ClientBase::ApplyWaits() {
  if (DeadlinePassed()) {
    errno = ETIMEDOUT;
    return false;
  }
  const std::uint32_t receive_ms = WaitBudgetMs(receive_timeout_ms_);
  const std::uint32_t send_ms = WaitBudgetMs(send_timeout_ms_);
  if (deadline_ && (receive_ms == 0 || send_ms == 0)) {  // passed since the check above
    errno = ETIMEDOUT;
    return false;
  }
  if (applied_receive_ms_ != receive_ms) {
    if (!SetSocketTimeout(sock_, SO_RCVTIMEO, receive_ms)) return false;
    // Recorded only after the option was set, so a failed attempt is repeated next time while an
    // unchanged value costs no system call.
    applied_receive_ms_ = receive_ms;
  }
  if (applied_send_ms_ != send_ms) {
    if (!SetSocketTimeout(sock_, SO_SNDTIMEO, send_ms)) return false;
    applied_send_ms_ = send_ms;
  }
  return true;
}

void ClientBase::ReportSlowReceive(std::int64_t start_us) {
  constexpr std::int64_t kSlowReceiveUs = 999999;
  const std::int64_t took = GetMonotonicMicros64() - start_us;
  if (took > kSlowReceiveUs) std::printf("Receive execu:%lldus\n", static_cast<long long>(took));
}

void ClientBase::CloseSocket() {
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  applied_receive_ms_.reset();
  applied_send_ms_.reset();
}

}  // namespace korva::lidar
