// A logger of one context. Loggers live for the whole process; every method is thread-safe.
// Each Log*() call records the caller's file, function and line.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "ara/log/common.h"
#include "ara/log/logstream.h"

namespace ara::log {

// Hands out log streams for one context: each Log method passes its own severity and the caller's
// location to Stream, and the returned LogStream collects the text. The id and description are
// const and the level is atomic, so threads can read a logger while another changes its level.
class Logger final {
 public:
  Logger(std::string_view context_id, std::string_view description, LogLevel level);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The builtins are default arguments because those are evaluated where the call is written;
  // inside the body they would give this header's location. Callers normally leave all three out.
  LogStream LogFatal(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                     int line = __builtin_LINE()) const noexcept {
    return Stream(LogLevel::kFatal, file, function, line);
  }
  LogStream LogError(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                     int line = __builtin_LINE()) const noexcept {
    return Stream(LogLevel::kError, file, function, line);
  }
  LogStream LogWarn(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                    int line = __builtin_LINE()) const noexcept {
    return Stream(LogLevel::kWarn, file, function, line);
  }
  LogStream LogInfo(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                    int line = __builtin_LINE()) const noexcept {
    return Stream(LogLevel::kInfo, file, function, line);
  }
  LogStream LogDebug(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                     int line = __builtin_LINE()) const noexcept {
    return Stream(LogLevel::kDebug, file, function, line);
  }
  LogStream LogVerbose(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                       int line = __builtin_LINE()) const noexcept {
    return Stream(LogLevel::kVerbose, file, function, line);
  }

  // True when a line of this level would be written (context level and application level).
  bool IsEnabled(LogLevel level) const noexcept;

  const std::string& ContextId() const noexcept { return context_id_; }
  const std::string& Description() const noexcept { return description_; }
  // Relaxed order is enough because no other data is published through the level; another thread
  // may go on seeing the old level briefly after SetLevel.
  LogLevel Level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void SetLevel(LogLevel level) noexcept { level_.store(level, std::memory_order_relaxed); }

 private:
  // Returned by value: in a statement such as LogInfo() << "x"; the temporary dies at the
  // semicolon, and an enabled line is written then. A stream kept in a variable waits for the end
  // of its scope or a Flush.
  LogStream Stream(LogLevel level, const char* file, const char* function, int line) const noexcept;

  const std::string context_id_;
  const std::string description_;
  std::atomic<LogLevel> level_;
};

}  // namespace ara::log
