/*
 * Measures how far the road plane seen by the LiDAR deviates from an external reference and judges
 * the angle over a window of frames. check() collects near-road points packet by packet; the first
 * packet of a new frame evaluates the finished frame and then starts the next collection. The
 * setters store speed, steering angle and reference under inputs_mutex_, and check() copies them
 * under that lock. The points, rings and counters are used without the lock, so calls to check()
 * must not overlap. Without a valid reference no frame is measured.
 */
#include "zelv_sdk_common/galvo_mirror_check.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("galvo_mirror_check");

namespace zelvar {

namespace {

constexpr double kMinCollectSpeed = 30.0;        // km/h
constexpr double kMaxCollectSteering = 6.0;      // degrees
constexpr double kMaxSteeringNoReset = 12.0;     // degrees
constexpr uint64_t kFreshInputMs = 499;          // collect only with inputs at most this old
constexpr uint64_t kStaleInputMs = 501;          // results with inputs this old are not measured
constexpr uint64_t kMaxFrameGap = 5;
constexpr size_t kMinFramePoints = 100;
constexpr uint64_t kMinSpeedSamples = 6;
constexpr double kMaxSpeedChange = 0.8;
constexpr double kMaxDeviation = 45.0;           // degrees
constexpr double kFaultDeviation = 3.0;          // degrees
constexpr double kSevereDeviation = 5.0;         // degrees
constexpr double kMinWindowSpeed = 60.0;         // km/h
constexpr uint32_t kMinValidFrames = 10;
constexpr uint32_t kMinValidFramesForVariance = 20;
constexpr double kScatterReset = 0.1;
constexpr double kScatter = 0.05;

constexpr uint32_t kMinPacketItems = 11;
constexpr uint32_t kRoadScanLines = 15;          // packets whose sample items all lie at or above it are skipped
constexpr uint32_t kMaxRoadScanLine = 14;
constexpr double kRoadHalfWidth = 0.5;           // m
constexpr double kRoadNear = 3.0;                // m
constexpr double kRoadFar = 25.0;                // m

constexpr int kMaxFitAttempts = 30;
constexpr uint32_t kFitSeed = 10;
constexpr size_t kSparseScoring = 400;           // score every second point above this many
constexpr double kCloseDistance = 0.03;          // m
constexpr double kInlierDistance = 0.1;          // m
constexpr double kAcceptShare = 0.85;
constexpr uint16_t kCompensatedTicks = 100;

struct Vec3 {
  double x, y, z;
};
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 to_vec(const GalvoRoadPoint& p) { return {p.x, p.y, p.z}; }

// Least-squares plane through points (at least 3): false when the spread is degenerate.
bool least_squares_plane(const std::vector<Vec3>& points, GalvoPlane* plane) {
  *plane = GalvoPlane{};
  if (points.size() < 3) return false;
  const double n = static_cast<double>(points.size());
  double mx = 0, my = 0, mz = 0;
  for (const Vec3& p : points) {
    mx += p.x;
    my += p.y;
    mz += p.z;
  }
  mx /= n;
  my /= n;
  mz /= n;
  double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
  for (const Vec3& p : points) {
    const double x = p.x - mx, y = p.y - my, z = p.z - mz;
    xx += x * x;
    yy += y * y;
    zz += z * z;
    xy += x * y;
    xz += x * z;
    yz += y * z;
  }
  // These are the 2 by 2 minors of the scatter matrix, each leaving out one axis. The largest
  // decides which component of the normal is set to 1, which keeps the divisor away from zero.
  // Points with constant x make only dx non-zero and give the normal (1, 0, 0).
  const double dx = yy * zz - yz * yz;
  const double dy = xx * zz - xz * xz;
  const double dz = xx * yy - xy * xy;
  const double largest = std::max(dx, std::max(dy, dz));
  // Coincident or collinear points make all minors zero. The negated comparison also rejects a NaN
  // in largest.
  if (!(largest > 0.0)) return false;
  Vec3 normal;
  if (dx >= largest - 1e-8) {
    normal = {1.0, (yz * xz - zz * xy) / dx, (yz * xy - yy * xz) / dx};
  } else if (dy >= largest - 1e-8) {
    normal = {(yz * xz - zz * xy) / dy, 1.0, (xz * xy - yz * xx) / dy};
  } else {
    normal = {(yz * xy - yy * xz) / dz, (xz * xy - yz * xx) / dz, 1.0};
  }
  const double len = length(normal);
  if (len < 1e-8) return false;
  plane->a = normal.x / len;
  plane->b = normal.y / len;
  plane->c = normal.z / len;
  // The least-squares plane passes through the centroid, which fixes d.
  plane->d = -(plane->a * mx + plane->b * my + plane->c * mz);
  return true;
}

}  // namespace

// Rodrigues' formula: the direction of rv is the axis and its length the angle in radians; m is
// row-major. A vector (0, 0, pi/2) turns x into y. A near-zero vector has no usable axis, so the
// function returns false and leaves m unwritten.
bool rotation_vector_to_matrix(const double rv[3], double m[9]) {
  const double theta = std::sqrt(rv[0] * rv[0] + rv[1] * rv[1] + rv[2] * rv[2]);
  if (theta < 1e-8) return false;
  const double kx = rv[0] / theta, ky = rv[1] / theta, kz = rv[2] / theta;
  const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
  m[0] = c + t * kx * kx;
  m[1] = t * kx * ky - s * kz;
  m[2] = t * kx * kz + s * ky;
  m[3] = t * kx * ky + s * kz;
  m[4] = c + t * ky * ky;
  m[5] = t * ky * kz - s * kx;
  m[6] = t * kx * kz - s * ky;
  m[7] = t * ky * kz + s * kx;
  m[8] = c + t * kz * kz;
  return true;
}

// Works in two stages: a random search finds a plane that most points support, then least squares
// refines it on the inliers. On failure the plane keeps its default value, except where the
// refinement itself has set it.
bool fit_road_plane(const std::vector<GalvoRoadPoint>& points, double meters_per_tick, GalvoPlane* plane) {
  *plane = GalvoPlane{};
  const size_t n = points.size();
  if (n < 3) return false;

  // Robust first fit: planes through three random points until one holds 85 % of the points.
  std::minstd_rand generator(kFitSeed);
  // The generator starts from a fixed seed on every call, so the same points give the same picks
  // and the same plane.
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  const size_t step = n > kSparseScoring ? 2 : 1;
  const size_t needed = static_cast<size_t>(std::floor(kAcceptShare * static_cast<double>(n)));
  bool accepted = false;
  Vec3 normal{};
  double offset = 0.0;
  for (int attempt = 0; attempt < kMaxFitAttempts && !accepted; ++attempt) {
    const Vec3 p1 = to_vec(points[pick(generator)]);
    const Vec3 p2 = to_vec(points[pick(generator)]);
    const Vec3 p3 = to_vec(points[pick(generator)]);
    Vec3 candidate = cross(p2 - p1, p3 - p2);
    const double len = length(candidate);
    // The three picks may repeat or lie on one line, which gives no normal. Such an attempt still
    // counts towards the limit.
    if (len < DBL_MIN) continue;
    candidate = {candidate.x / len, candidate.y / len, candidate.z / len};
    const double candidate_offset = -dot(candidate, p1);
    size_t close = 0;
    for (size_t i = 0; i < n; i += step) {
      if (std::fabs(dot(candidate, to_vec(points[i])) + candidate_offset) < kCloseDistance) ++close;
    }
    // The scored count is scaled back to the full set. With 1000 points, 500 are scored and 850
    // are needed, so at least 426 scored points must be close.
    if (close * step > needed) {
      accepted = true;
      normal = candidate;
      offset = candidate_offset;
    }
  }
  if (!accepted) return false;

  // Inliers, moved to where the vehicle was at the frame's time base.
  std::vector<Vec3> inliers;
  inliers.reserve(n);
  double correction = 0.0;
  for (const GalvoRoadPoint& p : points) {
    Vec3 v = to_vec(p);
    // The distance is tested on the uncorrected point, because the first plane was found in those
    // coordinates. The limit is wider than in the search, so the refinement can use more points.
    if (std::fabs(dot(normal, v) + offset) >= kInlierDistance) continue;
    // At 108 km/h a tick is 0.0003 m, so an offset of 50 ticks moves z by 0.015 m. Points with 100
    // ticks or more reuse the last correction, which makes the order of the points matter.
    if (p.time_offset_10us < kCompensatedTicks) correction = p.time_offset_10us * meters_per_tick;
    v.z += correction;
    inliers.push_back(v);
  }
  return least_squares_plane(inliers, plane);
}

GalvoMirrorCheck::GalvoMirrorCheck(FaultCheckClock clock) : clock_(clock != nullptr ? clock : monotonic_raw_ms) {
  points_.reserve(kReservedPoints);
}

bool GalvoMirrorCheck::set_external_reference(const double rotation_vector[3], const double delta_position[3]) {
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  for (int i = 0; i < 3; ++i) {
    reference_.values[i] = rotation_vector[i];
    reference_.values[3 + i] = delta_position[i];
  }
  ++reference_.count;
  ZLOG_INFO("Galvo ext reference, rotation vector (%lf, %lf, %lf), delta position (%lf, %lf, %lf), idx = %zu",
            rotation_vector[0], rotation_vector[1], rotation_vector[2], delta_position[0], delta_position[1],
            delta_position[2], static_cast<size_t>(reference_.count));
  // A count of zero means no reference, so a failed conversion also drops the one set before.
  if (!rotation_vector_to_matrix(rotation_vector, reference_.rotation)) {
    reference_.count = 0;
    ZLOG_WARN("Convert to rotation matrix failed!");
    return false;
  }
  const double* r = reference_.rotation;
  ZLOG_INFO("Galvo rotation matrix:(%lf, %lf, %lf),(%lf, %lf, %lf),(%lf, %lf, %lf)", r[0], r[1], r[2], r[3], r[4],
            r[5], r[6], r[7], r[8]);
  return true;
}

void GalvoMirrorCheck::clear_external_reference() {
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  reference_.count = 0;
}

bool GalvoMirrorCheck::has_external_reference() const {
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  return reference_.count != 0;
}

void GalvoMirrorCheck::set_speed(double speed_kmh) {
  // The time is taken before waiting for the mutex, so a wait cannot make the input look newer
  // than it is.
  const uint64_t now = clock_();
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  inputs_.speed = speed_kmh;
  inputs_.speed_time_ms = now;
}

void GalvoMirrorCheck::set_steering_angle(double angle) {
  const uint64_t now = clock_();
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  inputs_.steering_angle = angle;
  inputs_.steering_time_ms = now;
}

// Returns 1 when this packet opens a new frame and check_result has been filled for the previous
// one, otherwise 0 with check_result untouched. It may therefore be null only while no frame
// change occurs.
int GalvoMirrorCheck::check(const ZelvDataPacket* packet, GalvoCheckResult* check_result) {
  if (packet == nullptr || packet->type != kZelvItemTypeXyz || packet->scan_half() == 0) return 0;
  const uint64_t idx = packet->idx;

  Inputs inputs;
  Reference reference;
  {
    std::lock_guard<std::mutex> lock(inputs_mutex_);
    inputs = inputs_;
    reference = reference_;
  }

  if (idx == last_frame_) {
    if (collecting_) append_points(packet);
    return 0;
  }
  ZELV_CHECK(check_result, "Invalid check_result!");
  check_result->frame = last_frame_;
  const uint64_t previous_frame = last_frame_;
  last_frame_ = idx;

  if (reference.count == 0) {
    check_result->fault_status = kGalvoNotMeasured;
    check_result->code = kGalvoCodeNoReference;
    reset_window();
    collecting_ = false;
    points_.clear();
    return 1;
  }

  // The finished frame is judged by the inputs copied when it began, not by the current ones.
  check_result->speed = snapshot_.speed;
  check_result->speed_time_ms = snapshot_.speed_time_ms;
  check_result->steering_angle = snapshot_.steering_angle;
  check_result->steering_time_ms = snapshot_.steering_time_ms;
  const uint64_t now = clock_();
  // The snapshot ages while its frame is collected: an input 450 ms old at the start of a 100 ms
  // frame is 550 ms old here and is rejected.
  if (age_ms(now, snapshot_.speed_time_ms) >= kStaleInputMs || age_ms(now, snapshot_.steering_time_ms) >= kStaleInputMs) {
    check_result->fault_status = kGalvoNotMeasured;
    check_result->code = kGalvoCodeStaleInput;
    reset_window();
  } else if (idx - previous_frame > kMaxFrameGap) {  // unsigned: an index that went back counts as a gap too
    check_result->fault_status = kGalvoNotMeasured;
    check_result->code = kGalvoCodeFrameGap;
    reset_window();
  } else {
    for (int i = 0; i < 6; ++i) check_result->ext_ref[i] = reference.values[i];
    check_result->count = static_cast<uint32_t>(points_.size());
    const auto start = std::chrono::steady_clock::now();
    evaluate(check_result, reference.rotation);
    // With too few speed samples evaluate() sets the duration to zero itself, and that value is
    // kept.
    if (check_result->code != kGalvoCodeFewSpeedSamples) {
      check_result->us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
  }

  // The snapshot and points may be replaced only now, after the evaluation has used them. This
  // packet is the first of the new frame, so it is appended after the clear.
  snapshot_ = inputs;
  collecting_ = snapshot_.speed >= kMinCollectSpeed && age_ms(now, snapshot_.steering_time_ms) <= kFreshInputMs &&
                age_ms(now, snapshot_.speed_time_ms) <= kFreshInputMs &&
                snapshot_.steering_angle <= kMaxCollectSteering;  // signed: a large negative angle fails later
  points_.clear();
  if (collecting_) append_points(packet);
  return 1;
}

// Uses up a window slot with angle 0, which the window totals take as not measured. The speed
// still enters the speed sum.
void GalvoMirrorCheck::mark_unmeasured_frame(double speed) {
  const size_t k = frames_since_reset_ % kWindowFrames;
  angle_ring_[k] = 0.0;
  speed_ring_[k] = speed;
  ++frames_since_reset_;
}

// Runs the tests in order and stops at the first that fails. Depending on the test, a failure
// restarts the window, uses up a slot as unmeasured or leaves the window alone.
void GalvoMirrorCheck::evaluate(GalvoCheckResult* r, const double rotation[9]) {
  const double speed = r->speed;
  const size_t k = frames_since_reset_ % kWindowFrames;

  // Recorded before any test, so frames rejected below still contribute to the speed history.
  speed_changes_[speed_samples_ % kSpeedRing] = std::fabs(speed - previous_speed_);
  previous_speed_ = speed;
  ++speed_samples_;

  if (std::fabs(r->steering_angle) > kMaxCollectSteering) {
    r->fault_status = kGalvoNotMeasured;
    r->code = kGalvoCodeSteering;
    // An angle between 6 and 12 degrees costs one slot, a larger one the whole window.
    if (std::fabs(r->steering_angle) > kMaxSteeringNoReset) {
      reset_window();
    } else {
      mark_unmeasured_frame(speed);
    }
    return;
  }
  if (speed < kMinCollectSpeed) {
    r->fault_status = kGalvoNotMeasured;
    r->code = kGalvoCodeTooSlow;
    reset_window();
    return;
  }
  if (points_.size() < kMinFramePoints) {
    r->fault_status = kGalvoNotMeasured;
    r->code = kGalvoCodeTooFewPoints;
    mark_unmeasured_frame(speed);
    return;
  }
  // Too few speed changes are known to judge steadiness. This return takes no slot in the window.
  if (speed_samples_ < kMinSpeedSamples) {
    r->mean_angle = 0.0;
    r->angle_r2 = 0.0;
    r->us = 0;
    r->fault_status = kGalvoWindowFilling;
    r->code = kGalvoCodeFewSpeedSamples;
    return;
  }
  double change_sum = 0.0;
  for (double change : speed_changes_) change_sum += change;
  r->speed_acc = change_sum / kSpeedRing;
  if (r->speed_acc > kMaxSpeedChange) {
    r->fault_status = kGalvoNotMeasured;
    r->code = kGalvoCodeSpeedChanging;
    mark_unmeasured_frame(speed);
    return;
  }

  GalvoPlane plane;
  // Converts km/h to metres per 10 us tick: 90 km/h is 25 m/s, or 0.00025 m.
  const bool fitted = fit_road_plane(points_, speed / 3.6 / 100000.0, &plane);
  const Vec3 rotated{rotation[0] * plane.a + rotation[1] * plane.b + rotation[2] * plane.c,
                     rotation[3] * plane.a + rotation[4] * plane.b + rotation[5] * plane.c,
                     rotation[6] * plane.a + rotation[7] * plane.b + rotation[8] * plane.c};
  const double rotated_length = length(rotated);
  if (!fitted || rotated_length == 0.0) {
    r->fault_status = kGalvoNotMeasured;
    r->code = kGalvoCodeNoPlane;
    mark_unmeasured_frame(speed);
    return;
  }
  r->fit_plane[0] = plane.a;
  r->fit_plane[1] = plane.b;
  r->fit_plane[2] = plane.c;
  r->fit_plane[3] = plane.d;
  r->rot_vector[0] = rotated.x;
  r->rot_vector[1] = rotated.y;
  r->rot_vector[2] = rotated.z;
  double residuals = 0.0;
  for (const GalvoRoadPoint& p : points_) {
    const double e = plane.a * p.x + plane.b * p.y + plane.c * p.z + plane.d;
    residuals += e * e;
  }
  // Mean squared distance in square metres over all collected points, outliers included, at their
  // uncorrected positions.
  r->R2 = points_.empty() ? -1.0 : residuals / static_cast<double>(points_.size());
  // The sign of a plane normal is arbitrary, so the absolute value keeps the angle within 0 to 90
  // degrees. The minimum stops rounding from pushing acos out of its domain. A cosine of 0.9986
  // gives about 3.03 degrees.
  r->cos_angle = std::min(1.0, std::fabs(rotated.z) / rotated_length);
  r->dev_angle = std::acos(r->cos_angle) * 180.0 / M_PI;
  // Zero is refused because it marks an unmeasured slot in angle_ring_. The negated form also
  // rejects NaN.
  if (!(r->dev_angle <= kMaxDeviation && r->dev_angle > 0.0)) {
    r->fault_status = kGalvoNotMeasured;
    r->code = kGalvoCodeBadDeviation;
    mark_unmeasured_frame(speed);
    return;
  }

  // The code flags this frame alone, while fault_status below comes from the whole window.
  r->code = r->dev_angle > kFaultDeviation ? 1 : 0;
  angle_ring_[k] = r->dev_angle;
  speed_ring_[k] = speed;
  ++frames_since_reset_;
  // No verdict until the window has filled since the last reset; after that each new slot
  // overwrites the oldest.
  if (frames_since_reset_ < kWindowFrames) {
    r->mean_angle = 0.0;
    r->angle_r2 = 0.0;
    r->fault_status = kGalvoWindowFilling;
    return;
  }

  uint32_t fault_times = 0;
  uint32_t valid_times = 0;
  double angle_sum = 0.0;
  double speed_sum = 0.0;
  for (size_t i = 0; i < kWindowFrames; ++i) {
    if (angle_ring_[i] > kFaultDeviation) ++fault_times;
    if (angle_ring_[i] > 0.0) {
      ++valid_times;
      angle_sum += angle_ring_[i];
    }
    speed_sum += speed_ring_[i];
  }
  r->fault_times = static_cast<uint8_t>(fault_times);
  r->valid_times = static_cast<uint8_t>(valid_times);
  r->mean_angle = 0.0;
  r->angle_r2 = 0.0;
  if (valid_times < kMinValidFrames) {
    r->fault_status = kGalvoTooFewMeasured;
    return;
  }
  const double mean = angle_sum / valid_times;
  const double mean_speed = speed_sum / valid_times;  // all 25 speeds over the measured count
  // A normal verdict needs only 10 measured frames. A fault must also pass the speed limit and
  // have 20 measured frames, so that the variance rests on enough angles.
  if (mean <= kFaultDeviation) {
    r->mean_angle = mean;
    r->fault_status = kGalvoNormal;
    return;
  }
  if (mean_speed < kMinWindowSpeed) {
    r->mean_angle = mean;
    r->fault_status = kGalvoSlowWindow;
    return;
  }
  if (valid_times < kMinValidFramesForVariance) {
    r->fault_status = kGalvoTooFewMeasured;
    return;
  }
  double variance = 0.0;
  for (double angle : angle_ring_) {
    if (angle > 0.0) variance += (angle - mean) * (angle - mean);
  }
  variance /= valid_times;
  r->angle_r2 = variance;
  // Angles split evenly between 3.8 and 4.2 have variance 0.04 and count as a fault with mean 4.0.
  // Split between 3.7 and 4.3 they give 0.09, which is scattered but keeps the window; above 0.1
  // the window starts again.
  if (variance > kScatterReset) {
    r->fault_status = kGalvoScattered;
    reset_window();
  } else if (variance > kScatter) {
    r->fault_status = kGalvoScattered;
  } else {
    r->fault_status = mean <= kSevereDeviation ? kGalvoFault : kGalvoSevereFault;
    r->mean_angle = mean;
  }
}

// Adds the packet's near-road points until kMaxPoints is reached; further points of the frame are
// dropped.
void GalvoMirrorCheck::append_points(const ZelvDataPacket* packet) {
  if (points_.size() >= kMaxPoints) return;
  const uint32_t n = packet->item_number;
  if (n < kMinPacketItems) return;
  auto scan_line = [packet](uint32_t i) { return static_cast<uint32_t>(packet->item<ZelvXyzPoint>(i)->scan_line); };
  if (scan_line(n / 3) >= kRoadScanLines && scan_line(n / 2) >= kRoadScanLines &&
      scan_line(2 * n / 3) >= kRoadScanLines) {
    return;  // the sampled items all lie above the road
  }
  for (uint32_t i = 0; i < n && points_.size() < kMaxPoints; ++i) {
    const ZelvXyzPoint* point = packet->item<ZelvXyzPoint>(i);
    const double y = point->y;
    // Keeps a strip one metre wide around y = 0; a NaN fails the test as well.
    if (!(y > -kRoadHalfWidth && y < kRoadHalfWidth)) continue;
    const uint32_t line = static_cast<uint32_t>(point->scan_line);
    const double z = point->z;
    const bool road = line <= 1 || (line <= kMaxRoadScanLine && z > kRoadNear && z < kRoadFar &&
                                    (point->block_tag & 1u) == 0);
    if (!road) continue;
    points_.push_back({point->x, y, z, point->time_offset_10us});
  }
}

}  // namespace zelvar
