// Helpers of the client and API tests: a recorder of everything the library hands to the application (packets,
// messages, log lines), bounded waits, scratch directories and files of emulated traffic.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_support/scratch_dir.h"
#include "zelvar/zelv_lidar_api.h"

namespace zelvar::client_test {

// Upper bound of every wait for the library's threads; never reached when the code works.
constexpr std::chrono::seconds kWaitLimit{20};

struct ReceivedData {
  int32_t handle;
  uint64_t idx;
  uint16_t sub_idx;
  uint32_t type;
  uint32_t size;
};

struct ReceivedMessage {
  int32_t handle;
  uint32_t from_remote;
  int32_t level;
  int32_t code;
  std::string text;
};

// What the callbacks of one or more clients received. Thread-safe: the library calls from its own threads.
class CallbackRecorder {
 public:
  void install(int32_t handle) {
    ASSERT_EQ(zelv_lidar_set_callbacks(handle, &CallbackRecorder::on_message, &CallbackRecorder::on_data,
                                       &CallbackRecorder::on_status, nullptr, this),
              0);
  }

  // Waits (bounded) until n data packets, n status packets or n messages of a code have arrived; false at the
  // bound.
  bool wait_for_data(size_t n) {
    return wait_until([&] { return data_.size() >= n; });
  }
  bool wait_for_status(size_t n) {
    return wait_until([&] { return status_ >= n; });
  }
  bool wait_for_message_code(int32_t code, size_t n = 1) {
    return wait_until([&] { return count_code_locked(code) >= n; });
  }

  std::vector<ReceivedData> data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<ReceivedMessage> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t status_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  size_t count_code(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_code_locked(code);
  }

 private:
  // pred runs under mutex_ after every callback.
  bool wait_until(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, pred);
  }
  size_t count_code_locked(int32_t code) const {
    size_t n = 0;
    for (const ReceivedMessage& m : messages_) n += m.code == code ? 1 : 0;
    return n;
  }

  static void on_message(int32_t handle, void* context, uint32_t from_remote, int32_t level, int32_t code,
                         const char* message) {
    auto* self = static_cast<CallbackRecorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->messages_.push_back({handle, from_remote, level, code, message});
    }
    self->cv_.notify_all();
  }
  static int32_t on_data(int32_t handle, void* context, const ZelvDataPacket* packet) {
    auto* self = static_cast<CallbackRecorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->data_.push_back({handle, packet->idx, packet->sub_idx, packet->type, packet->common.size});
    }
    self->cv_.notify_all();
    return 0;
  }
  static int32_t on_status(int32_t /*handle*/, void* context, const ZelvStatusPacket* /*packet*/) {
    auto* self = static_cast<CallbackRecorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->status_;
    }
    self->cv_.notify_all();
    return 0;
  }

  std::mutex mutex_;  // guards data_, messages_, status_
  std::condition_variable cv_;
  std::vector<ReceivedData> data_;
  std::vector<ReceivedMessage> messages_;
  size_t status_ = 0;
};

// Collects the library's log lines through the public log callback for the life of the object.
class LogLines {
 public:
  LogLines() { zelv_lidar_set_log_callback(&LogLines::on_line, this); }
  ~LogLines() { zelv_lidar_set_log_callback(nullptr, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.second.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Level of the first line holding text, -1 when none.
  int level_of(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return line.first;
    }
    return -1;
  }

 private:
  static void on_line(void* context, int32_t level, const char* /*time*/, const char* /*header*/,
                      const char* message) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, message);
  }

  std::mutex mutex_;  // guards lines_
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace zelvar::client_test
