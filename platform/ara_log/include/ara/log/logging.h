// Process-wide logging set-up.
//
// Loggers may be created before InitLogging (for example during static initialisation); until then
// lines go to the console with application id "----". Console lines go to standard output through its line
// queue (console_lines/line_queue.h): a logging thread never waits for the reader, a line the full queue cannot
// take is dropped and counted, and the queue is written out (within a bound) when the process ends. File mode
// appends to "<directory>/<app id>.log".
#pragma once

#include <string>
#include <string_view>

#include "ara/log/common.h"
#include "ara/log/logger.h"

namespace ara::log {

// The environment variable ARA_LOG_LEVEL ("off", "fatal", "error", "warn", "info", "debug" or "verbose"), when
// set, replaces app_level.
void InitLogging(std::string app_id, std::string app_description, LogLevel app_level, LogMode mode,
                 std::string directory = "");

// Returns the process-lifetime logger of the context; the same context id gives the same logger
// (its description and level are those of the first call).
Logger& CreateLogger(std::string_view context_id, std::string_view description,
                     LogLevel level = LogLevel::kWarn);

}  // namespace ara::log
