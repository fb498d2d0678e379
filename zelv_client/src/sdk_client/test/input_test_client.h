// Test double of the LiDAR client for the input tests: a real pool of packet units, the input's callbacks
// recording copies of every packet handed over (and returning its unit at once), and failure counting.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base_input.h"
#include "client_services_stub.h"
#include "zelv_utils/mem_pool_manager.h"

namespace zelvar::testing {

struct ReceivedMessage {
  int32_t level;
  int32_t code;
  std::string text;
};

struct ReceivedPacket {
  std::vector<uint8_t> bytes;  // `size` bytes from the unit start
  bool via_data_callback;
};

class InputTestClient : public ClientServicesStub {
 public:
  explicit InputTestClient(uint32_t units = 8, const char* lidar_ip = "127.0.0.1",
                           LidarClientCommunication* channel = nullptr)
      : pool_("test_packet_pool", kMaxPacketSize, units, 32, true), units_(units), channel_(channel) {
    inet_pton(AF_INET, lidar_ip, &lidar_address_);
  }

  void set_channel(LidarClientCommunication* channel) { channel_ = channel; }

  // While held, every hand-over waits in the callback (the input's thread stalls there) until release().
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (bounded) until a hand-over waits in the hold.
  bool wait_until_stalled(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stalled_ > 0; });
  }
  // Waits (bounded) until a message of `code` arrived.
  bool wait_for_message(int32_t code, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const ReceivedMessage& m : messages_) {
        if (m.code == code) return true;
      }
      return false;
    });
  }

  // Points the input's three callbacks at this client.
  void attach(BaseInput& input) {
    input.packet_callback = [this](ZelvCommonHeader* packet) { take(packet, false); };
    input.data_packet_callback = [this](ZelvDataPacket* packet) { take(&packet->common, true); };
    input.failure_callback = [this]() {
      std::lock_guard<std::mutex> lock(mutex_);
      ++failures_;
      changed_.notify_all();
    };
  }

  std::vector<ReceivedPacket> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  int failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  // Waits (bounded) until at least `count` packets arrived; true when they did.
  bool wait_for_packets(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return packets_.size() >= count; });
  }
  bool wait_for_failures(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return failures_ >= count; });
  }
  std::vector<ReceivedMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  uint32_t free_units() { return pool_.get_manager().get_free_count(); }
  uint32_t total_units() const { return units_; }

  // ClientServices
  void add_config(Config*) override {}
  void remove_config(Config*) override {}
  const char* get_name() const override { return "test_lidar"; }
  int32_t get_handle() const override { return 1; }
  void* alloc_buffer(size_t) override { return pool_.alloc(); }
  void free_buffer(void* buffer) override { pool_.free(buffer); }
  void add_deliver_job(ZelvCommonHeader* packet) override { take(packet, false); }
  void add_deliver2_job(ZelvCommonHeader* packet) override { take(packet, false); }
  void print_worker_pool_stats(WorkerPoolId) override {}
  void update_client_stats(uint32_t, uint64_t, uint64_t) override {}
  void print_stats() override {}
  void* callback_context() const override { return const_cast<InputTestClient*>(this); }
  ZelvMessageCallback message_callback() const override { return &InputTestClient::record_message; }
  ZelvDataPacketCallback data_packet_callback() const override { return nullptr; }
  ZelvStatusPacketCallback status_packet_callback() const override { return nullptr; }
  uint32_t lidar_ip_address() override { return lidar_address_; }
  LidarClientCommunication* command_channel() override { return channel_; }

 private:
  static void record_message(int32_t, void* context, uint32_t, int32_t level, int32_t code, const char* text) {
    auto* self = static_cast<InputTestClient*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(ReceivedMessage{level, code, text});
    self->changed_.notify_all();
  }
  void take(ZelvCommonHeader* packet, bool via_data) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packet);
    ReceivedPacket received{std::vector<uint8_t>(bytes, bytes + packet->size), via_data};
    free_buffer(packet);  // the pool accepts only unit starts: a packet elsewhere ends the test
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
      ++stalled_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --stalled_;
    }
    packets_.push_back(std::move(received));
    changed_.notify_all();
  }

  MemPool pool_;
  const uint32_t units_;
  LidarClientCommunication* channel_;
  uint32_t lidar_address_ = 0;
  mutable std::mutex mutex_;  // guards packets_, failures_, messages_, held_, stalled_
  bool held_ = false;
  int stalled_ = 0;
  std::condition_variable changed_;
  std::vector<ReceivedPacket> packets_;
  int failures_ = 0;
  std::vector<ReceivedMessage> messages_;
};

}  // namespace zelvar::testing
