// Test helper: collects the library logger's lines through its log callback for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zelv_utils/log.h"

namespace zelvar::test_support {

class LogLines {
 public:
  LogLines() { ZelvLog::set_log_callback(&LogLines::record, this); }
  ~LogLines() { ZelvLog::set_log_callback(nullptr, nullptr); }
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

 private:
  struct Line {
    int level;
    std::string message;
  };
  static void record(void* context, int32_t level, const char*, const char*, const char* message) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, message});
  }

  mutable std::mutex mutex_;  // guards lines_
  std::vector<Line> lines_;
};

}  // namespace zelvar::test_support
