// First stage of a client's pipeline: owns the input, runs it on the single worker of the client's "read" pool
// from start to stop, optionally restores the order of data packets, and hands every packet to the "deliver"
// stage. It keeps the client's reading state (STATE_INIT .. STATE_STOPPED) and makes stop wait until reading has
// really ended.
//
// Thread contract: read_job runs on the read worker; stop, reset_state and get_state on the application's
// thread (get_state on any). deliver and correct_misorder are the input's callbacks and may run on up to three
// receive threads at once. The destructor runs after the client's stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base_input.h"
#include "client_services.h"
#include "zelv_utils/config.h"
#include "zelvar/zelv_client_types.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

// Settings of the read stage, module "LidarClient_StageClientRead".
class StageClientReadConfig : public Config {
 public:
  static constexpr const char* kModuleName = "LidarClient_StageClientRead";
  static constexpr const char* kMisorderCorrectKey = "misorder_correct_enable";

  struct Settings {
    int32_t misorder_correct_enable;  // non-zero: restore the order of data packets
    uint8_t reserved_4[4];
  };
  static_assert(sizeof(Settings) == 8, "read stage settings block is 8 bytes");

  StageClientReadConfig() : settings_{0, {}} {}

  const char* get_type() const override { return kModuleName; }
  // Stores misorder_correct_enable (truncated to an integer); every key, known or not, is answered with 0.
  int32_t set_key_value(const std::string& key, double value) override;
  // Text values are refused for every key.
  int32_t set_key_value(const std::string& key, const std::string& value) override;
  void* get_data() override { return &settings_; }
  size_t get_data_size() const override { return sizeof(settings_); }

  int32_t misorder_correct_enable() const;

 private:
  Settings settings_;  // guarded by mutex_
};

class StageClientRead {
 public:
  // Most packets held for reordering; one more forces the oldest out.
  static constexpr size_t kMisorderHeapLimit = 10;
  // After a file or capture round that fails (it cannot be opened: the same round is tried again; its data is
  // corrupt: the next round follows) reading goes on only this far apart, and gives up with the round's result
  // when this many rounds after it fail too, in a row.
  static constexpr int kRoundRetries = 3;
  static constexpr std::chrono::milliseconds kRoundRetryInterval{100};
  // A round of an endless replay (play_round negative) that handed over no packet (an empty file, a capture whose
  // every datagram was skipped) is followed by the next only after this wait, so it cannot spin.
  static constexpr std::chrono::milliseconds kEmptyRoundInterval{1000};

  // Registers the stage's configuration with the client, creates the input through `factory` by the
  // parameter's source type (file and capture first set the client's play rate). command_channel may be null.
  StageClientRead(ClientServices* client, LidarClientCommunication* command_channel, const ZelvInputParam& param,
                  InputFactory factory);
  StageClientRead(const StageClientRead&) = delete;
  StageClientRead& operator=(const StageClientRead&) = delete;
  // The state must be STATE_INIT (the client has stopped); held packets go back to the pool.
  ~StageClientRead();

  // Job function of the "read" pool (the job value is not read): runs read_loop.
  static int32_t read_job(void* job, void* stage, bool process);
  // The whole read of one start: STATE_INIT -> STATE_READING -> ... -> STATE_STOPPED. Returns the last result.
  int read_loop();

  // Requests the end of reading and waits until the read loop has ended (waits for it to begin first).
  void stop();
  // STATE_INIT again, after the client's pools were shut down.
  void reset_state();
  uint32_t get_state();
  // The read stage has no statistics of its own.
  void print_stats() {}

  // The input's callbacks.
  void deliver(ZelvCommonHeader* packet);
  void correct_misorder(ZelvDataPacket* packet);
  void report_failure();
  // Returns every held packet to the pool.
  void discard_held();

  bool has_input() const { return input_ != nullptr; }
  BaseInput* input() { return input_.get(); }
  size_t held_count();
  uint32_t source() const { return source_; }

 private:
  int init(const ZelvInputParam& param, InputFactory& factory);
  int read_rounds();
  // True when stop was requested; caller holds state_mutex_.
  bool stop_requested_locked() const { return state_ == STATE_STOPPING || state_ == STATE_STOPPED; }
  // Hands on an accepted packet and then every held packet that is next in order. misorder_mutex_ held.
  void accept_locked(ZelvDataPacket* packet);
  void push_held_locked(ZelvDataPacket* packet);
  ZelvDataPacket* pop_held_locked();
  bool top_is_expected_locked() const;

  ClientServices* const client_;
  StageClientReadConfig registered_config_;  // registered with the client
  StageClientReadConfig working_config_;     // refreshed at every read-loop start

  std::mutex misorder_mutex_;             // guards held_, expected_sub_frame_, expected_frame_
  std::vector<ZelvDataPacket*> held_;     // min-heap on (idx, sub_idx)
  int64_t expected_sub_frame_ = -1;
  uint64_t expected_frame_ = ~0ull;

  const uint32_t source_;
  LidarClientCommunication* command_channel_;  // not owned; null for file and capture sources

  std::mutex state_mutex_;  // guards state_ and the input's start and stop calls
  std::condition_variable state_cv_;
  uint32_t state_ = STATE_INIT;

  std::unique_ptr<BaseInput> input_;  // null for an invalid source type
  std::atomic<uint64_t> packets_handed_over_{0};  // by the input, through either callback
};

}  // namespace zelvar
