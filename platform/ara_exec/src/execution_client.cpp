/*
 * Turns an execution state into a systemd notification, sends it and logs the outcome.
 */
#include "ara/exec/execution_client.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ara/log/logging.h"

namespace ara::exec {

ara::core::Result<void> ExecutionClient::ReportExecutionState(ExecutionState state) const {
  ara::log::Logger& logger = ara::log::CreateLogger("EXEC", "execution state", ara::log::LogLevel::kInfo);
  const char* name = state == ExecutionState::kRunning ? "kRunning" : "kTerminating";
  // Handled first because sd_notify returns 0 without the variable, which the check below counts
  // as a failure.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) {
    logger.LogInfo() << "execution state " << name;
    return {};
  }
  const char* message = state == ExecutionState::kRunning ? "READY=1" : "STOPPING=1";
  // The 0 keeps NOTIFY_SOCKET in the environment, so a later report still finds it.
  const int rc = sd_notify(0, message);
  // Negative is an errno value with its sign flipped; only a positive result means sent.
  if (rc <= 0) {
    const std::string cause = rc < 0 ? std::strerror(-rc) : "no notification socket";
    logger.LogError() << "execution state " << name << " not reported: " << cause;
    return ara::core::ErrorCode(static_cast<int>(ExecErrc::kCommunicationError), cause);
  }
  logger.LogInfo() << "execution state " << name << " reported";
  return {};
}

}  // namespace ara::exec
