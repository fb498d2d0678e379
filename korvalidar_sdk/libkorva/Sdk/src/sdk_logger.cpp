/*
 * Formats log messages on the calling thread and passes them to a callback, or else to a file, to
 * stdout or to both. File lines go through a bounded queue that a writer thread empties, so
 * callers do not wait for the disk. Start opens the file and launches that thread; Stop lets it
 * drain the queue, joins it and closes the file. mutex_ guards the settings, the queue and the
 * file pointer, and a non-null file_ means started.
 */
#include "korva/lidar/sdk_logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <utility>

#include "console_lines/line_queue.h"
#include "korva/lidar/driver_settings.h"

namespace korva::lidar {

namespace {
std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}
}  // namespace

SdkLogger& SdkLogger::Instance() {
  static SdkLogger logger;
  return logger;
}

SdkLogger::~SdkLogger() { Stop(); }

void SdkLogger::SetFileName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_name_ = std::move(name);
}

void SdkLogger::SetOutputMask(std::uint8_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  output_mask_ = mask;
}

void SdkLogger::SetLevelMask(std::uint8_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_mask_ = mask;
}

void SdkLogger::SetLineCallback(LineCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

std::string SdkLogger::StartTimeFileName(const std::tm& local) {
  char name[64];
  // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 begin the name with
  // 202401.
  std::snprintf(name, sizeof(name), "%04d%02d%02d%02d%02d%02d.imserver.log", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

void SdkLogger::Start() {
  // Held throughout, and taken before mutex_ as in Stop, because writer_ is assigned after mutex_
  // is released: a Stop in between would find no thread to join.
  std::lock_guard<std::mutex> start_stop(start_stop_mutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (file_ != nullptr) return;
  if (file_name_.empty()) file_name_ = StartTimeFileName(LocalNow());
  // "w+" empties an existing file. A generated name is kept in file_name_, so a Start after a Stop
  // reopens and clears the same file unless SetFileName changed it.
  file_ = std::fopen(file_name_.c_str(), "w+");
  if (file_ == nullptr) return;  // tolerated: the logger stays idle and file lines are dropped
  // Still true after an earlier Stop; the new writer would return as soon as its queue was empty.
  stop_ = false;
  lock.unlock();
  writer_ = std::thread(&SdkLogger::WriterLoop, this);
  static_cast<void>(console::Out().Write("logger start to run\n"));
}

void SdkLogger::Stop() {
  std::lock_guard<std::mutex> start_stop(start_stop_mutex_);
  {
    // Setting stop_ under the mutex keeps the writer from missing the wake-up between testing its
    // condition and going to sleep. The block then releases it, since the writer needs it to
    // finish and be joined.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    stop_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only after the join: the writer uses the file without holding the mutex.
  std::fclose(file_);
  file_ = nullptr;
}

void SdkLogger::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stop_ || !lines_.empty(); });
    // Everything queued is written, also after a stop request, so no line is lost at the end. The file is
    // written with the mutex released: a slow file holds up this thread alone.
    while (!lines_.empty()) {
      const std::string line = std::move(lines_.front());
      lines_.pop_front();
      std::FILE* file = file_;
      lock.unlock();
      std::fputs(line.c_str(), file);
      std::fflush(file);
      lock.lock();
    }
    if (unsaid_drops_ > 0) {
      const std::string said = std::to_string(unsaid_drops_) + (unsaid_drops_ == 1 ? " log line" : " log lines") +
                               " dropped: the file did not take them in time\n";
      // Cleared before the mutex is released, so drops during the write below count towards the
      // next note. dropped_ keeps the running total.
      unsaid_drops_ = 0;
      std::FILE* file = file_;
      lock.unlock();
      std::fputs(said.c_str(), file);
      std::fflush(file);
      lock.lock();
    }
    // The queue is tested again because lines may have come in while the note was written
    // unlocked.
    if (stop_ && lines_.empty()) return;
  }
}

const char* SdkLogger::LevelName(int level) {
  switch (level) {
    case kLogDebug: return "DEBUG";
    case kLogInfo: return "INFO";
    case kLogWarning: return "WARNING";
    case kLogError: return "ERROR";
    case kLogFatal: return "FATAL";
    default: return "DEBUG";
  }
}

void SdkLogger::LogMessage(int level, const char* file, int line, const char* function, const char* format, ...) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Passes only when every bit of the level is in the mask: with mask 6, level 2 passes and level
  // 8 does not.
  if ((level & ~static_cast<int>(level_mask_)) != 0) return;
  char message[kLogMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (callback_) {
    // A callback replaces both file and stdout. It runs on a copy with the mutex released, so it
    // may itself log or set another callback without deadlock.
    const LineCallback callback = callback_;
    lock.unlock();
    callback(level, file, line, function, message);
    return;
  }
  const std::tm local = LocalNow();
  // The extra 256 bytes are for the prefix; snprintf cuts whatever goes beyond. No newline is
  // added, so the message has to bring its own.
  char text[kLogMessageSize + 256];
  std::snprintf(text, sizeof(text), "[%04d-%02d-%02d %02d:%02d:%02d][%s][0x%04x][%s:%d %s]%s", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, LevelName(level),
                static_cast<unsigned>(::syscall(SYS_gettid)), file, line, function, message);
  if ((output_mask_ & kLogToFile) != 0 && file_ != nullptr) {
    // A full queue drops the new line and keeps the older ones, so the caller never waits for the
    // writer.
    if (lines_.size() < kMaxPendingLines) {
      lines_.emplace_back(text);
      queued_.notify_one();
    } else {
      ++dropped_;
      ++unsaid_drops_;
    }
  }
  const bool to_stdout = (output_mask_ & kLogToStdout) != 0;
  lock.unlock();
  if (to_stdout) static_cast<void>(console::Out().Write(text));
}

bool SdkLogger::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

std::string SdkLogger::file_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_name_;
}

std::size_t SdkLogger::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A line the writer has already taken out to write is no longer counted.
  return lines_.size();
}

std::uint64_t SdkLogger::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace korva::lidar
