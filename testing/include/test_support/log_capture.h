// Collects every ara::log line while it exists (the platform logger's test sink), so a test can look for
// the lines a component wrote or wait for one that another thread writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ara/log/sink.h"

namespace test_support {

class LogCapture {
 public:
  LogCapture() {
    ara::log::SetLogSink([this](const ara::log::LogRecord& record) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
      }
      changed_.notify_all();
    });
  }
  ~LogCapture() { ara::log::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<ara::log::LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Lines whose message contains `text`, in order.
  std::vector<ara::log::LogRecord> With(const std::string& text) const {
    std::vector<ara::log::LogRecord> found;
    for (const auto& record : Records()) {
      if (record.message.find(text) != std::string::npos) found.push_back(record);
    }
    return found;
  }
  std::size_t Count(const std::string& text) const { return With(text).size(); }

  // True as soon as `count` lines contain `text`; false when `limit` passed first (a safety net, not the event).
  bool WaitFor(const std::string& text, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& record : records_) {
        if (record.message.find(text) != std::string::npos) ++seen;
      }
      return seen >= count;
    });
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards records_
  mutable std::condition_variable changed_;
  std::vector<ara::log::LogRecord> records_;
};

}  // namespace test_support
