// Test support of the raw-data recorder: a client that records the messages handed to the application, a
// scratch directory, datagram building and file helpers.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "client_services_stub.h"
#include "raw_recorder.h"
#include "test_support/scratch_dir.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar::raw_testing {

struct RecordedMessage {
  int32_t level;
  int32_t code;
  std::string text;
};

// The client side the recorder talks to: its LiDAR address and the application's message callback.
class RawTestClient : public ClientServicesStub {
 public:
  explicit RawTestClient(const char* lidar_ip = "127.0.0.1") { inet_pton(AF_INET, lidar_ip, &lidar_address_); }

  std::vector<RecordedMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Waits (bounded) until `count` messages of `code` arrived; true when they did.
  bool wait_for_code(int32_t code, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_code_locked(code) >= count; });
  }
  size_t count_code(int32_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_code_locked(code);
  }

  // ClientServices: what the recorder uses.
  const char* get_name() const override { return "raw_test_lidar"; }
  int32_t get_handle() const override { return 7; }
  uint32_t lidar_ip_address() override { return lidar_address_; }
  void* callback_context() const override { return const_cast<RawTestClient*>(this); }
  ZelvMessageCallback message_callback() const override { return &RawTestClient::on_message; }

  // The rest is not used by the recorder.
  void add_config(Config*) override {}
  void remove_config(Config*) override {}
  void* alloc_buffer(size_t) override { return nullptr; }
  void free_buffer(void*) override {}
  void add_deliver_job(ZelvCommonHeader*) override {}
  void add_deliver2_job(ZelvCommonHeader*) override {}
  void print_worker_pool_stats(WorkerPoolId) override {}
  void update_client_stats(uint32_t, uint64_t, uint64_t) override {}
  void print_stats() override {}
  ZelvDataPacketCallback data_packet_callback() const override { return nullptr; }
  ZelvStatusPacketCallback status_packet_callback() const override { return nullptr; }

 private:
  static void on_message(int32_t, void* context, uint32_t, int32_t level, int32_t code, const char* text) {
    auto* self = static_cast<RawTestClient*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->messages_.push_back({level, code, text});
    }
    self->changed_.notify_all();
  }
  size_t count_code_locked(int32_t code) const {
    size_t n = 0;
    for (const RecordedMessage& m : messages_) n += m.code == code ? 1 : 0;
    return n;
  }

  uint32_t lidar_address_ = 0;
  mutable std::mutex mutex_;  // guards messages_
  std::condition_variable changed_;
  std::vector<RecordedMessage> messages_;
};

// Names of the directory's entries (without "." and ".."), sorted.
inline std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> datagram(uint32_t msg_id, uint32_t type, uint32_t seq_no, uint32_t aux,
                                     const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(Raw4UdpHeader::kHeaderSize + payload.size());
  ZelvDataPacketUtils::raw4_header_build(Raw4UdpHeader{msg_id, type, seq_no, aux}, bytes.data(), bytes.size());
  std::copy(payload.begin(), payload.end(), bytes.begin() + Raw4UdpHeader::kHeaderSize);
  return bytes;
}

inline std::vector<uint8_t> text_datagram(uint32_t msg_id, uint32_t type, const std::string& text) {
  return datagram(msg_id, type, 0, 0, std::vector<uint8_t>(text.begin(), text.end()));
}

// Waits that make a test run in milliseconds.
inline RawRecorderTimings fast_timings() {
  RawRecorderTimings t;
  t.inactivity = std::chrono::seconds(5);  // recordings end with their last chunk, also on a loaded machine
  t.destroy_after = std::chrono::milliseconds(300);
  t.missing_chunk_wait = std::chrono::milliseconds(30);
  t.receive_timeout = std::chrono::milliseconds(20);
  t.room_wait = std::chrono::seconds(30);  // never the bound: a loaded machine may hold up a flush thread
  return t;
}

}  // namespace zelvar::raw_testing
