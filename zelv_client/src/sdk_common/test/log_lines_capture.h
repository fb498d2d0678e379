// Test helper: every line the library logs (level and message) is kept for the lifetime of the object, the
// console stays quiet, and the log level is the default one on entry and on exit.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zelv_utils/log.h"

namespace zelvar::test_support {

struct LoggedLine {
  int level;
  std::string message;
};

class LogLines {
 public:
  LogLines() {
    set_log_level(kDefaultLogLevel);
    set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, &LogLines::record, this, false);
  }
  ~LogLines() {
    set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
    ZelvLog::set_log_callback(nullptr, nullptr);
    set_log_level(kDefaultLogLevel);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // True when some line's message is exactly `message`.
  bool has(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.message == message) return true;
    }
    return false;
  }
  // True when some line of `level` has exactly `message`.
  bool has(int level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.level == level && line.message == message) return true;
    }
    return false;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::string dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += std::to_string(line.level) + " " + line.message + "\n";
    return text;
  }
  // The lines kept so far, which are then forgotten.
  std::vector<LoggedLine> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LoggedLine> lines;
    lines.swap(lines_);
    return lines;
  }
  // As take, the messages only, in order.
  std::vector<std::string> take_messages() {
    std::vector<std::string> messages;
    for (auto& line : take()) messages.push_back(line.message);
    return messages;
  }

 private:
  static void record(void* context, int32_t level, const char*, const char*, const char* message) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, message});
  }

  mutable std::mutex mutex_;  // guards lines_
  std::vector<LoggedLine> lines_;
};

}  // namespace zelvar::test_support
