// The two delivering stages of a client's pipeline.
//
// StageClientDeliver runs on the single worker of the "deliver" pool: it sorts every packet by magic and type,
// keeps statistics, feeds the fault checks, acts on LiDAR messages, calls the message and status callbacks,
// converts point packets to Cartesian form when asked to, and hands each point packet on to StageClientDeliver2
// (or, with enable_stage_client_deliver2 off, calls the data callback itself). StageClientDeliver2 runs on the
// single worker of the "deliver2" pool and only calls the data callback.
//
// Ownership: a job is a pool unit holding one packet; the job function owns it and either hands it to the next
// stage or returns it to the pool. Thread contract: process_job runs on the stage's worker with process = true;
// with process = false (a job the pool discards) it runs on the producer's thread and touches only atomics, the
// statistics lines and the pool. print_stats may run on any thread (every value it reads is atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client_services.h"
#include "zelv_sdk_common/galvo_mirror_check.h"
#include "zelv_sdk_common/max_distance_check.h"
#include "zelv_utils/config.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

// Settings of the deliver stage, module "LidarClient_StageClientDeliver".
class StageClientDeliverConfig : public Config {
 public:
  static constexpr const char* kModuleName = "LidarClient_StageClientDeliver";
  static constexpr const char* kDeliver2Key = "enable_stage_client_deliver2";

  struct Settings {
    int32_t enable_stage_client_deliver2;  // non-zero: the data callback runs on the "deliver2" worker
    uint8_t reserved_4[4];
  };
  static_assert(sizeof(Settings) == 8, "deliver stage settings block is 8 bytes");

  StageClientDeliverConfig() : settings_{1, {}} {}

  const char* get_type() const override { return kModuleName; }
  // The key above gives 0 (stores value != 0); any other key -1.
  int32_t set_key_value(const std::string& key, double value) override;
  // The key takes numbers only: -1 for every key.
  int32_t set_key_value(const std::string& key, const std::string& value) override;
  void* get_data() override { return &settings_; }
  size_t get_data_size() const override { return sizeof(settings_); }

  bool enable_stage_client_deliver2() const;

 private:
  Settings settings_;  // guarded by mutex_
};

// Count, sum, sum of squares and maximum of durations in milliseconds. One writer; any reader.
class TimingStats {
 public:
  void add(double ms);
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double mean() const;
  double std_dev() const;
  double max() const { return max_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0.0};
  std::atomic<double> sum_sq_{0.0};
  std::atomic<double> max_{0.0};
};

class StageClientDeliver {
 public:
  static constexpr size_t kConvertBufferSize = 1048576;
  static constexpr uint32_t kMessageHeaderSize = 70;  // data header in front of the message item
  static constexpr uint16_t kGalvoClientCodeInitial = 255;

  // Registers the stage's configuration with the client and takes its working copy (the deliver2 switch holds
  // for the stage's whole life).
  explicit StageClientDeliver(ClientServices* client);
  StageClientDeliver(const StageClientDeliver&) = delete;
  StageClientDeliver& operator=(const StageClientDeliver&) = delete;
  ~StageClientDeliver();

  // Job function of the "deliver" pool; always 0.
  static int32_t process_job(void* packet, void* stage, bool process);

  // Writes the "StageClientDeliever: ..." line at level 6.
  void print_stats();
  // Turn a fault-check result into log lines, message callbacks and fault commands. 0, or -1 when a fault
  // command failed (handle_max_distance_result).
  void handle_galvo_result(const GalvoCheckResult& result);
  int handle_max_distance_result(const MaxDistanceResult& result);

  bool deliver2_enabled() const { return deliver2_enabled_; }
  // Values stamped into status packets (ZelvStatusSensorReadings::galvo_client).
  uint16_t galvo_client_code() const { return galvo_client_[0].load(); }
  uint16_t galvo_client_angle() const { return galvo_client_[1].load(); }
  bool galvo_fault_set() const { return galvo_fault_set_.load() != 0; }
  bool galvo_fault_severe() const { return galvo_fault_severe_.load() != 0; }

  uint64_t total() const { return total_.load(); }
  uint64_t total_dropped() const { return total_dropped_.load(); }
  uint64_t data() const { return data_.load(); }
  uint64_t message() const { return message_.load(); }
  uint64_t status() const { return status_.load(); }
  uint64_t points() const { return points_.load(); }
  uint64_t frames() const { return frames_.load(); }
  uint64_t points_2nd_return() const { return points_2nd_return_.load(); }
  const TimingStats& convert_timing() const { return convert_timing_; }
  const TimingStats& callback_timing() const { return callback_timing_; }

 private:
  // Releases a packet the full queue discarded, counts it and tells the application once per episode of drops.
  void drop(ZelvCommonHeader* packet);
  // Each returns true when the packet was handed on (and must not be released here).
  bool process(ZelvCommonHeader* packet);
  bool data_path(ZelvDataPacket* packet);
  void message_path(ZelvDataPacket* packet);
  void status_path(ZelvStatusPacket* packet);
  // Feeds one type-4 packet to the max-distance check and, with scan_half set, to the galvo-mirror check.
  void feed_fault_checks(const ZelvDataPacket* xyz_packet);

  ClientServices* const client_;
  StageClientDeliverConfig registered_config_;
  StageClientDeliverConfig working_config_;
  const bool deliver2_enabled_;

  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> total_dropped_{0};
  std::atomic<bool> drop_episode_{false};     // drops seen and not yet kZelvDeliverDropEpisodeQuiet packets since
  std::atomic<uint64_t> since_last_drop_{0};  // packets delivered since the last drop
  std::atomic<uint64_t> data_{0};
  std::atomic<uint64_t> message_{0};
  std::atomic<uint64_t> status_{0};
  std::atomic<uint64_t> points_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> points_2nd_return_{0};
  TimingStats convert_timing_;
  TimingStats callback_timing_;

  // Destination of conversions when the second stage is off and of conversions made only for the checks.
  std::unique_ptr<uint64_t[]> convert_buffer_;

  // Galvo state (deliver worker; atomic for readers on other threads).
  std::atomic<uint8_t> galvo_fault_set_{0};
  std::atomic<uint8_t> galvo_fault_severe_{0};
  uint64_t galvo_result_count_ = 0;
  std::atomic<uint16_t> galvo_client_[2] = {kGalvoClientCodeInitial, 0};

  // A converter of the stage's own (never set here): conversions then ask the client for its current one.
  RingIdConverterInterface* ring_id_converter_ = nullptr;
};

class StageClientDeliver2 {
 public:
  explicit StageClientDeliver2(ClientServices* client);
  StageClientDeliver2(const StageClientDeliver2&) = delete;
  StageClientDeliver2& operator=(const StageClientDeliver2&) = delete;

  // Job function of the "deliver2" pool; always 0.
  static int32_t process_job(void* packet, void* stage, bool process);
  // Writes the "StageClientDeliever2: ..." line at level 6.
  void print_stats();

  uint64_t total() const { return total_.load(); }
  uint64_t total_dropped() const { return total_dropped_.load(); }
  uint64_t data() const { return data_.load(); }
  uint64_t no_callback() const { return no_callback_.load(); }

 private:
  void process(ZelvCommonHeader* packet);
  void drop(ZelvCommonHeader* packet);

  ClientServices* const client_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> total_dropped_{0};
  std::atomic<uint64_t> data_{0};
  std::atomic<uint64_t> no_callback_{0};  // packets released because no data callback was set
};

// Second returns among the points of a Cartesian packet (types 4, 6, 8, 10); 0 for other types.
uint64_t count_second_returns(const ZelvDataPacket* packet);

}  // namespace zelvar
