// TCP connect to an IPv4 address with a time-out (non-blocking connect, then poll). The caller prints what failed.
#pragma once

#include <cstdint>
#include <string>

namespace korva::lidar {

enum class ConnectStatus {
  kConnected,
  kSocketFailed,  // socket() failed
  kBadAddress,    // not an IPv4 address
  kAgain,         // EAGAIN (no local port free)
  kTimedOut,      // no answer within the time-out
  kFailed,        // refused, unreachable, ...
};

struct ConnectResult {
  int fd = -1;  // a blocking, connected socket when kConnected; else -1
  ConnectStatus status = ConnectStatus::kFailed;
  int error = 0;  // errno of the failure
};

// `timeout_ms` 0 fails at once with kTimedOut. Thread-safe.
ConnectResult ConnectTcp(const std::string& ip, std::uint16_t port, std::uint32_t timeout_ms);

// Why a connect failed, for a line: "Connection refused", "no answer within the connect time-out", ...
std::string ConnectFailureText(const ConnectResult& result);

}  // namespace korva::lidar
