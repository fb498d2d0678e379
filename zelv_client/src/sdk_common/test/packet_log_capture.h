// Test fixture: every line the library logs is kept (level and message) and the console stays quiet.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "zelv_utils/log.h"

namespace zelvar::packet_test {

struct LoggedLine {
  int level;
  std::string message;
};

class LogCapture {
 public:
  // Registers the object's own address as the callback context, so the fixture has to stay at one
  // address while it is installed; the destructor clears both callbacks before the members go
  // away.
  LogCapture() {
    set_log_level(kDefaultLogLevel);
    set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, &LogCapture::on_line, this, false);
  }
  ~LogCapture() {
    set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
    ZelvLog::set_log_callback(nullptr, nullptr);
    set_log_level(kDefaultLogLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Swaps the stored lines out under the lock, so each call returns only what was logged since the
  // previous one.
  std::vector<LoggedLine> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<LoggedLine> lines;
    lines.swap(lines_);
    return lines;
  }
  // The messages only, in order.
  std::vector<std::string> take_messages() {
    std::vector<std::string> messages;
    for (auto& line : take()) messages.push_back(line.message);
    return messages;
  }

 private:
  // Gets its object back through context. The message text is copied into a std::string, so a
  // stored line does not depend on the logger's buffer.
  static void on_line(void* context, int32_t level, const char*, const char*, const char* message) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back({level, message});
  }

  std::mutex mutex_;  // guards lines_
  std::vector<LoggedLine> lines_;
};

}  // namespace zelvar::packet_test
