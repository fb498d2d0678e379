// Fakes for client tests: an input that reads nothing until it is stopped, and a raw-data receiver that only
// runs its thread loop and remembers what it was told.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_input.h"
#include "raw_recorder_hooks.h"
#include "zelv_utils/zelv_thread.h"

namespace zelvar::client_test {

// Waits without reading until stopped (every source type; file rounds end at once when stopped).
class IdleInput : public BaseInput {
 public:
  using BaseInput::BaseInput;
  int read() override {
    reads.fetch_add(1);
    while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return kInputOk;
  }
  std::atomic<int> reads{0};
};

inline InputFactory idle_input_factory() {
  return [](ClientServices* client, LidarClientCommunication*, const ZelvInputParam& param) {
    return std::make_unique<IdleInput>(client, param);
  };
}

// What the fake receivers of one test saw.
struct FakeReceiverLog {
  std::mutex mutex;  // guards every member
  std::vector<uint16_t> created_ports;
  std::vector<std::string> save_paths;  // given at creation and later
  int running = 0;                      // receivers inside run()
  int finished_runs = 0;
  int destroyed = 0;
};

class FakeRawReceiver : public RawDataReceiver {
 public:
  FakeRawReceiver(FakeReceiverLog* log, uint16_t port, std::string path) : log_(log), port_(port) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->created_ports.push_back(port);
    log_->save_paths.push_back(std::move(path));
  }
  ~FakeRawReceiver() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->destroyed;
  }
  uint16_t port() const override { return port_; }
  void set_save_path(const std::string& path) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->save_paths.push_back(path);
  }
  void run(ZelvThread* thread) override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      ++log_->running;
    }
    while (!thread->has_shutdown()) thread->timed_wait(10000);
    std::lock_guard<std::mutex> lock(log_->mutex);
    --log_->running;
    ++log_->finished_runs;
  }

 private:
  FakeReceiverLog* const log_;
  const uint16_t port_;
};

// Installs a factory of fake receivers (or of none, with fail set) for the life of the object.
class FakeReceiverFactory {
 public:
  explicit FakeReceiverFactory(bool fail = false) {
    previous_ = set_raw_receiver_factory(
        [this, fail](ClientServices*, uint16_t port, std::string path) -> std::unique_ptr<RawDataReceiver> {
          if (fail) return nullptr;
          return std::make_unique<FakeRawReceiver>(&log, port, std::move(path));
        });
  }
  ~FakeReceiverFactory() { set_raw_receiver_factory(previous_); }
  FakeReceiverFactory(const FakeReceiverFactory&) = delete;
  FakeReceiverFactory& operator=(const FakeReceiverFactory&) = delete;

  FakeReceiverLog log;

 private:
  RawReceiverFactory previous_;
};

}  // namespace zelvar::client_test
