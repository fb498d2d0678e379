// The byte channel under the KTC command protocol: plain TCP (TcpClient) or TLS (TcpSslClient).
// A client is closed, opening or opened. Open from any state closes first; Send and Receive reopen a closed
// client (to the target of the last Open); errors other than EINTR and EAGAIN close it. Every failure is printed
// on standard output and reported as false or -1; nothing throws.
//
// Threads: one thread at a time uses a client; no locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korva::lidar {

// Limits of every wait of a client.
constexpr std::uint32_t kConnectTimeoutMs = 2000;        // TCP connect (and the TLS handshake after it)
constexpr std::uint32_t kDefaultReceiveTimeoutMs = 500;  // SO_RCVTIMEO of every connection
constexpr std::uint32_t kDefaultSendTimeoutMs = 500;     // SO_SNDTIMEO of every connection
constexpr std::uint32_t kDefaultReceiveBufferSize = 4096;

class ClientBase {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ClientBase();

  // Connects to ip:port. The bool is not used; certificate, private_key and ca are the TLS client's PEM files
  // (ignored by the plain client). True when connected (at once when already opened to the same target).
  virtual bool Open(std::string ip, std::uint16_t port, bool, const char* certificate, const char* private_key,
                    const char* ca) = 0;
  virtual void Close() = 0;
  virtual bool IsOpened() = 0;
  // Returns the bytes sent, or -1 (the connection is then closed unless the error was EINTR or EAGAIN).
  virtual int Send(const std::uint8_t* data, std::uint16_t len, int flags) = 0;
  // Returns the bytes read (at most len), 0 when the peer closed, or -1. A -1 that leaves the client opened was
  // a time-out (or EINTR): nothing was lost and the caller may read again.
  virtual int Receive(std::uint8_t* buffer, std::uint32_t len, int flags) = 0;
  // Stores the receive time-out (0: none) and applies it to the open socket; false when it could not be applied.
  virtual bool SetReceiveTimeout(std::uint32_t ms);
  // Stores both time-outs (0: none) and applies them to the open socket: 0, or -1 when not applied.
  virtual int SetTimeouts(std::uint32_t receive_ms, std::uint32_t send_ms);
  // Stores the size and raises SO_RCVBUF of the open socket to it when smaller: 0, or -1 when not applied.
  virtual int SetReceiveBufferSize(std::uint32_t bytes);

  // Bounds every wait (connect, handshake, send, receive) by `deadline` until ClearDeadline; past it, Send,
  // Receive and reconnects fail at once with -1 (the connection stays open). Used by a query for its deadline.
  void SetDeadline(Clock::time_point deadline);
  void ClearDeadline();
  bool DeadlinePassed() const;

  // Why the last connect (or TLS set-up) failed, for a line ("Connection refused"); empty before any failure.
  const std::string& LastFailure() const { return failure_; }

 protected:
  ClientBase() = default;

  bool HasDeadline() const { return deadline_.has_value(); }
  // Narrows the deadline to `end` (when sooner) and returns the one it replaced, for RestoreDeadline: an open
  // is bounded by its own time-out inside a query's deadline.
  std::optional<Clock::time_point> NarrowDeadline(Clock::time_point end);
  void RestoreDeadline(std::optional<Clock::time_point> saved) { deadline_ = saved; }
  // Milliseconds a wait may take: `limit_ms` (0: no limit), cut to what is left before the deadline; 0 when the
  // deadline has passed, else at least 1.
  std::uint32_t WaitBudgetMs(std::uint32_t limit_ms) const;
  // Puts the stored time-outs, cut to the deadline, on sock_ when they differ from what it has. False when the
  // deadline has passed (errno ETIMEDOUT) or setsockopt failed.
  bool ApplyWaits();
  // Closes sock_ (if any) and forgets the time-outs applied to it.
  void CloseSocket();
  // Prints "Receive execu:<us>us" when a receive that began at `start_us` (GetMonotonicMicros64) took over 1 s.
  static void ReportSlowReceive(std::int64_t start_us);

  std::string ip_;
  std::uint16_t port_ = 0;
  int sock_ = -1;  // -1 when closed
  bool opened_ = false;
  std::uint32_t receive_timeout_ms_ = kDefaultReceiveTimeoutMs;
  std::uint32_t send_timeout_ms_ = kDefaultSendTimeoutMs;
  std::uint32_t receive_buffer_size_ = kDefaultReceiveBufferSize;
  std::string failure_;  // see LastFailure

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<std::uint32_t> applied_receive_ms_;  // SO_RCVTIMEO on sock_ now
  std::optional<std::uint32_t> applied_send_ms_;     // SO_SNDTIMEO on sock_ now
};

}  // namespace korva::lidar
