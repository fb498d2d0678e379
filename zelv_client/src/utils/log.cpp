#include "zelv_utils/log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <string>

#include "console_lines/line_queue.h"

ZELV_LOG_FILE_NAME("log");

namespace zelvar {
namespace {

constexpr const char* kLevelTags[] = {"[FATAL]", "[CRITI]", "[ERROR]", "[ TEMP]", "[ WARN]",
                                      "[DEBUG]", "[ INFO]", "[TRACE]", "[DETAL]", "[     ]"};
static_assert(sizeof(kLevelTags) / sizeof(kLevelTags[0]) == kLogLevelMax + 1, "one tag per level");

int clamp_level(int level) {
  assert(level >= kLogLevelMin && level <= kLogLevelMax);
  if (level < kLogLevelMin) return kLogLevelMin;
  if (level > kLogLevelMax) return kLogLevelMax;
  return level;
}

pid_t kernel_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Set while this thread holds async_lock_ in dispatch (a line logged while a line is handed over is written
// synchronously), and while it runs the log callback under callback_lock_ (a line the callback logs reaches the
// callback again without locking a second time): a shared_mutex is never locked twice by one thread.
thread_local bool t_in_dispatch = false;
thread_local int t_callback_depth = 0;

int clamp_printed(int printed, size_t buffer_size) {
  if (printed < 0) return 0;
  if (static_cast<size_t>(printed) >= buffer_size) return static_cast<int>(buffer_size - 1);
  return printed;
}

// Local date and time to the millisecond, "%Y-%m-%d %H:%M:%S.mmm"; returns the text length.
int format_time_text(char (&out)[kLogTimeBufferSize]) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  char date[32];
  date[0] = '\0';
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr || strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    date[0] = '\0';
  }
  const int printed = snprintf(out, sizeof(out), "%s.%03d", date, static_cast<int>((micros / 1000) % 1000));
  return clamp_printed(printed, sizeof(out));
}

// ---- crash-signal handling: everything the handler touches is prepared before it runs ----

struct sigaction g_saved_segv {};
struct sigaction g_saved_bus {};
struct sigaction g_saved_fpe {};
std::atomic<bool> g_sig_handler_installed{false};
// Offset of local time from UTC when the handler was installed (localtime_r is not async-signal-safe).
std::atomic<long> g_utc_offset_seconds{0};

// A line assembled with async-signal-safe steps only.
class SignalSafeLine {
 public:
  void text(const char* s) {
    while (*s != '\0' && length_ < sizeof(buffer_)) buffer_[length_++] = *s++;
  }
  void number(int64_t value, int min_digits = 1) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && count < static_cast<int>(sizeof(digits)));
    while (count < min_digits && count < static_cast<int>(sizeof(digits))) digits[count++] = '0';
    if (negative) digits[count++] = '-';
    while (count > 0 && length_ < sizeof(buffer_)) buffer_[length_++] = digits[--count];
  }
  void character(char c) {
    if (length_ < sizeof(buffer_)) buffer_[length_++] = c;
  }
  void write_to(int fd) const {
    if (fd < 0) return;
    ssize_t rc;
    do {
      rc = ::write(fd, buffer_, length_);
    } while (rc < 0 && errno == EINTR);
  }

 private:
  char buffer_[256];
  size_t length_ = 0;
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Writes one line in the logger's layout from a signal handler: "<time> <tag> <tid> log:<line> <a><n1><b><n2>".
void write_signal_line(int level, int line, const char* a, int64_t n1, const char* b, int64_t n2) {
  if (!log_level_enabled(level)) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = static_cast<int64_t>(now.tv_sec) + g_utc_offset_seconds.load(std::memory_order_relaxed);
  int64_t days = local / 86400;
  int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, year, month, day);

  SignalSafeLine out;
  out.number(year, 4);
  out.character('-');
  out.number(month, 2);
  out.character('-');
  out.number(day, 2);
  out.character(' ');
  out.number(second_of_day / 3600, 2);
  out.character(':');
  out.number(second_of_day / 60 % 60, 2);
  out.character(':');
  out.number(second_of_day % 60, 2);
  out.character('.');
  out.number(now.tv_nsec / 1000000, 3);
  out.character(' ');
  out.text(kLevelTags[level]);
  out.character(' ');
  out.number(static_cast<int64_t>(kernel_thread_id()));
  out.character(' ');
  out.text(kZelvLogFile);
  out.character(':');
  out.number(line);
  out.character(' ');
  out.text(a);
  out.number(n1);
  out.text(b);
  if (n2 >= 0) out.number(n2);
  out.character('\n');
  const ZelvLog& log = ZelvLog::instance();
  out.write_to(level <= kLogLastErrorStreamLevel ? log.err_fd() : log.out_fd());
}

bool is_handler_function(const struct sigaction& action) {
  // sa_handler and sa_sigaction share storage; SIG_DFL and SIG_IGN are no functions to call.
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
}

}  // namespace

const char* log_level_tag(int level) { return kLevelTags[clamp_level(level)]; }

// ---- RotatingLogFile ----

RotatingLogFile::RotatingLogFile(std::string name, uint32_t count, uint64_t max_size)
    : name_(std::move(name)), count_(count), max_size_(max_size) {}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RotatingLogFile::open_or_rotate() {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_or_rotate_locked();
}

void RotatingLogFile::rotate_backups_locked() {
  // name -> name.1 -> ... -> name.(count-1); the oldest backup name.count is removed. Failures are tolerated:
  // a missing backup simply is not there yet.
  for (uint32_t i = count_; i >= 1; --i) {
    const std::string backup = name_ + "." + std::to_string(i);
    if (i == count_) {
      ::remove(backup.c_str());
    } else {
      const std::string previous = (i == 1) ? name_ : name_ + "." + std::to_string(i - 1);
      ::rename(previous.c_str(), backup.c_str());
    }
  }
}

int RotatingLogFile::open_or_rotate_locked() {
  if (!configured()) return -1;
  if (fd_ >= 0) return 0;
  int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) {
    ::close(fd);
    return -3;
  }
  if (static_cast<uint64_t>(length) < max_size_) {
    fd_ = fd;
    size_ = static_cast<uint64_t>(length);
    return 0;
  }
  ::close(fd);
  rotate_backups_locked();
  fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  fd_ = fd;
  size_ = 0;
  return 0;
}

void RotatingLogFile::write(const LogRecord& record) {
  if (!configured()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ < 0 && (open_or_rotate_locked() != 0 || fd_ < 0)) return;  // lost for this file; the next line retries
  const ssize_t written = ZelvLog::write_record_to_fd(fd_, record);
  if (written < 0) return;
  size_ += static_cast<uint64_t>(written);
  if (size_ >= max_size_) {
    // Rotated when the next line reopens it.
    ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }
}

// ---- ZelvLog ----

ZelvLog& ZelvLog::instance() {
  // Never destroyed: lines logged during static destruction still reach the console. The sinks are torn down
  // at exit.
  static ZelvLog* const log = [] {
    auto* created = new ZelvLog();
    std::atexit([] { ZelvLog::instance().tear_down(); });
    return created;
  }();
  return *log;
}

void ZelvLog::tear_down() {
  stop_async();
  close_log_files();
  std::unique_lock<std::shared_mutex> guard(callback_lock_);
  callback_ = nullptr;
  callback_context_ = nullptr;
}

int log_message(int level, bool droppable, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = ZelvLog::log_v(level, droppable, file, line, format, args);
  va_end(args);
  return result;
}

int ZelvLog::log_v(int level, bool droppable, const char* file, int line, const char* format, va_list args) {
  ZelvLog& self = instance();
  level = clamp_level(level);

  char time_text[kLogTimeBufferSize];
  const int time_len = format_time_text(time_text);

  char header[kLogHeaderBufferSize];
  const int header_len = clamp_printed(snprintf(header, sizeof(header), "%s %d %s:%d", kLevelTags[level],
                                                static_cast<int>(kernel_thread_id()), file ? file : "", line),
                                       sizeof(header));

  char stack_message[kLogMessageBufferSize];
  char* message = stack_message;
  char* heap_message = nullptr;
  va_list retry;
  va_copy(retry, args);
  int message_len = vsnprintf(stack_message, sizeof(stack_message), format, args);
  if (message_len < 0) {
    stack_message[0] = '\0';
    message_len = 0;
  } else if (static_cast<size_t>(message_len) >= sizeof(stack_message)) {
    // Long messages are never cut.
    heap_message = static_cast<char*>(malloc(static_cast<size_t>(message_len) + 1));
    if (heap_message == nullptr) {
      va_end(retry);
      return -1;
    }
    vsnprintf(heap_message, static_cast<size_t>(message_len) + 1, format, retry);
    message = heap_message;
  }
  va_end(retry);
  if (message_len > 0 && message[message_len - 1] == '\n') message[--message_len] = '\0';

  const LogRecord record{level,      time_text, time_len,   header, static_cast<int32_t>(strlen(kLevelTags[level])),
                         header_len, message,   message_len};
  self.dispatch(record, droppable);
  free(heap_message);
  return 0;
}

void ZelvLog::dispatch(const LogRecord& record, bool droppable) {
  if (!t_in_dispatch) {
    std::shared_lock<std::shared_mutex> guard(async_lock_);
    if (asynclog_exist_ && asynclog_manager_p_ != nullptr && !asynclog_manager_p_->is_worker_thread()) {
      // A line the writer cannot take is lost (the writer counts it); the caller still gets 0.
      t_in_dispatch = true;
      (void)asynclog_manager_p_->add_record(record, droppable);
      t_in_dispatch = false;
      return;
    }
  }
  write_sync(record);
}

void ZelvLog::write_sync(const LogRecord& record) {
  write_console(record);
  write_files(record);
  call_log_callback(record);
}

ssize_t ZelvLog::write_record_to_fd(int fd, const LogRecord& record) {
  static char blank[] = " ";
  static char newline[] = "\n";
  struct iovec pieces[6] = {
      {const_cast<char*>(record.time_text), static_cast<size_t>(record.time_len)},     {blank, 1},
      {const_cast<char*>(record.header_text), static_cast<size_t>(record.header_len)}, {blank, 1},
      {const_cast<char*>(record.message), static_cast<size_t>(record.message_len)},    {newline, 1},
  };
  ssize_t written;
  do {
    written = ::writev(fd, pieces, 6);
  } while (written < 0 && errno == EINTR);
  if (written < 0) perror("writev");
  return written;
}

void ZelvLog::write_console(const LogRecord& record) {
  const int fd = (record.level <= kLogLastErrorStreamLevel ? err_fd_ : out_fd_).load(std::memory_order_relaxed);
  if (fd < 0) return;
  console::LineQueue* queue = nullptr;
  try {
    std::string line;
    line.reserve(static_cast<size_t>(record.time_len) + static_cast<size_t>(record.header_len) +
                 static_cast<size_t>(record.message_len) + 3);
    line.append(record.time_text, static_cast<size_t>(record.time_len)).append(1, ' ');
    line.append(record.header_text, static_cast<size_t>(record.header_len)).append(1, ' ');
    line.append(record.message, static_cast<size_t>(record.message_len)).append(1, '\n');
    queue = &console::QueueFor(fd);
    // The descriptor's writer takes it from here: the logging thread never waits for the reader (a line the
    // full queue cannot take is dropped and counted by the queue).
    if (!queue->Write(line)) return;
  } catch (...) {
    return;  // no memory for the line: it is lost for the console, the other sinks still get it
  }
  // A fatal line usually ends the process next: it waits, within a bound, until it is out.
  if (record.level == kLogFatal) static_cast<void>(queue->Flush(console::kExitFlushBound));
}

void ZelvLog::write_files(const LogRecord& record) {
  std::shared_lock<std::shared_mutex> guard(files_lock_);
  if (first_file_ != nullptr) first_file_->write(record);
  if (record.level <= kLogLastErrorStreamLevel && second_file_ != nullptr) second_file_->write(record);
}

void ZelvLog::call_log_callback(const LogRecord& record) {
  auto call = [this, &record] {
    if (callback_ == nullptr) return;
    ++t_callback_depth;
    callback_(callback_context_, record.level, record.time_text, record.header_text + record.tag_len, record.message);
    --t_callback_depth;
  };
  if (t_callback_depth > 0) {
    call();  // this thread holds callback_lock_ already, in the callback below it
    return;
  }
  std::shared_lock<std::shared_mutex> guard(callback_lock_);
  call();
}

void ZelvLog::write_async_record(const LogRecord* record, bool process) {
  if (record == nullptr) abort();
  if (process) write_sync(*record);
}

void ZelvLog::close_log_files() {
  ZelvLog& self = instance();
  RotatingLogFile* first;
  RotatingLogFile* second;
  {
    std::unique_lock<std::shared_mutex> guard(self.files_lock_);
    first = self.first_file_;
    second = self.second_file_;
    self.first_file_ = nullptr;
    self.second_file_ = nullptr;
  }
  // No line can reach them any more.
  delete first;
  delete second;
}

void ZelvLog::set_logs(int32_t out_fd, int32_t err_fd, const char* first_name, uint32_t first_count,
                       uint64_t first_max_size, const char* second_name, uint32_t second_count,
                       uint64_t second_max_size, ZelvLogCallback callback, void* context, bool use_async) {
  bool writer_absent;
  {
    std::shared_lock<std::shared_mutex> guard(async_lock_);
    writer_absent = asynclog_exist_ == false && asynclog_manager_p_ == nullptr;
  }
  if (!writer_absent) {
    condition_check_failed(kZelvLogFile, __LINE__, "asynclog_exist_ == false && asynclog_manager_p_ == NULL",
                           "cannot do set_logs() more than once for async logger");
  }

  const int old_out = out_fd_.exchange(out_fd, std::memory_order_relaxed);
  const int old_err = err_fd_.exchange(err_fd, std::memory_order_relaxed);
  // The lines already queued for a descriptor that is let go are written (within a bound) before the caller may
  // close it: none may reach another file that gets its number.
  for (const int fd : {old_out, old_err}) {
    if (fd >= 0 && fd != out_fd && fd != err_fd) static_cast<void>(console::FlushFd(fd, console::kExitFlushBound));
  }

  // A replaced file is deleted only once no line can be writing through it.
  auto replace_file = [this](RotatingLogFile*& slot, const char* name, uint32_t count, uint64_t max_size) {
    if (name == nullptr || name[0] == '\0') return;
    auto* replacement = new RotatingLogFile(name, count, max_size);
    RotatingLogFile* old;
    {
      std::unique_lock<std::shared_mutex> guard(files_lock_);
      old = slot;
      slot = replacement;
    }
    delete old;
  };
  replace_file(first_file_, first_name, first_count, first_max_size);
  replace_file(second_file_, second_name, second_count, second_max_size);

  {
    std::unique_lock<std::shared_mutex> guard(callback_lock_);
    callback_ = callback;
    callback_context_ = context;
  }
  if (use_async) start_async();
}

void set_logs(int32_t out_fd, int32_t err_fd, const char* first_name, uint32_t first_count, uint64_t first_max_size,
              const char* second_name, uint32_t second_count, uint64_t second_max_size, ZelvLogCallback callback,
              void* context, bool use_async) {
  ZelvLog::instance().set_logs(out_fd, err_fd, first_name, first_count, first_max_size, second_name, second_count,
                               second_max_size, callback, context, use_async);
}

void ZelvLog::set_log_callback(ZelvLogCallback callback, void* context) {
  ZelvLog& self = instance();
  // The control mutex keeps the writer alive across pause and resume. async_lock_ is not held meanwhile: a
  // callback that logs takes it while the writer holds callback_lock_.
  std::lock_guard<std::mutex> control(self.async_control_mutex_);
  AsyncLogWriter* writer;
  {
    std::shared_lock<std::shared_mutex> async_guard(self.async_lock_);
    writer = self.asynclog_manager_p_;
  }
  if (writer != nullptr) writer->pause();  // every queued line is written with the old callback
  {
    std::unique_lock<std::shared_mutex> guard(self.callback_lock_);
    self.callback_ = callback;
    self.callback_context_ = context;
  }
  if (writer != nullptr) writer->resume();
}

void ZelvLog::start_async() {
  ZelvLog& self = instance();
  std::lock_guard<std::mutex> control(self.async_control_mutex_);
  {
    std::shared_lock<std::shared_mutex> guard(self.async_lock_);
    if (self.asynclog_manager_p_ != nullptr) return;
  }
  AsyncLogWriter* writer = create_async_log_writer(self);
  if (writer == nullptr) {
    ZLOG_FATAL("cannot build the asynchronous log writer");
    abort();
  }
  std::unique_lock<std::shared_mutex> guard(self.async_lock_);
  self.asynclog_manager_p_ = writer;
  self.asynclog_exist_ = true;
}

void ZelvLog::stop_async() {
  ZelvLog& self = instance();
  std::lock_guard<std::mutex> control(self.async_control_mutex_);
  AsyncLogWriter* writer;
  {
    std::unique_lock<std::shared_mutex> guard(self.async_lock_);
    self.asynclog_exist_ = false;  // from now on every line is written synchronously
    writer = self.asynclog_manager_p_;
  }
  if (writer == nullptr) return;
  writer->shutdown();  // queued lines are still written
  {
    std::unique_lock<std::shared_mutex> guard(self.async_lock_);
    self.asynclog_manager_p_ = nullptr;
  }
  delete writer;
}

void ZelvLog::print_async_stats() {
  ZelvLog& self = instance();
  // The statistics lines are logged: async_lock_ is released before (dispatch takes it), the control mutex keeps
  // the writer alive.
  std::lock_guard<std::mutex> control(self.async_control_mutex_);
  AsyncLogWriter* writer = nullptr;
  {
    std::shared_lock<std::shared_mutex> guard(self.async_lock_);
    if (self.asynclog_exist_) writer = self.asynclog_manager_p_;
  }
  if (writer != nullptr) writer->print_stats();
}

ssize_t ZelvLog::fd_printf(int fd, const char* format, ...) {
  char buffer[kFdPrintfBufferSize];
  va_list args;
  va_start(args, format);
  const int printed = clamp_printed(vsnprintf(buffer, sizeof(buffer), format, args), sizeof(buffer));
  va_end(args);
  return ::write(fd, buffer, static_cast<size_t>(printed));
}

[[noreturn]] void condition_check_failed(const char* file, int line, const char* expression, const char* format, ...) {
  log_message(kLogFatal, true, file, line, "@@@@@@@!!!!@@@@@@@ condition check failed: (%s)", expression);
  va_list args;
  va_start(args, format);
  ZelvLog::log_v(kLogCriti, true, file, line, format, args);
  va_end(args);
  static_cast<void>(console::FlushAll(console::kExitFlushBound));  // both lines out before the end, within a bound
  abort();
}

// ---- crash signals ----

void ZelvLog::log_signal(int signal_number) {
  ZLOG_ERROR("pid=%d: got signal %d", static_cast<int>(getpid()), signal_number);
}

void ZelvLog::signal_handler(int signal_number, siginfo_t* info, void* ucontext) {
  // Async-signal-safe steps only: a preformatted line through write(2), then abort or the saved handler.
  write_signal_line(kLogError, __LINE__, "pid=", static_cast<int64_t>(getpid()), ": got signal ", signal_number);
  if (signal_number == SIGSEGV) abort();
  const struct sigaction& saved = (signal_number == SIGBUS) ? g_saved_bus : g_saved_fpe;
  if (!is_handler_function(saved)) abort();
  if ((saved.sa_flags & SA_SIGINFO) != 0) {
    saved.sa_sigaction(signal_number, info, ucontext);
  } else {
    saved.sa_handler(signal_number);
  }
  write_signal_line(kLogInfo, __LINE__, "done signal ", signal_number, "", -1);
}

void ZelvLog::setup_sig_handler() {
  if (g_sig_handler_installed.exchange(true)) {
    // A second installation would save this handler as its own predecessor.
    ZLOG_INFO("setup_sig_handler ready");
    return;
  }
  instance();
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds.store(local.tm_gmtoff, std::memory_order_relaxed);

  struct sigaction action {};
  action.sa_sigaction = &ZelvLog::signal_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &g_saved_segv) != 0) {
    ZLOG_ERROR("strerror: '%s' sigaction SIGSEVG error: %s", strerror(errno), "");
    exit(-1);
  }
  if (sigaction(SIGBUS, &action, &g_saved_bus) != 0) {
    ZLOG_ERROR("strerror: '%s' sigaction SIGBUS error: %s", strerror(errno), "");
    exit(-2);
  }
  if (sigaction(SIGFPE, &action, &g_saved_fpe) != 0) {
    ZLOG_ERROR("strerror: '%s' sigaction SIGFPE error: %s", strerror(errno), "");
    exit(-3);
  }
  ZLOG_INFO("setup_sig_handler ready");
}

}  // namespace zelvar
