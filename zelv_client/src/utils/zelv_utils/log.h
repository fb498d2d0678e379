// The Zelvar client library's logger: its sinks (console, two rotating files, a callback, an asynchronous
// writer) behind the levels, log macros and condition checks of zelvar/zelv_log.h. Console lines never hold up
// the logging thread: they go through the descriptor's bounded line queue and its one writer.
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

#include "zelvar/zelv_log.h"

namespace zelvar {

constexpr size_t kLogMessageBufferSize = 10000;
constexpr size_t kLogTimeBufferSize = 64;
constexpr size_t kLogHeaderBufferSize = 100;
constexpr size_t kFdPrintfBufferSize = 4096;

// The seven-character tag of a level ("[ INFO]"); a caller passes only levels 0 to 9.
const char* log_level_tag(int level);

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

  // Formats and dispatches one line (log_message's body). `file` is the source file's short name. Does not test
  // the level (call sites do). Returns 0, or -1 when a message of 10000 characters or more cannot get its heap
  // buffer.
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

  // Sink steps, usable one by one on a record. write_console queues the line for the descriptor's writer thread
  // and returns at once (a fatal line waits, within a bound, until it is written); a line the full queue cannot
  // take is dropped and counted there, and the count is said once the reader takes lines again.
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

  // The console streams; each descriptor's line queue (console_lines/line_queue.h) serialises its lines.
  std::atomic<int32_t> out_fd_{1};  // negative: sink off
  std::atomic<int32_t> err_fd_{2};  // negative: sink off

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

// Configures the sinks: descriptors (negative turns a console stream off; a descriptor replaced has its queued
// lines written, within a bound, before this returns, so that the caller may close it), the first file (every
// level) and second file (levels 0 to 5) when their names are non-empty (an empty or null name keeps that file),
// the callback, and the asynchronous writer when use_async is set. Once a writer exists, a further call is a failed
// condition check.
void set_logs(int32_t out_fd, int32_t err_fd, const char* first_name, uint32_t first_count, uint64_t first_max_size,
              const char* second_name, uint32_t second_count, uint64_t second_max_size, ZelvLogCallback callback,
              void* context, bool use_async);

}  // namespace zelvar
