// The Zelvar client library's log levels, log macros and condition checks, for the library and the programs
// built on it (the sinks are configured through zelv_lidar_set_logs in zelvar/zelv_lidar_api.h).
//
// Call sites log through the macros below: they test the process-wide current level before any argument is
// evaluated, pass the source file's short name and line, and call log_message only when the line is wanted.
// A source file names itself once, near its top:
//     ZELV_LOG_FILE_NAME("utils");
// and then logs with ZLOG_INFO("open %s", path), ZLOG(level, ...), or checks an invariant with
//     ZELV_CHECK(ptr != nullptr, "cannot alloc %u bytes", n);
// Code that has no such name (headers, program sources) uses ZLOG_AT(level, file, ...) or ZLOG_HERE(level, ...).
#pragma once

#include <atomic>
#include <cstdint>

namespace zelvar {

// Levels: a line of level L is written when the current level is at least L.
constexpr int kLogFatal = 0;  // "[FATAL]"
constexpr int kLogCriti = 1;  // "[CRITI]"
constexpr int kLogError = 2;  // "[ERROR]"
constexpr int kLogTemp = 3;   // "[ TEMP]"
constexpr int kLogWarn = 4;   // "[ WARN]"
constexpr int kLogDebug = 5;  // "[DEBUG]"
constexpr int kLogInfo = 6;   // "[ INFO]"
constexpr int kLogTrace = 7;  // "[TRACE]"
constexpr int kLogDetal = 8;  // "[DETAL]"
constexpr int kLogBlank = 9;  // "[     ]"
constexpr int kLogLevelMin = kLogFatal;
constexpr int kLogLevelMax = kLogBlank;
constexpr int kDefaultLogLevel = kLogInfo;
// Levels up to this one go to standard error and to the second log file.
constexpr int kLogLastErrorStreamLevel = kLogDebug;
constexpr int kLogTagLength = 7;

// The process-wide current level (starts at 6). Any thread may read or set it.
inline std::atomic<int> g_zelv_log_level{kDefaultLogLevel};
inline int get_log_level() { return g_zelv_log_level.load(std::memory_order_relaxed); }
inline void set_log_level(int level) { g_zelv_log_level.store(level, std::memory_order_relaxed); }
inline bool log_level_enabled(int level) { return get_log_level() >= level; }

// Part of a path after the last '/': for call sites that pass __FILE__.
constexpr const char* source_basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// Formats one line and hands it to the library logger's sinks. `file` is the source file's short name. Does not
// test the level (the macros below do). Returns 0, or -1 when a message of 10000 characters or more cannot get its
// heap buffer. Any thread.
int log_message(int level, bool droppable, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Reports a failed condition check (the two lines of ZELV_CHECK) and ends the process with abort().
[[noreturn]] void condition_check_failed(const char* file, int line, const char* expression, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace zelvar

// Names the calling source file for the macros below (once per .cpp file, at namespace scope).
#define ZELV_LOG_FILE_NAME(short_name)                               \
  namespace {                                                        \
  [[maybe_unused]] constexpr const char kZelvLogFile[] = short_name; \
  }

// Level-tested line with an explicit file name.
#define ZLOG_AT(level, file, format, ...)                                            \
  do {                                                                               \
    if (::zelvar::log_level_enabled(level)) {                                        \
      ::zelvar::log_message((level), true, (file), __LINE__, format, ##__VA_ARGS__); \
    }                                                                                \
  } while (0)

// Level-tested line from a file named with ZELV_LOG_FILE_NAME.
#define ZLOG(level, format, ...) ZLOG_AT(level, kZelvLogFile, format, ##__VA_ARGS__)
// Level-tested line naming the part of __FILE__ after the last '/'.
#define ZLOG_HERE(level, format, ...) ZLOG_AT(level, ::zelvar::source_basename(__FILE__), format, ##__VA_ARGS__)
// A line written whatever the current level.
#define ZLOG_ALWAYS(level, format, ...) \
  ::zelvar::log_message((level), true, kZelvLogFile, __LINE__, format, ##__VA_ARGS__)

#define ZLOG_FATAL(format, ...) ZLOG(::zelvar::kLogFatal, format, ##__VA_ARGS__)
#define ZLOG_CRITI(format, ...) ZLOG(::zelvar::kLogCriti, format, ##__VA_ARGS__)
#define ZLOG_ERROR(format, ...) ZLOG(::zelvar::kLogError, format, ##__VA_ARGS__)
#define ZLOG_TEMP(format, ...) ZLOG(::zelvar::kLogTemp, format, ##__VA_ARGS__)
#define ZLOG_WARN(format, ...) ZLOG(::zelvar::kLogWarn, format, ##__VA_ARGS__)
#define ZLOG_DEBUG(format, ...) ZLOG(::zelvar::kLogDebug, format, ##__VA_ARGS__)
#define ZLOG_INFO(format, ...) ZLOG(::zelvar::kLogInfo, format, ##__VA_ARGS__)
#define ZLOG_TRACE(format, ...) ZLOG(::zelvar::kLogTrace, format, ##__VA_ARGS__)
#define ZLOG_DETAL(format, ...) ZLOG(::zelvar::kLogDetal, format, ##__VA_ARGS__)

// Condition check with an explicit file name: a broken invariant is reported whatever the current level by a
// level-0 line "@@@@@@@!!!!@@@@@@@ condition check failed: (<expression>)", then a level-1 line with the
// check's own message, then abort().
#define ZELV_CHECK_AT(file, condition, format, ...)                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      ::zelvar::condition_check_failed((file), __LINE__, #condition, format, ##__VA_ARGS__); \
    }                                                                                        \
  } while (0)

// Condition check from a file named with ZELV_LOG_FILE_NAME.
#define ZELV_CHECK(condition, format, ...) ZELV_CHECK_AT(kZelvLogFile, condition, format, ##__VA_ARGS__)
