// Reports the program's execution state to the service manager.
//
// With NOTIFY_SOCKET set (a systemd unit of type notify) kRunning is sent as "READY=1" and
// kTerminating as "STOPPING=1"; without it the report is only logged. Thread-safe.
#pragma once

#include <cstdint>

#include "ara/core/result.h"

namespace ara::exec {

enum class ExecutionState : std::uint8_t { kRunning = 0, kTerminating = 1 };

enum class ExecErrc : int { kCommunicationError = 1 };

class ExecutionClient final {
 public:
  ExecutionClient() = default;

  // Fails with kCommunicationError when NOTIFY_SOCKET is set but the notification cannot be sent.
  ara::core::Result<void> ReportExecutionState(ExecutionState state) const;
};

}  // namespace ara::exec
