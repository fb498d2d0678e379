// Maximum-distance fault check (LiDAR internal fault 58): combines the LiDAR's reflectance windows (message code
// 10002) with the vehicle speed and with how straight the road ahead was, and decides whether the reach dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zelv_sdk_common/fault_check_clock.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

// Field order is the order of the max-distance text line.
struct MaxDistanceResult {
  uint64_t count;  // samples in the window
  uint64_t latest_frame;
  double mean_speed;
  double mean_refl;
  uint32_t v_count;
  double total_speed;
  double total_refl;
  uint32_t th_count;
  double th_fault_refl;
  double th_normal_refl;
  double th_min_speed;
  double th_check_speed;
  uint32_t status;
};

enum MaxDistanceStatus : uint32_t {
  kMaxDistanceNormal = 0,
  kMaxDistanceFault = 1,
  kMaxDistanceBelowMinSpeed = 2,
  kMaxDistanceStaleSpeed = 3,  // internal
  kMaxDistanceFewSamples = 4,
  kMaxDistanceWindowStarted = 5,  // internal
  kMaxDistanceInconclusive = 6,
  kMaxDistanceSlow = 8,
  kMaxDistanceStraightRoad = 9,
};

// Thread contract: feed() and process_message() run on the delivery thread; set_speed() and reset_window() on any
// thread (speed and its time are guarded by speed_mutex_; a reset is handed over through an atomic flag and takes
// effect before the next message is processed).
class MaxDistanceCheck {
 public:
  explicit MaxDistanceCheck(FaultCheckClock clock = monotonic_raw_ms);

  void set_speed(double speed_kmh);
  // Starts a new window: the samples taken so far are dropped before the next message.
  void reset_window();

  // Counts the road points of one type-4 packet. 0, or -1 when ignored (no fresh positive speed, other type).
  int feed(const ZelvDataPacket* packet);

  // Handles the text of one LiDAR message with code 10002: 1 when `result` was filled, 0 when a sample was
  // taken, -1 when rejected (the window is reset). A null text is a caller's bug (fatal).
  int process_message(const char* buf, MaxDistanceResult* result);

  bool straight_road() const { return straight_road_; }

 private:
  // Delivery thread: drops the window's samples.
  void clear_window();

  const FaultCheckClock clock_;
  std::atomic<bool> reset_requested_{false};  // set by reset_window from any thread

  mutable std::mutex speed_mutex_;  // guards speed_, speed_time_ms_
  double speed_ = 0.0;
  uint64_t speed_time_ms_ = 0;

  // Delivery thread only.
  uint32_t samples_ = 0;
  uint64_t latest_frame_ = 0;
  uint64_t fed_frame_ = 0;
  double total_speed_ = 0.0;
  double total_refl_ = 0.0;
  uint32_t refl_count_ = 0;
  bool straight_road_ = false;
  uint32_t straight_samples_ = 0;
  uint64_t corridor_points_ = 0;
  uint64_t ahead_points_ = 0;
};

}  // namespace zelvar
