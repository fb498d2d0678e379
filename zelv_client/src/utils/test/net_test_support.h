// Helpers of the network tests: an emulator on loopback and the logger's messages collected.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_utils/log.h"

namespace zelvar::testing {

// Collects every logged message while it lives.
class LogLines {
 public:
  LogLines() { ZelvLog::set_log_callback(&LogLines::collect, this); }
  ~LogLines() { ZelvLog::set_log_callback(nullptr, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void collect(void* context, int32_t, const char*, const char*, const char* message) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(message);
  }
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// An emulator on 127.0.0.1 with both ports picked by the system.
inline zelv_sim::LidarSimOptions free_port_options() {
  zelv_sim::LidarSimOptions options;
  options.http_port = 0;
  options.service_port = 0;
  options.reply_style.split_delay_ms = 30;
  return options;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
  }
  zelv_sim::LidarSim sim_{free_port_options()};
};

}  // namespace zelvar::testing
