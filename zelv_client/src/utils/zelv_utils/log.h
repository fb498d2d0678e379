// The Zelvar client library's logger.
//
// Call sites log through the macros below: they test the process-wide current level before any argument is
// evaluated, pass the source file's short name and line, and call ZelvLog::log only when the line is wanted.
// A source file names itself once, near its top:
//     ZELV_LOG_FILE_NAME("utils");
// and then logs with ZLOG_INFO("open %s", path), ZLOG(level, ...), or checks an invariant with
//     ZELV_CHECK(ptr != nullptr, "cannot alloc %u bytes", n);
// Code that has no such name (headers, program sources) uses ZLOG_AT(level, file, ...) or ZLOG_HERE(level, ...).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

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

constexpr size_t kLogMessageBufferSize = 10000;
constexpr size_t kLogTimeBufferSize = 64;
constexpr size_t kLogHeaderBufferSize = 100;
constexpr size_t kFdPrintfBufferSize = 4096;

// The seven-character tag of a level ("[ INFO]"); a caller passes only levels 0 to 9.
const char* log_level_tag(int level);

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

// The log callback: (context, level, time text, header text after the tag, message text). The texts are
// NUL-terminated and valid only during the call. The header begins with the blank before the thread id.
using ZelvLogCallback = void (*)(void* context, int32_t level, const char* time_text, const char* header_text,
                                 const char* message);

// One formatted line. header_text starts with the level tag (tag_len characters). The texts are NUL-terminated.
struct LogRecord {
  int32_t level;
  const char* time_text;
  int32_t time_len;
  const char* header_text;
  int32_t tag_len;
  int32_t header_len;
  const char* message;
  int32_t message_len;
};

class ZelvLog;

// The background writer behind set_logs(..., use_async = true); the asynchronous log writer implements it.
// Thread contract: add_record and is_worker_thread from any thread; the rest from the logger only.
class AsyncLogWriter {
 public:
  virtual ~AsyncLogWriter() = default;
  // Copies and queues one line (levels 0 and 1: returns after it was written). -1 when the line is lost.
  virtual int add_record(const LogRecord& record, bool droppable) = 0;
  // True for the writer's own worker threads (and while the writer is not ready): their lines are written
  // synchronously.
  virtual bool is_worker_thread() const = 0;
  // pause() returns once every queued line has been written; resume() restarts the writer.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Logs the worker pool's statistics line.
  virtual void print_stats() = 0;
  // Writes what is queued, then ends the worker threads. Called once, before the writer is deleted.
  virtual void shutdown() = 0;
};

// Builds the asynchronous writer for `log` (defined with the asynchronous log writer). Null when it cannot be
// built.
AsyncLogWriter* create_async_log_writer(ZelvLog& log);

// One size-rotated log file: `name` (newest) and the backups name.1 .. name.(count-1). Not configured (writes
// nothing) with an empty name, a count of 0 or a max_size of 0. Thread-safe: one mutex per file.
class RotatingLogFile {
 public:
  RotatingLogFile(std::string name, uint32_t count, uint64_t max_size);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  bool configured() const { return !name_.empty() && count_ > 0 && max_size_ > 0; }
  const std::string& name() const { return name_; }

  // Appends one line (opening or rotating the file first when needed). A line that cannot be written is lost
  // for this file.
  void write(const LogRecord& record);
  // 0 open, -1 not configured, -2 open() failed, -3 the length cannot be read.
  int open_or_rotate();

 private:
  int open_or_rotate_locked();
  void rotate_backups_locked();

  std::mutex mutex_;  // guards fd_, size_; held for one whole write including any rotation
  int fd_ = -1;
  uint64_t size_ = 0;
  const std::string name_;
  const uint32_t count_;
  const uint64_t max_size_;
};

// The library's one logger. Created on first use; its sinks are torn down at process exit (the instance stays
// usable for late lines, which then go to the console only). Every method may be called from any thread.
class ZelvLog {
 public:
  static ZelvLog& instance();

  // Formats and dispatches one line. `file` is the source file's short name. Does not test the level (call
  // sites do). Returns 0, or -1 when a message of 10000 characters or more cannot get its heap buffer.
  static int log(int level, bool droppable, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  static int log_v(int level, bool droppable, const char* file, int line, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));

  // Formats into 4096 bytes (cut at 4095 characters) and writes it with one write(); returns write()'s result.
  static ssize_t fd_printf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Replaces the callback and its context (null removes it). With an asynchronous writer, waits until every
  // queued line has been written first.
  static void set_log_callback(ZelvLogCallback callback, void* context);

  // Installs the crash-signal handler for SIGSEGV, SIGBUS and SIGFPE.
  static void setup_sig_handler();
  // Logs "pid=%d: got signal %d" at level 2 (when the level allows).
  static void log_signal(int signal_number);

  // Logs the asynchronous writer's statistics line; nothing without a writer.
  static void print_async_stats();
  // Creates / removes the asynchronous writer (start through set_logs; stop at process exit).
  static void start_async();
  static void stop_async();

  // Closes and forgets both log files (set_logs cannot remove a file: an empty name keeps it).
  static void close_log_files();

  // Sink steps, usable one by one on a record.
  void write_console(const LogRecord& record);
  void write_files(const LogRecord& record);
  void call_log_callback(const LogRecord& record);
  // The six-piece writev() of one line; prints "writev" through perror() on failure.
  static ssize_t write_record_to_fd(int fd, const LogRecord& record);
  // Job of the asynchronous writer: writes the record to every sink when `process` is set. The caller frees the
  // record's buffer. A null record aborts.
  void write_async_record(const LogRecord* record, bool process);

  // See zelvar::set_logs.
  void set_logs(int32_t out_fd, int32_t err_fd, const char* first_name, uint32_t first_count, uint64_t first_max_size,
                const char* second_name, uint32_t second_count, uint64_t second_max_size, ZelvLogCallback callback,
                void* context, bool use_async);

  int out_fd() const { return out_fd_.load(std::memory_order_relaxed); }
  int err_fd() const { return err_fd_.load(std::memory_order_relaxed); }

 private:
  ZelvLog() = default;
  ~ZelvLog() = default;
  void dispatch(const LogRecord& record, bool droppable);
  void write_sync(const LogRecord& record);
  void tear_down();
  static void signal_handler(int signal_number, siginfo_t* info, void* ucontext);

  std::atomic<int32_t> out_fd_{1};  // negative: sink off
  std::atomic<int32_t> err_fd_{2};  // negative: sink off
  std::mutex err_mutex_;            // serialises writes to err_fd_
  std::mutex out_mutex_;            // serialises writes to out_fd_

  std::shared_mutex files_lock_;            // guards first_file_, second_file_ (the pointers)
  RotatingLogFile* first_file_ = nullptr;   // every level
  RotatingLogFile* second_file_ = nullptr;  // levels 0 to 5

  std::shared_mutex callback_lock_;  // guards callback_, callback_context_
  ZelvLogCallback callback_ = nullptr;
  void* callback_context_ = nullptr;

  // Held by start_async, stop_async, set_log_callback and print_async_stats, so that the writer they use is not
  // deleted meanwhile; taken before async_lock_ and callback_lock_, never while holding either.
  std::mutex async_control_mutex_;
  std::shared_mutex async_lock_;                  // guards asynclog_exist_, asynclog_manager_p_
  AsyncLogWriter* asynclog_manager_p_ = nullptr;  // owned
  bool asynclog_exist_ = false;
};

// Configures the sinks: descriptors (negative turns a console stream off), the first file (every level) and
// second file (levels 0 to 5) when their names are non-empty (an empty or null name keeps that file), the
// callback, and the asynchronous writer when use_async is set. Once a writer exists, a further call is a failed
// condition check.
void set_logs(int32_t out_fd, int32_t err_fd, const char* first_name, uint32_t first_count, uint64_t first_max_size,
              const char* second_name, uint32_t second_count, uint64_t second_max_size, ZelvLogCallback callback,
              void* context, bool use_async);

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
#define ZLOG_AT(level, file, format, ...)                                             \
  do {                                                                                \
    if (::zelvar::log_level_enabled(level)) {                                         \
      ::zelvar::ZelvLog::log((level), true, (file), __LINE__, format, ##__VA_ARGS__); \
    }                                                                                 \
  } while (0)

// Level-tested line from a file named with ZELV_LOG_FILE_NAME.
#define ZLOG(level, format, ...) ZLOG_AT(level, kZelvLogFile, format, ##__VA_ARGS__)
// Level-tested line naming the part of __FILE__ after the last '/'.
#define ZLOG_HERE(level, format, ...) ZLOG_AT(level, ::zelvar::source_basename(__FILE__), format, ##__VA_ARGS__)
// A line written whatever the current level.
#define ZLOG_ALWAYS(level, format, ...) \
  ::zelvar::ZelvLog::log((level), true, kZelvLogFile, __LINE__, format, ##__VA_ARGS__)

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
