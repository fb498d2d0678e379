#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines_capture.h"
#include "zelv_sdk_common/galvo_mirror_check.h"
#include "zelv_sdk_common/max_distance_check.h"
#include "zelv_test_packets/packet_builder.h"

namespace zelvar {
namespace {

using test_packets::as_data;
using test_packets::Bytes;
using test_packets::HeaderSpec;
using test_packets::XyzSpec;

// The checks' clock, moved by the tests.
uint64_t g_now_ms = 100000;
uint64_t fake_clock() { return g_now_ms; }

constexpr double kDegree = M_PI / 180.0;

// Road points ahead of the sensor on the plane x = -1.8 - tan(tilt) * z (x is the vertical axis), in a type-4
// packet of frame `idx` with the scan_half bit set.
Bytes road_packet(uint64_t idx, double tilt_degrees, uint32_t points = 60, uint32_t first = 0) {
  std::vector<XyzSpec> specs;
  for (uint32_t i = 0; i < points; ++i) {
    const uint32_t k = first + i;
    XyzSpec p;
    p.z = static_cast<float>(3.5 + (k % 20) * 1.0);
    p.y = static_cast<float>(-0.45 + (k % 7) * 0.15);
    p.x = static_cast<float>(-1.8 - std::tan(tilt_degrees * kDegree) * p.z);
    p.distance = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    p.scan_line = static_cast<uint16_t>(2 + k % 12);
    specs.push_back(p);
  }
  HeaderSpec header;
  header.idx = idx;
  header.scan_half = true;
  return test_packets::make_xyz_packet(4, specs, header);
}

// Reference that turns the sensor's vertical axis (x) onto the reference axis (z): -90 degrees about y.
void set_vertical_reference(GalvoMirrorCheck* check) {
  const double rotation[3] = {0.0, -M_PI / 2, 0.0};
  const double delta[3] = {0.1, 0.2, 0.3};
  ASSERT_TRUE(check->set_external_reference(rotation, delta));
}

class GalvoCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 100000;
    set_vertical_reference(&check_);
  }

  // One frame of two packets after setting the vehicle inputs: the result handed out by its first packet.
  GalvoCheckResult frame(uint64_t idx, double speed, double steering = 0.0, double tilt = 4.0) {
    g_now_ms += 100;
    check_.set_speed(speed);
    check_.set_steering_angle(steering);
    GalvoCheckResult result{};
    const Bytes first = road_packet(idx, tilt, 60, 0);
    const Bytes second = road_packet(idx, tilt, 60, 60);
    EXPECT_EQ(check_.check(as_data(first), &result), 1) << "frame " << idx;
    GalvoCheckResult unused{};
    EXPECT_EQ(check_.check(as_data(second), &unused), 0);
    return result;
  }

  // Frames idx_from.. at a steady speed until the window decides; the results in order.
  std::vector<GalvoCheckResult> steady_drive(double speed, int frames, uint64_t first_idx = 1) {
    std::vector<GalvoCheckResult> results;
    for (int i = 0; i < frames; ++i) results.push_back(frame(first_idx + i, speed));
    return results;
  }

  GalvoMirrorCheck check_{fake_clock};
};

TEST_F(GalvoCheckTest, SteadyTiltedRoadAt70IsAFaultAfterAFullWindow) {
  // Frame 1 answers for frame 0 (no inputs yet: stale), frames 2..6 warm the speed ring up (code 10), then 25
  // measured frames.
  const std::vector<GalvoCheckResult> results = steady_drive(70.0, 1 + 5 + 25);
  EXPECT_EQ(results[0].fault_status, kGalvoNotMeasured);
  EXPECT_EQ(results[0].code, kGalvoCodeStaleInput);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(results[i].fault_status, kGalvoWindowFilling) << i;
    EXPECT_EQ(results[i].code, kGalvoCodeFewSpeedSamples) << i;
  }
  for (int i = 6; i < 6 + 24; ++i) {
    SCOPED_TRACE(i);
    const GalvoCheckResult& r = results[i];
    EXPECT_EQ(r.fault_status, kGalvoWindowFilling);
    EXPECT_EQ(r.code, 1);
    EXPECT_NEAR(r.dev_angle, 4.0, 1e-3);
    EXPECT_EQ(r.count, 120u);
    EXPECT_EQ(r.frame, static_cast<uint64_t>(i));
    EXPECT_EQ(r.speed, 70.0);
  }
  const GalvoCheckResult& last = results.back();
  EXPECT_EQ(last.fault_status, kGalvoFault);
  EXPECT_NEAR(last.mean_angle, 4.0, 1e-3);
  EXPECT_EQ(last.fault_times, 25);
  EXPECT_EQ(last.valid_times, 25);
  EXPECT_LT(last.angle_r2, 1e-6);
  EXPECT_NEAR(last.cos_angle, std::cos(4.0 * kDegree), 1e-6);
  EXPECT_LT(last.R2, 1e-9);
  EXPECT_EQ(last.ext_ref[1], -M_PI / 2);
  EXPECT_EQ(last.ext_ref[5], 0.3);
  // The plane normal, turned by the reference, lies 4 degrees off the reference axis.
  EXPECT_NEAR(std::fabs(last.rot_vector[2]), std::cos(4.0 * kDegree), 1e-6);
}

TEST_F(GalvoCheckTest, SteadyTiltedRoadAt50IsTooSlowToDecide) {
  const std::vector<GalvoCheckResult> results = steady_drive(50.0, 1 + 5 + 25);
  for (size_t i = 6; i + 1 < results.size(); ++i) EXPECT_EQ(results[i].fault_status, kGalvoWindowFilling) << i;
  EXPECT_EQ(results.back().fault_status, kGalvoSlowWindow);
  EXPECT_NEAR(results.back().mean_angle, 4.0, 1e-3);
}

TEST_F(GalvoCheckTest, LevelRoadIsNormalAndSteepRoadIsSevere) {
  const struct {
    double tilt;
    uint8_t status;
    uint8_t code;
  } cases[] = {{2.0, kGalvoNormal, 0}, {6.0, kGalvoSevereFault, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tilt);
    GalvoMirrorCheck check(fake_clock);
    set_vertical_reference(&check);
    GalvoCheckResult result{};
    for (uint64_t idx = 1; idx <= 31; ++idx) {
      g_now_ms += 100;
      check.set_speed(80.0);
      check.set_steering_angle(0.0);
      result = GalvoCheckResult{};
      const Bytes first = road_packet(idx, c.tilt, 60, 0);
      const Bytes second = road_packet(idx, c.tilt, 60, 60);
      ASSERT_EQ(check.check(as_data(first), &result), 1);
      GalvoCheckResult unused{};
      check.check(as_data(second), &unused);
    }
    EXPECT_EQ(result.fault_status, c.status);
    EXPECT_EQ(result.code, c.code);
    EXPECT_NEAR(result.mean_angle, c.tilt, 1e-3);
  }
}

TEST_F(GalvoCheckTest, UnmeasuredFrames) {
  // Warm up: 1 stale + 5 code-10 frames + 3 measured frames.
  steady_drive(70.0, 9);
  ASSERT_EQ(check_.frames_since_reset(), 3u);

  // Speed 29.9: that frame collects nothing and its result has code 2 and resets the window.
  frame(10, 29.9);
  EXPECT_TRUE(check_.collected_points().empty());
  GalvoCheckResult slow = frame(11, 70.0);
  EXPECT_EQ(slow.fault_status, kGalvoNotMeasured);
  EXPECT_EQ(slow.code, kGalvoCodeTooSlow);
  EXPECT_EQ(check_.frames_since_reset(), 0u);

  // Steering 7: code 12, the frame counts as unmeasured; 13 resets the window.
  frame(12, 70.0);
  frame(13, 70.0, 7.0);
  const uint64_t before = check_.frames_since_reset();
  GalvoCheckResult steer7 = frame(14, 70.0);
  EXPECT_EQ(steer7.code, kGalvoCodeSteering);
  EXPECT_EQ(check_.frames_since_reset(), before + 1);
  frame(15, 70.0, 13.0);
  GalvoCheckResult steer13 = frame(16, 70.0);
  EXPECT_EQ(steer13.code, kGalvoCodeSteering);
  EXPECT_EQ(check_.frames_since_reset(), 0u);
  // A large negative angle still collects, and is refused at evaluation.
  frame(17, 70.0, -20.0);
  EXPECT_FALSE(check_.collected_points().empty());
  GalvoCheckResult negative = frame(18, 70.0);
  EXPECT_EQ(negative.code, kGalvoCodeSteering);

  // Frame gaps: 5 is fine, 6 resets.
  frame(19, 70.0);
  GalvoCheckResult gap5 = frame(24, 70.0);
  EXPECT_NE(gap5.code, kGalvoCodeFrameGap);
  GalvoCheckResult gap6 = frame(30, 70.0);
  EXPECT_EQ(gap6.code, kGalvoCodeFrameGap);
  EXPECT_EQ(gap6.fault_status, kGalvoNotMeasured);
  EXPECT_EQ(check_.frames_since_reset(), 0u);
  // An index that goes back counts as a gap too.
  GalvoCheckResult back = frame(29, 70.0);
  EXPECT_EQ(back.code, kGalvoCodeFrameGap);

  // Inputs older than 500 ms at the frame change.
  frame(30, 70.0);
  g_now_ms += 600;
  GalvoCheckResult stale{};
  const Bytes packet = road_packet(31, 4.0);
  ASSERT_EQ(check_.check(as_data(packet), &stale), 1);
  EXPECT_EQ(stale.code, kGalvoCodeStaleInput);
  EXPECT_TRUE(check_.collected_points().empty()) << "stale inputs collect nothing";

  // Fewer than 100 points in a frame.
  frame(32, 70.0);
  g_now_ms += 100;
  check_.set_speed(70.0);
  check_.set_steering_angle(0.0);
  GalvoCheckResult few{};
  const Bytes small = road_packet(33, 4.0, 50);
  ASSERT_EQ(check_.check(as_data(small), &few), 1);
  GalvoCheckResult after_few = frame(34, 70.0);
  EXPECT_EQ(after_few.code, kGalvoCodeTooFewPoints);
}

TEST_F(GalvoCheckTest, SpeedChangesAreNotMeasured) {
  steady_drive(70.0, 8);
  GalvoCheckResult result{};
  for (uint64_t idx = 9; idx < 12; ++idx) result = frame(idx, 70.0 + (idx - 8) * 3.0);
  EXPECT_EQ(result.code, kGalvoCodeSpeedChanging);
  EXPECT_GT(result.speed_acc, 0.8);
}

TEST_F(GalvoCheckTest, PacketSelection) {
  g_now_ms += 100;
  check_.set_speed(70.0);
  check_.set_steering_angle(0.0);
  GalvoCheckResult result{};
  // Without the scan_half bit, or of another type, a packet is not looked at.
  Bytes no_half = road_packet(1, 4.0);
  as_data(no_half)->set_scan_half(false);
  EXPECT_EQ(check_.check(as_data(no_half), &result), 0);
  const Bytes en = test_packets::make_xyz_packet(6, {XyzSpec{}}, [] {
    HeaderSpec h;
    h.idx = 1;
    h.scan_half = true;
    return h;
  }());
  EXPECT_EQ(check_.check(as_data(en), &result), 0);

  const Bytes start = road_packet(1, 4.0, 20);
  ASSERT_EQ(check_.check(as_data(start), &result), 1);
  EXPECT_EQ(check_.collected_points().size(), 20u);
  // Fewer than 11 items: skipped.
  const Bytes tiny = road_packet(1, 4.0, 10);
  check_.check(as_data(tiny), &result);
  EXPECT_EQ(check_.collected_points().size(), 20u);
  // Items n/3, n/2, 2n/3 all at scan line 15 or above: skipped.
  Bytes high = road_packet(1, 4.0, 30);
  for (uint32_t i : {10u, 15u, 20u}) as_data(high)->item<ZelvXyzPoint>(i)->scan_line = 15;
  check_.check(as_data(high), &result);
  EXPECT_EQ(check_.collected_points().size(), 20u);
  // Off the road strip, beyond 25 m, or a tagged block: not taken; scan lines 0 and 1 are taken at any distance.
  Bytes mixed = road_packet(1, 4.0, 12);
  as_data(mixed)->item<ZelvXyzPoint>(0)->y = 0.6f;
  as_data(mixed)->item<ZelvXyzPoint>(1)->z = 30.0f;
  as_data(mixed)->item<ZelvXyzPoint>(2)->block_tag = 1;
  as_data(mixed)->item<ZelvXyzPoint>(3)->scan_line = 20;
  as_data(mixed)->item<ZelvXyzPoint>(4)->z = 40.0f;
  as_data(mixed)->item<ZelvXyzPoint>(4)->scan_line = 1;
  check_.check(as_data(mixed), &result);
  EXPECT_EQ(check_.collected_points().size(), 20u + 12u - 4u);
  // Collection stops at 2001 points.
  for (uint32_t i = 0; i < 40; ++i) {
    const Bytes more = road_packet(1, 4.0, 60);
    check_.check(as_data(more), &result);
  }
  EXPECT_EQ(check_.collected_points().size(), GalvoMirrorCheck::kMaxPoints);
}

TEST(GalvoCheck, NoReferenceGivesCode3OncePerFrame) {
  g_now_ms = 5000;
  GalvoMirrorCheck check(fake_clock);
  EXPECT_FALSE(check.has_external_reference());
  check.set_speed(70.0);
  check.set_steering_angle(0.0);
  GalvoCheckResult result{};
  const Bytes first = road_packet(3, 4.0);
  ASSERT_EQ(check.check(as_data(first), &result), 1);
  EXPECT_EQ(result.fault_status, kGalvoNotMeasured);
  EXPECT_EQ(result.code, kGalvoCodeNoReference);
  EXPECT_EQ(check.check(as_data(first), &result), 0);
}

TEST(GalvoCheck, ExternalReference) {
  GalvoMirrorCheck check(fake_clock);
  test_support::LogLines log;
  const double zero[3] = {0, 0, 1e-9};
  const double delta[3] = {1, 2, 3};
  EXPECT_FALSE(check.set_external_reference(zero, delta));
  EXPECT_FALSE(check.has_external_reference());
  EXPECT_TRUE(log.has(kLogWarn, "Convert to rotation matrix failed!"));

  const double quarter[3] = {0, 0, M_PI / 2};
  EXPECT_TRUE(check.set_external_reference(quarter, delta));
  EXPECT_TRUE(check.has_external_reference());
  EXPECT_TRUE(log.has(kLogInfo,
                      "Galvo ext reference, rotation vector (0.000000, 0.000000, 1.570796), delta position "
                      "(1.000000, 2.000000, 3.000000), idx = 1"))
      << log.dump();
  check.clear_external_reference();
  EXPECT_FALSE(check.has_external_reference());

  // Rodrigues: a quarter turn about z maps x onto y.
  double m[9];
  ASSERT_TRUE(rotation_vector_to_matrix(quarter, m));
  EXPECT_NEAR(m[0], 0.0, 1e-12);
  EXPECT_NEAR(m[3], 1.0, 1e-12);
  EXPECT_NEAR(m[1], -1.0, 1e-12);
  EXPECT_NEAR(m[8], 1.0, 1e-12);
  const double axis[3] = {1.0 / std::sqrt(3.0), 1.0 / std::sqrt(3.0), 1.0 / std::sqrt(3.0)};
  const double third[3] = {axis[0] * 2 * M_PI / 3, axis[1] * 2 * M_PI / 3, axis[2] * 2 * M_PI / 3};
  ASSERT_TRUE(rotation_vector_to_matrix(third, m));  // 120 degrees about (1,1,1) cycles x -> y -> z
  EXPECT_NEAR(m[3], 1.0, 1e-12);
  EXPECT_NEAR(m[7], 1.0, 1e-12);
  EXPECT_NEAR(m[2], 1.0, 1e-12);
}

TEST(GalvoPlaneFit, MotionCompensationMovesPointsToTheFrameStart) {
  // Points on x - 0.05 z + 2 = 0, recorded while the vehicle moved forward: z_recorded = z_true - t * factor.
  const double factor = 70.0 / 3.6 / 100000.0;
  std::vector<GalvoRoadPoint> points;
  for (int i = 0; i < 300; ++i) {
    const double z = 4.0 + (i % 30) * 0.7;
    const double y = -0.4 + (i % 9) * 0.1;
    const uint16_t t = static_cast<uint16_t>((i * 7) % 100);
    points.push_back({0.05 * z - 2.0, y, z - t * factor, t});
  }
  GalvoPlane plane;
  ASSERT_TRUE(fit_road_plane(points, factor, &plane));
  const double scale = 1.0 / std::sqrt(1.0 + 0.05 * 0.05);
  EXPECT_NEAR(std::fabs(plane.a), scale, 1e-9);
  EXPECT_NEAR(plane.b, 0.0, 1e-9);
  EXPECT_NEAR(plane.c / plane.a, -0.05, 1e-9);
  EXPECT_NEAR(plane.d / plane.a, 2.0, 1e-9);

  // Without compensation the same points lie off that plane.
  GalvoPlane uncompensated;
  ASSERT_TRUE(fit_road_plane(points, 0.0, &uncompensated));
  EXPECT_GT(std::fabs(uncompensated.d / uncompensated.a - 2.0), 1e-6);

  // Too few points, or points on a line: no plane.
  EXPECT_FALSE(fit_road_plane({points[0], points[1]}, factor, &plane));
  std::vector<GalvoRoadPoint> line;
  for (int i = 0; i < 50; ++i) line.push_back({0.0, 0.0, 3.0 + i, 0});
  EXPECT_FALSE(fit_road_plane(line, factor, &plane));
  // Scattered points: no plane holds 85 % of them.
  std::vector<GalvoRoadPoint> cloud;
  for (int i = 0; i < 200; ++i) cloud.push_back({std::sin(i * 1.7) * 3, std::cos(i * 2.3), 3.0 + (i * 37 % 200) * 0.1, 0});
  EXPECT_FALSE(fit_road_plane(cloud, factor, &plane));
}

// ---- maximum distance ----

class MaxDistanceTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now_ms = 100000; }

  static std::string message(uint64_t frame, double reflectance, unsigned window = 10, unsigned valid = 1) {
    char text[256];
    snprintf(text, sizeof(text), "%u,5,1.0,0.5,30,40,%llu,%u,%f", window, static_cast<unsigned long long>(frame),
             valid, reflectance);
    return text;
  }

  // One window of messages for frames first.. at `speed`; the last call's return and the result.
  int window(uint64_t first, double speed, double reflectance, MaxDistanceResult* result, unsigned size = 10) {
    int ret = 0;
    for (unsigned i = 0; i < size; ++i) {
      g_now_ms += 100;
      check_.set_speed(speed);
      *result = MaxDistanceResult{};
      ret = check_.process_message(message(first + i, reflectance, size).c_str(), result);
      if (i + 1 < size) {
        EXPECT_EQ(ret, 0) << "message " << i;
      }
    }
    return ret;
  }

  // A frame of type-4 points: `inside` within the 15 m corridor and `outside` beside it, all 50 m ahead.
  void feed_frame(uint64_t idx, uint32_t inside, uint32_t outside) {
    std::vector<XyzSpec> points;
    for (uint32_t i = 0; i < inside + outside; ++i) {
      XyzSpec p;
      p.z = 50.0f;
      p.y = i < inside ? 0.0f : 20.0f;
      points.push_back(p);
    }
    HeaderSpec header;
    header.idx = idx;
    const Bytes packet = test_packets::make_xyz_packet(4, points, header);
    ASSERT_EQ(check_.feed(as_data(packet)), 0);
  }

  MaxDistanceCheck check_{fake_clock};
};

TEST_F(MaxDistanceTest, WindowOfGoodReflectanceIsNormal) {
  MaxDistanceResult result{};
  ASSERT_EQ(window(7, 50.0, 2.0, &result), 1);
  EXPECT_EQ(result.count, 10u);
  EXPECT_EQ(result.latest_frame, 16u);
  EXPECT_DOUBLE_EQ(result.mean_speed, 50.0);
  EXPECT_DOUBLE_EQ(result.mean_refl, 2.0);
  EXPECT_EQ(result.v_count, 10u);
  EXPECT_DOUBLE_EQ(result.total_speed, 500.0);
  EXPECT_DOUBLE_EQ(result.total_refl, 20.0);
  EXPECT_EQ(result.th_count, 5u);
  EXPECT_EQ(result.th_normal_refl, 1.0);
  EXPECT_EQ(result.th_fault_refl, 0.5);
  EXPECT_EQ(result.th_min_speed, 30.0);
  EXPECT_EQ(result.th_check_speed, 40.0);
  EXPECT_EQ(result.status, kMaxDistanceNormal);
}

TEST_F(MaxDistanceTest, StatusOfACompleteWindow) {
  const struct {
    const char* name;
    double speed;
    double reflectance;
    unsigned valid;
    bool straight;
    uint32_t status;
  } cases[] = {
      {"slow", 15.0, 2.0, 1, false, kMaxDistanceSlow},
      {"few valid samples", 50.0, 0.3, 0, false, kMaxDistanceFewSamples},
      {"below the minimum speed", 25.0, 0.3, 1, false, kMaxDistanceBelowMinSpeed},
      {"reach dropped", 50.0, 0.3, 1, false, kMaxDistanceFault},
      {"inconclusive", 50.0, 0.7, 1, false, kMaxDistanceInconclusive},
      {"straight road", 50.0, 0.3, 1, true, kMaxDistanceStraightRoad},
  };
  uint64_t frame = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_.set_speed(c.speed);
    if (c.straight) {
      feed_frame(frame, 1001, 10);
      feed_frame(frame + 1, 5, 0);  // the frame change decides the previous frame's flag
      ASSERT_TRUE(check_.straight_road());
    } else {
      feed_frame(frame, 500, 500);
      feed_frame(frame + 1, 5, 0);
      ASSERT_FALSE(check_.straight_road());
    }
    MaxDistanceResult result{};
    int ret = 0;
    for (unsigned i = 0; i < 10; ++i) {
      g_now_ms += 100;
      check_.set_speed(c.speed);
      ret = check_.process_message(message(frame + i, c.reflectance, 10, c.valid).c_str(), &result);
    }
    ASSERT_EQ(ret, 1);
    EXPECT_EQ(result.status, c.status);
    frame += 100;
  }
}

TEST_F(MaxDistanceTest, RejectedMessagesResetTheWindow) {
  MaxDistanceResult result{};
  for (uint64_t frame = 1; frame <= 5; ++frame) {
    check_.set_speed(50.0);
    ASSERT_EQ(check_.process_message(message(frame, 2.0).c_str(), &result), 0);
  }
  // The same frame number again: rejected, the window starts over.
  EXPECT_EQ(check_.process_message(message(5, 2.0).c_str(), &result), -1);
  EXPECT_EQ(window(6, 50.0, 2.0, &result), 1) << "a full new window of 10 is needed";

  const char* bad[] = {
      "10,5,1.0,0.5,30,40,100",             // too few fields
      "0,5,1.0,0.5,30,40,100,1,2.0",        // no window
      "10,0,1.0,0.5,30,40,100,1,2.0",       // no count threshold
      "10,5,0,0.5,30,40,100,1,2.0",         // threshold below 1e-8
      "10,5,1.0,0.5,30,0.000000001,100,1,2.0",
      "garbage",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check_.process_message(text, &result), -1);
  }

  // Speed older than a second ends the window with the internal status 3.
  g_now_ms += 1001;
  EXPECT_EQ(check_.process_message(message(1000, 2.0).c_str(), &result), -1);
  EXPECT_EQ(result.status, kMaxDistanceStaleSpeed);
}

TEST_F(MaxDistanceTest, FeedNeedsAFreshPositiveSpeedAndType4) {
  const Bytes packet = test_packets::make_xyz_packet(4, {XyzSpec{}});
  EXPECT_EQ(check_.feed(as_data(packet)), -1) << "no speed yet";
  check_.set_speed(0.0);
  EXPECT_EQ(check_.feed(as_data(packet)), -1);
  check_.set_speed(40.0);
  EXPECT_EQ(check_.feed(as_data(packet)), 0);
  g_now_ms += 1001;
  EXPECT_EQ(check_.feed(as_data(packet)), -1);
  check_.set_speed(40.0);
  const Bytes en = test_packets::make_xyz_packet(6, {XyzSpec{}});
  EXPECT_EQ(check_.feed(as_data(en)), -1);
}

TEST_F(MaxDistanceTest, StraightRoadNeedsEnoughPointsInTheCorridor) {
  check_.set_speed(50.0);
  const struct {
    uint32_t inside, outside;
    bool straight;
  } cases[] = {{1001, 0, true}, {1000, 0, false}, {1001, 21, false}, {2000, 30, true}};
  uint64_t idx = 10;
  for (const auto& c : cases) {
    feed_frame(idx, c.inside, c.outside);
    feed_frame(idx + 1, 1, 0);
    EXPECT_EQ(check_.straight_road(), c.straight) << c.inside << "/" << c.outside;
    idx += 2;
  }
}

// The client's setters reset the windows on the application's thread while the delivery thread checks: both
// checkers take a reset from another thread (ThreadSanitizer reports a data race otherwise).
TEST(FaultCheckThreads, WindowsResetFromTheSettersThreadWhileTheDeliveryThreadChecks) {
  GalvoMirrorCheck galvo;  // real clock: the setters' thread cannot share the tests' clock variable
  MaxDistanceCheck max_distance;
  set_vertical_reference(&galvo);
  constexpr int kRounds = 300;
  std::atomic<bool> checking{true};
  std::thread setters([&] {
    for (int i = 0; checking.load() && i < 100000; ++i) {
      galvo.set_speed(70.0);
      galvo.set_steering_angle(0.0);
      max_distance.set_speed(50.0);
      galvo.reset_window();
      max_distance.reset_window();
      std::this_thread::yield();
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    GalvoCheckResult result{};
    const Bytes packet = road_packet(static_cast<uint64_t>(round), 4.0);
    galvo.check(as_data(packet), &result);
    MaxDistanceResult distance{};
    char text[128];
    snprintf(text, sizeof(text), "10,5,1.0,0.5,30,40,%d,1,2.0", round);
    max_distance.process_message(text, &distance);
  }
  checking = false;
  setters.join();
  EXPECT_LT(galvo.frames_since_reset(), static_cast<uint64_t>(kRounds));
}

TEST_F(MaxDistanceTest, ResetFromAnotherThreadStartsANewWindowAtTheNextMessage) {
  MaxDistanceResult result{};
  for (uint64_t frame = 1; frame <= 5; ++frame) {
    check_.set_speed(50.0);
    ASSERT_EQ(check_.process_message(message(frame, 2.0).c_str(), &result), 0);
  }
  std::thread setter([this] { check_.reset_window(); });
  setter.join();
  // The five samples are gone: the next window needs ten messages again; frame numbers still only grow.
  EXPECT_EQ(window(6, 50.0, 2.0, &result), 1);
  EXPECT_EQ(result.count, 10u);
  EXPECT_DOUBLE_EQ(result.total_speed, 500.0);
}

TEST(MaxDistanceDeathTest, NullMessageIsFatal) {
  MaxDistanceCheck check(fake_clock);
  MaxDistanceResult result{};
  EXPECT_DEATH(check.process_message(nullptr, &result), "NULL pointer");
}

}  // namespace
}  // namespace zelvar
