// Galvo-mirror fault check (LiDAR internal fault 57): while the vehicle drives straight and steadily, a plane is
// fitted to the road just ahead of the sensor in every frame; its normal, turned into the vehicle frame by the
// external reference rotation, must stay within 3 degrees of the reference axis over a window of 25 frames.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "zelv_sdk_common/fault_check_clock.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

// Filled once per completed frame; the caller zeroes it before the call. Field order is the order of the
// "[Galvo Check]" text line.
struct GalvoCheckResult {
  uint64_t frame;
  double speed;
  double steering_angle;
  uint64_t speed_time_ms;
  uint64_t steering_time_ms;
  double speed_acc;
  double ext_ref[6];
  double fit_plane[4];  // a·x + b·y + c·z + d = 0
  double rot_vector[3];
  double R2;
  double cos_angle;
  double dev_angle;   // degrees
  double mean_angle;  // degrees
  double angle_r2;
  uint32_t count;
  uint8_t fault_times;
  uint8_t valid_times;
  uint8_t code;
  uint8_t fault_status;
  uint64_t us;
};

// fault_status values
enum GalvoFaultStatus : uint8_t {
  kGalvoNormal = 0,
  kGalvoFault = 1,
  kGalvoSevereFault = 2,
  kGalvoNotMeasured = 3,
  kGalvoScattered = 4,
  kGalvoTooFewMeasured = 5,
  kGalvoWindowFilling = 6,
  kGalvoSlowWindow = 8,
};

// code values of a frame that was not measured (fault_status 3) and of the warm-up (code 10)
enum GalvoCheckCode : uint8_t {
  kGalvoCodeTooSlow = 2,
  kGalvoCodeNoReference = 3,
  kGalvoCodeTooFewPoints = 4,
  kGalvoCodeNoPlane = 5,
  kGalvoCodeBadDeviation = 6,
  kGalvoCodeStaleInput = 8,
  kGalvoCodeSpeedChanging = 9,
  kGalvoCodeFewSpeedSamples = 10,
  kGalvoCodeFrameGap = 11,
  kGalvoCodeSteering = 12,
};

// One road point taken from a frame.
struct GalvoRoadPoint {
  double x;
  double y;
  double z;
  uint16_t time_offset_10us;
};

// Plane a·x + b·y + c·z + d = 0 with a unit normal.
struct GalvoPlane {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  double d = 0.0;
};

// Rotation matrix of a rotation vector (Rodrigues); false for a vector shorter than 1e-8.
bool rotation_vector_to_matrix(const double rotation_vector[3], double matrix[9]);

// Robust plane fit with motion compensation: false when no plane is found. `meters_per_tick` is the distance
// the vehicle travels per 10 µs.
bool fit_road_plane(const std::vector<GalvoRoadPoint>& points, double meters_per_tick, GalvoPlane* plane);

// Thread contract: check() runs on the delivery thread; the setters and reset_window() run on any thread (the
// inputs are copied under inputs_mutex_, the window's frame count is atomic).
class GalvoMirrorCheck {
 public:
  static constexpr uint32_t kWindowFrames = 25;
  static constexpr uint32_t kSpeedRing = 5;
  static constexpr size_t kMaxPoints = 2001;
  static constexpr size_t kReservedPoints = 3000;

  explicit GalvoMirrorCheck(FaultCheckClock clock = monotonic_raw_ms);

  // Stores the reference and builds its rotation; false (and no reference) when the rotation cannot be built.
  bool set_external_reference(const double rotation_vector[3], const double delta_position[3]);
  void clear_external_reference();
  bool has_external_reference() const;

  void set_speed(double speed_kmh);
  void set_steering_angle(double angle);
  void reset_window() { frames_since_reset_.store(0); }

  // Feeds one type-4 packet. 1 when `result` was filled for the frame just finished, else 0.
  int check(const ZelvDataPacket* packet, GalvoCheckResult* result);

  // Evaluates a finished frame from result->speed, steering_angle, the rotation and the collected points (public for
  // the benchmark and the tests).
  void evaluate(GalvoCheckResult* result, const double rotation[9]);

  const std::vector<GalvoRoadPoint>& collected_points() const { return points_; }
  uint64_t frames_since_reset() const { return frames_since_reset_.load(); }

 private:
  struct Inputs {
    double speed = 0.0;
    uint64_t speed_time_ms = 0;
    double steering_angle = 0.0;
    uint64_t steering_time_ms = 0;
  };
  struct Reference {
    uint64_t count = 0;
    double values[6] = {};  // rotation vector, then delta position
    double rotation[9] = {};
  };

  void append_points(const ZelvDataPacket* packet);
  void mark_unmeasured_frame(double speed);

  const FaultCheckClock clock_;

  mutable std::mutex inputs_mutex_;  // guards inputs_, reference_
  Inputs inputs_;
  Reference reference_;

  // Reset by the setters' thread too (reset_window), counted by the delivery thread.
  std::atomic<uint64_t> frames_since_reset_{0};

  // Delivery thread only.
  Inputs snapshot_;
  double previous_speed_ = 0.0;
  std::array<double, kSpeedRing> speed_changes_{};
  uint64_t speed_samples_ = 0;
  std::array<double, kWindowFrames> angle_ring_{};
  std::array<double, kWindowFrames> speed_ring_{};
  uint64_t last_frame_ = 0;
  bool collecting_ = false;
  std::vector<GalvoRoadPoint> points_;
};

}  // namespace zelvar
