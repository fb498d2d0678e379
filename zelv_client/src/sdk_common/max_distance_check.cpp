/*
 * Decides from a window of periodic messages whether the reflectance measured while driving is
 * normal or points to a fault. feed() judges the geometry of a frame of XYZ points once the next
 * frame begins, set_speed() keeps the latest speed with its time, and process_message() samples
 * both together with the message's reflectance until the window is full, then turns the means into
 * one status. The speed and its time are shared under speed_mutex_, and both readers refuse a pair
 * that is too old.
 */
#include "zelv_sdk_common/max_distance_check.h"

#include <cstdio>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("max_distance_check");

namespace zelvar {

namespace {

constexpr uint64_t kSpeedMaxAgeFeedMs = 1000;     // feed: speed set more than this long ago is ignored
constexpr uint64_t kSpeedStaleMessageMs = 1001;   // message: speed this old ends the window
constexpr double kMinThreshold = 1e-8;
constexpr double kMinReflectance = 1e-8;
constexpr double kMinSampleSpeed = 20.0;          // km/h
constexpr uint64_t kMinStraightAhead = 1001;
constexpr double kStraightShare = 0.98;
constexpr double kAheadNear = 0.0;                // m, exclusive
constexpr double kAheadFar = 150.0;               // m
constexpr double kCorridorHalfWidth = 15.0;       // m

}  // namespace

MaxDistanceCheck::MaxDistanceCheck(FaultCheckClock clock) : clock_(clock != nullptr ? clock : monotonic_raw_ms) {}

void MaxDistanceCheck::set_speed(double speed_kmh) {
  const uint64_t now = clock_();
  std::lock_guard<std::mutex> lock(speed_mutex_);
  speed_ = speed_kmh;
  speed_time_ms_ = now;
}

// Leaves only a request: the next process_message() clears the window before it compares frame
// numbers, so the totals do not change while a message is being added.
void MaxDistanceCheck::reset_window() { reset_requested_.store(true); }

void MaxDistanceCheck::clear_window() {
  samples_ = 0;
  latest_frame_ = 0;
  straight_samples_ = 0;
  total_speed_ = 0.0;
  total_refl_ = 0.0;
  refl_count_ = 0;
}

int MaxDistanceCheck::feed(const ZelvDataPacket* packet) {
  double speed;
  uint64_t speed_time;
  {
    std::lock_guard<std::mutex> lock(speed_mutex_);
    speed = speed_;
    speed_time = speed_time_ms_;
  }
  if (!(speed > 0.0) || age_ms(clock_(), speed_time) > kSpeedMaxAgeFeedMs) return -1;
  if (packet == nullptr || packet->type != kZelvItemTypeXyz) return -1;

  const uint64_t idx = packet->idx;
  if (idx != fed_frame_) {
    // The counts belong to the frame that just ended, so the verdict lags one frame behind the
    // packets. The minimum also keeps the division away from zero. Of 2000 points ahead, at least
    // 1961 must lie in the corridor, since 1960 is exactly the share that must be exceeded.
    straight_road_ = ahead_points_ >= kMinStraightAhead &&
                     static_cast<double>(corridor_points_) / static_cast<double>(ahead_points_) > kStraightShare;
    corridor_points_ = 0;
    ahead_points_ = 0;
    fed_frame_ = idx;
  }
  const uint32_t n = packet->item_number;
  for (uint32_t i = 0; i < n; ++i) {
    const ZelvXyzPoint* point = packet->item<ZelvXyzPoint>(i);
    const float z = point->z;
    if (!(z > kAheadNear && z <= kAheadFar)) continue;
    ++ahead_points_;
    const float y = point->y;
    if (y > -kCorridorHalfWidth && y < kCorridorHalfWidth) ++corridor_points_;
  }
  return 0;
}

int MaxDistanceCheck::process_message(const char* buf, MaxDistanceResult* result) {
  ZELV_CHECK(buf, "NULL pointer");
  if (reset_requested_.exchange(false)) clear_window();
  unsigned window = 0;
  unsigned th_count = 0;
  double th_normal_refl = 0, th_fault_refl = 0, th_min_speed = 0, th_check_speed = 0;
  unsigned long frame = 0;
  unsigned valid = 0;
  double reflectance = 0;
  const int fields = sscanf(buf, "%u,%u,%lf,%lf,%lf,%lf,%lu,%u,%lf", &window, &th_count, &th_normal_refl,
                            &th_fault_refl, &th_min_speed, &th_check_speed, &frame, &valid, &reflectance);
  // The negated comparisons also refuse NaN. A frame number that does not grow is refused too, but
  // the rejection sets latest_frame_ back to 0, so the next message may start a window with any
  // positive frame.
  if (fields != 9 || window == 0 || th_count == 0 || !(th_normal_refl >= kMinThreshold) ||
      !(th_fault_refl >= kMinThreshold) || !(th_min_speed >= kMinThreshold) || !(th_check_speed >= kMinThreshold) ||
      frame <= latest_frame_) {
    ZLOG_DEBUG("max distance message rejected: %s", buf);
    clear_window();
    return -1;
  }

  *result = MaxDistanceResult{};
  result->th_count = th_count;
  result->th_normal_refl = th_normal_refl;
  result->th_fault_refl = th_fault_refl;
  result->th_min_speed = th_min_speed;
  result->th_check_speed = th_check_speed;
  result->latest_frame = frame;
  result->status = kMaxDistanceWindowStarted;
  latest_frame_ = frame;

  double speed;
  uint64_t speed_time;
  {
    std::lock_guard<std::mutex> lock(speed_mutex_);
    speed = speed_;
    speed_time = speed_time_ms_;
  }
  if (age_ms(clock_(), speed_time) >= kSpeedStaleMessageMs) {
    result->status = kMaxDistanceStaleSpeed;
    clear_window();
    return -1;
  }

  if (samples_ < window) {
    total_speed_ += speed;
    // A slow or invalid sample still counts toward the window and the mean speed; it is left out
    // of the reflectance mean alone.
    if (speed >= kMinSampleSpeed && valid != 0 && reflectance > kMinReflectance) {
      total_refl_ += reflectance;
      ++refl_count_;
    }
    if (straight_road_) ++straight_samples_;
    ++samples_;
    if (samples_ < window) return 0;
  }

  result->count = window;
  result->total_speed = total_speed_;
  result->total_refl = total_refl_;
  result->v_count = refl_count_;
  result->mean_speed = total_speed_ / window;
  // Without a usable sample the mean is 0, below any accepted th_normal_refl, so such a window
  // cannot end as normal.
  result->mean_refl = refl_count_ == 0 ? 0.0 : total_refl_ / refl_count_;
  if (result->mean_speed >= kMinSampleSpeed && result->mean_refl >= th_normal_refl) {
    result->status = kMaxDistanceNormal;
  } else if (result->mean_speed < kMinSampleSpeed) {
    result->status = kMaxDistanceSlow;
  } else if (result->v_count < th_count) {
    result->status = kMaxDistanceFewSamples;
  } else if (result->mean_speed < th_min_speed) {
    result->status = kMaxDistanceBelowMinSpeed;
  } else if (straight_samples_ < window / 3) {
    // Reached when fewer than a third of the samples saw a straight road: for a window of 10 the
    // limit is 10 / 3 = 3, so two such samples get here and three do not.
    result->status = result->mean_refl >= th_fault_refl ? kMaxDistanceInconclusive : kMaxDistanceFault;
  } else {
    result->status = kMaxDistanceStraightRoad;
  }
  clear_window();
  return 1;
}

}  // namespace zelvar
