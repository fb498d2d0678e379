// Test hook: routes every finished line to a function instead of the configured outputs.
#pragma once

#include <functional>
#include <string>

#include "ara/log/common.h"

namespace ara::log {

struct LogRecord {
  LogLevel level;
  std::string app_id;
  std::string context_id;
  std::string file;      // base name of the source file
  std::string function;
  int line;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs the sink (an empty function restores the normal outputs) and returns the previous one.
// The sink is called under the logger's output lock: it must not log.
LogSink SetLogSink(LogSink sink);

}  // namespace ara::log
