// One end-to-end run of a Korva server: korva_lidar_sim answers KTC (serving a correction) on an ephemeral port,
// the server starts on a configuration naming it, with udp_port 0; warm-up scans go to the port it bound until
// a sample reaches the subscriber here (samples are volatile: the reader must be matched before the scan under
// test), then the scan under test; the server is stopped cleanly and the samples of that scan are returned.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "calder_process.h"
#include "korva_ktc_testing/ktc_emulator.h"
#include "korva_test_packets/scan_builder.h"
#include "test_support/child_process.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva_server_test {

namespace tp = korva::lidar::test_packets;

struct ScanRun {
  std::string program;                     // calder_right or calder_left
  std::vector<std::string> scan;           // `korva_lidar_sim scan` options of the scan under test, no --port
  std::vector<std::string> warm_up;        // the same for the warm-up scans, whose frames differ in size
  tp::Bytes ktc_correction;                // served over KTC
  std::vector<std::string> ktc_scenarios;  // the emulator's answers (default good)
  tp::Bytes file_correction;               // the server's correction_file_path
  // Tells the samples of the scan under test from the warm-up's.
  std::function<bool(const LidarPointCloudNew&)> under_test;
  std::size_t expected_samples = 0;
  std::string config_extra;  // more keys of the server's configuration, each after a comma
};

struct RunResult {
  std::vector<LidarPointCloudNew> samples;  // of the scan under test, in arrival order
  std::string server_output;
};

inline constexpr int kWarmUpRounds = 60;
// How long the samples of the scan under test may take after it was sent (a bound against a hang).
inline constexpr std::chrono::seconds kSamplesGuard{60};

template <typename Proxy>
RunResult PublishScan(const ScanRun& run) {
  RunResult result;
  test_support::ScratchDir scratch("calder_e2e");
  const std::string served =
      scratch.Write("ktc_correction.dat", std::string(run.ktc_correction.begin(), run.ktc_correction.end()));
  const std::string file =
      scratch.Write("file_correction.dat", std::string(run.file_correction.begin(), run.file_correction.end()));
  std::vector<std::string> ktc_args = {"--payload", served};
  for (const std::string& scenario : run.ktc_scenarios) {
    ktc_args.push_back("--scenario");
    ktc_args.push_back(scenario);
  }
  korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, ktc_args);
  EXPECT_NE(ktc.port(), 0) << ktc.Output();
  if (ktc.port() == 0) return result;

  test_support::PointCloudSubscriber<Proxy> subscriber;
  CalderProcess calder(run.program, scratch, CalderConfig("127.0.0.1", ktc.port(), file, run.config_extra));
  const std::uint16_t port = calder.BoundUdpPort();
  EXPECT_NE(port, 0) << calder.child().Output();
  if (port == 0) return result;
  const auto scan_command = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = {KORVA_LIDAR_SIM, "scan", "--port", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  };

  bool matched = false;
  for (int round = 0; round < kWarmUpRounds && !matched; ++round) {
    test_support::ChildProcess warm_up(scan_command(run.warm_up), {}, test_support::ErrorStream::kWithOutput);
    EXPECT_EQ(warm_up.Wait(), 0) << warm_up.Output();
    matched = subscriber.WaitForSamples(1, std::chrono::seconds(1));
  }
  EXPECT_TRUE(matched) << calder.child().Output();
  if (!matched) return result;

  const auto under_test = [&] {
    std::vector<LidarPointCloudNew> samples;
    for (auto& sample : subscriber.Samples()) {
      if (run.under_test(sample)) samples.push_back(std::move(sample));
    }
    return samples;
  };
  test_support::ChildProcess sim(scan_command(run.scan), {}, test_support::ErrorStream::kWithOutput);
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();
  EXPECT_TRUE(
      test_support::WaitUntil([&] { return under_test().size() >= run.expected_samples; }, kSamplesGuard))
      << calder.child().Output();
  // A clean stop: every sample sent has been acknowledged before the service goes.
  EXPECT_EQ(calder.child().Terminate(), 0) << calder.child().Output();
  result.server_output = calder.child().Output();
  result.samples = under_test();
  return result;
}

// The frames of a scan, datagram by datagram, as its frame starts divide it (pointing into `scan`).
inline std::vector<std::vector<const tp::ScanPacket*>> Frames(const std::vector<tp::ScanPacket>& scan) {
  std::vector<std::vector<const tp::ScanPacket*>> frames(1);
  for (const tp::ScanPacket& packet : scan) {
    if (packet.starts_frame) frames.emplace_back();
    frames.back().push_back(&packet);
  }
  return frames;
}

inline std::size_t PointCount(const std::vector<const tp::ScanPacket*>& frame) {
  std::size_t n = 0;
  for (const tp::ScanPacket* packet : frame) n += packet->points.size();
  return n;
}

// The direction (degrees) a point of the scan takes under the correction.
struct Direction {
  double azimuth;
  double elevation;
};

// A sample holds the frame's points from the third on, each at `direction(point)` within `tolerance(distance)`
// metres, with the point's ring, intensity and reserved 0.
template <typename DirectionOf, typename Tolerance>
void ExpectFramePoints(const LidarPointCloudNew& sample, const std::vector<const tp::ScanPacket*>& frame,
                       DirectionOf direction, Tolerance tolerance) {
  std::vector<tp::ExpectedPoint> points;
  for (const tp::ScanPacket* packet : frame) points.insert(points.end(), packet->points.begin(), packet->points.end());
  ASSERT_EQ(sample.points.size(), points.size() - 2);
  EXPECT_EQ(sample.header.frame_id, "");
  for (std::size_t k = 0; k < sample.points.size(); ++k) {
    const tp::ExpectedPoint& e = points[k + 2];
    const LidarPoint& p = sample.points[k];
    const Direction d = direction(e);
    const double a = d.azimuth * M_PI / 180.0;
    const double el = d.elevation * M_PI / 180.0;
    const double bound = tolerance(e.distance);
    ASSERT_NEAR(p.x, e.distance * std::cos(el) * std::sin(a), bound) << "point " << k;
    ASSERT_NEAR(p.y, e.distance * std::cos(el) * std::cos(a), bound) << "point " << k;
    ASSERT_NEAR(p.z, e.distance * std::sin(el), bound) << "point " << k;
    ASSERT_EQ(p.intensity, static_cast<std::uint16_t>(e.intensity));
    ASSERT_EQ(p.ring, e.ring & 0xFF);
    ASSERT_EQ(p.reserved, 0);
  }
}

inline double Millimetre(double) { return 1e-3; }

}  // namespace korva_server_test
