// The library's file logger: one per process (Instance), started by Lidar::Init and stopped when the Lidar goes.
// Lines are formatted by LogMessage and written to the file by a writer thread, or printed on standard output,
// or handed to a line callback, as the masks say. Neither output holds up the logging thread: at most
// kMaxPendingLines wait for the file (a line beyond is dropped and counted, and the count is written to the file
// once the writer has caught up: "<n> log lines dropped: the file did not take them in time"), and standard output
// goes through its line queue (console_lines/line_queue.h).
//
// Threads: every method may be called from any thread; the masks, the file name and the callback are read under
// the logger's mutex. Start and Stop serialise among themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korva::lidar {

// Longest message LogMessage formats (the rest is cut).
constexpr std::size_t kLogMessageSize = 256;
// Lines at most waiting for the file.
constexpr std::size_t kMaxPendingLines = 4096;

class SdkLogger {
 public:
  // (level, file, line, function, message): replaces every other output while set.
  using LineCallback = std::function<void(int, const char*, int, const char*, const char*)>;

  static SdkLogger& Instance();

  SdkLogger() = default;
  ~SdkLogger();  // Stop
  SdkLogger(const SdkLogger&) = delete;
  SdkLogger& operator=(const SdkLogger&) = delete;

  void SetFileName(std::string name);
  void SetOutputMask(std::uint8_t mask);  // kLogToFile, kLogToStdout
  void SetLevelMask(std::uint8_t mask);   // kLogDebug ... kLogFatal
  void SetLineCallback(LineCallback callback);

  // Nothing when started. An empty file name becomes the local time as "YYYYMMDDhhmmss.imserver.log". Opens the
  // file for writing (created or emptied); when it opens, starts the writer, prints "logger start to run" and is
  // started; when it does not, the logger stays idle (lines for the file are then dropped).
  void Start();
  // Writes what is still queued, stops the writer and closes the file; Start may open it again.
  void Stop();

  // Ignored when `level` has a bit outside the level mask. The message is cut to kLogMessageSize bytes.
  void LogMessage(int level, const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  bool started() const;
  // The file name in use (after Start replaced an empty one).
  std::string file_name() const;
  // Lines queued for the file and not written yet.
  std::size_t pending() const;
  // Lines for the file dropped because kMaxPendingLines were waiting, in all.
  std::uint64_t dropped() const;

  // "DEBUG", "INFO", "WARNING", "ERROR", "FATAL" for the level bits 1 to 16; "DEBUG" for anything else.
  static const char* LevelName(int level);
  // The name an empty file name takes: "%04d%02d%02d%02d%02d%02d.imserver.log" of that local time.
  static std::string StartTimeFileName(const std::tm& local);

 private:
  void WriterLoop();

  mutable std::mutex mutex_;        // guards every member below but writer_
  std::condition_variable queued_;  // a line was queued, or stop_ was set
  std::string file_name_;
  std::FILE* file_ = nullptr;  // open while started
  bool stop_ = false;
  std::deque<std::string> lines_;  // at most kMaxPendingLines
  std::uint64_t dropped_ = 0;
  std::uint64_t unsaid_drops_ = 0;  // dropped and not written to the file yet
  std::uint8_t level_mask_ = 0;
  std::uint8_t output_mask_ = 0;
  LineCallback callback_;
  std::thread writer_;  // started and joined by Start and Stop, under start_stop_mutex_
  std::mutex start_stop_mutex_;
};

}  // namespace korva::lidar
