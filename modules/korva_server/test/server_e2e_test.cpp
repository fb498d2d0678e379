// The real servers over the real library, each in its own process on the test's own DDS domain: korva_lidar_sim
// answers KTC on an ephemeral port and streams 4.3 scans over loopback UDP to the server's bound port; a subscriber
// here gets one sample per frame, holding the frame's points from the third on, computed with the correction the
// server loaded (over KTC, or from its file when KTC refuses or stays silent).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "calder_process.h"
#include "cloud_subscriber.h"
#include "isolation.h"
#include "korva_ktc_testing/ktc_emulator.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/scan_builder.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"
#include "vexa/ap/korvaleftlidarservice/korvaleftlidarservice_proxy.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_proxy.h"

namespace korva_server_test {
namespace {

[[maybe_unused]] const bool kIsolated = [] {
  ara_com_test::IsolateMiddleware();
  return true;
}();

namespace tp = korva::lidar::test_packets;
using RightProxy = vexa::ap::korvarightlidarservice::proxy::KorvaRightLiDARServiceProxy;
using LeftProxy = vexa::ap::korvaleftlidarservice::proxy::KorvaLeftLiDARServiceProxy;

constexpr std::int64_t kFine = 25600;  // 4.x angle steps per degree
constexpr int kWarmUpRounds = 60;

// A 4.3 correction of the scan's three mirror frames (0, 120, 240 degrees, each 110 degrees wide), no azimuth
// offsets or curves, and channel ch at the elevation `elevation(ch)` degrees.
template <typename Elevation>
tp::Bytes MirrorCorrection(Elevation elevation) {
  tp::MirrorCorrectionSpec spec;
  spec.channels = 64;
  spec.mirror_frames = 3;
  for (std::int64_t f = 0; f < 3; ++f) {
    spec.start_frames.push_back(f * 120 * kFine);
    spec.end_frames.push_back((f * 120 + 110) * kFine);
  }
  for (int ch = 0; ch < spec.channels; ++ch) spec.elevation_offsets.push_back(static_cast<std::int32_t>(elevation(ch) * kFine));
  return tp::BuildMirrorCorrection(spec);
}
int KtcElevation(int ch) { return ch % 5; }
int FileElevation(int ch) { return -1 - ch % 3; }

// The scan the emulator streams: 64 lasers, 2 blocks, 55 datagrams a frame; frames 0 to 2 are closed by the
// next, frame 3 stays open.
tp::ScanSpec RealScan() {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::k4_3;
  spec.frames = 3;
  spec.lasers = 64;
  spec.blocks = 2;
  spec.azimuth_step = 100;
  return spec;
}
std::vector<std::string> ScanArguments(const tp::ScanSpec& spec, std::uint16_t port) {
  return {"scan", "--layout", "4.3", "--port", std::to_string(port), "--frames", std::to_string(spec.frames),
          "--lasers", std::to_string(spec.lasers), "--blocks", std::to_string(spec.blocks), "--step",
          std::to_string(spec.azimuth_step), "--rate", "2000"};
}

// The frames of a scan, datagram by datagram.
std::vector<std::vector<const tp::ScanPacket*>> Frames(const std::vector<tp::ScanPacket>& scan) {
  std::vector<std::vector<const tp::ScanPacket*>> frames(1);
  for (const tp::ScanPacket& packet : scan) {
    if (packet.starts_frame) frames.emplace_back();
    frames.back().push_back(&packet);
  }
  return frames;
}

// A sample holds frame `frame`'s points from the third on, computed with the mirror correction of `elevation`.
template <typename Elevation>
void ExpectFramePoints(const LidarPointCloudNew& sample, const std::vector<const tp::ScanPacket*>& frame,
                       std::size_t mirror_frame, Elevation elevation) {
  std::vector<tp::ExpectedPoint> points;
  for (const tp::ScanPacket* packet : frame) points.insert(points.end(), packet->points.begin(), packet->points.end());
  ASSERT_EQ(sample.points.size(), points.size() - 2);
  EXPECT_EQ(sample.header.frame_id, "");
  for (std::size_t k = 0; k < sample.points.size(); ++k) {
    const tp::ExpectedPoint& e = points[k + 2];
    const LidarPoint& p = sample.points[k];
    const double a = 2 * (e.azimuth - 120.0 * static_cast<double>(mirror_frame)) * M_PI / 180.0;
    const double el = elevation(e.ring) * M_PI / 180.0;
    ASSERT_NEAR(p.x, e.distance * std::cos(el) * std::sin(a), 1e-3) << "point " << k;
    ASSERT_NEAR(p.y, e.distance * std::cos(el) * std::cos(a), 1e-3) << "point " << k;
    ASSERT_NEAR(p.z, e.distance * std::sin(el), 1e-3) << "point " << k;
    ASSERT_EQ(p.intensity, static_cast<std::uint16_t>(e.intensity));
    ASSERT_EQ(p.ring, e.ring);
    ASSERT_EQ(p.reserved, 0);
  }
}

struct Run {
  const char* program;
  std::vector<std::string> ktc_scenarios;  // the emulator's answer
  bool correction_from_ktc;
};

template <typename Proxy>
void ExpectScanPublished(const Run& run) {
  test_support::ScratchDir scratch("calder_e2e");
  const tp::Bytes ktc_correction = MirrorCorrection(KtcElevation);
  const tp::Bytes file_correction = MirrorCorrection(FileElevation);
  const std::string served = scratch.Write("ktc_correction.dat", std::string(ktc_correction.begin(), ktc_correction.end()));
  const std::string file =
      scratch.Write("file_correction.dat", std::string(file_correction.begin(), file_correction.end()));
  std::vector<std::string> ktc_args = {"--payload", served};
  for (const std::string& scenario : run.ktc_scenarios) {
    ktc_args.push_back("--scenario");
    ktc_args.push_back(scenario);
  }
  korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, ktc_args);
  ASSERT_NE(ktc.port(), 0) << ktc.Output();

  oriel_test::CloudSubscriber<Proxy> subscriber;
  CalderProcess calder(run.program, scratch, CalderConfig("127.0.0.1", ktc.port(), file));
  const std::uint16_t port = calder.BoundUdpPort();
  ASSERT_NE(port, 0) << calder.child().Output();

  // Samples are volatile: 32-laser warm-up scans go first until one reaches the subscriber, so the reader is
  // matched before the scan under test starts. Their frames are told apart by their size.
  bool matched = false;
  for (int round = 0; round < kWarmUpRounds && !matched; ++round) {
    test_support::ChildProcess warm_up({KORVA_LIDAR_SIM, "scan", "--layout", "4.3", "--port", std::to_string(port),
                                        "--frames", "1", "--lasers", "32", "--blocks", "2", "--step", "100", "--rate",
                                        "5000"},
                                       {}, test_support::ErrorStream::kWithOutput);
    ASSERT_EQ(warm_up.Wait(), 0) << warm_up.Output();
    matched = subscriber.WaitForSamples(1, std::chrono::seconds(1));
  }
  ASSERT_TRUE(matched) << calder.child().Output();

  const tp::ScanSpec spec = RealScan();
  const std::vector<tp::ScanPacket> scan = tp::BuildScan(spec);
  const auto frames = Frames(scan);
  ASSERT_EQ(frames.size(), 4u);
  const std::size_t sample_points = frames[0].size() * spec.lasers * spec.blocks - 2;
  const auto real = [&] {
    std::vector<LidarPointCloudNew> samples;
    for (auto& sample : subscriber.Samples()) {
      if (sample.points.size() == sample_points) samples.push_back(std::move(sample));
    }
    return samples;
  };
  std::vector<std::string> scan_argv = {KORVA_LIDAR_SIM};
  const std::vector<std::string> scan_args = ScanArguments(spec, port);
  scan_argv.insert(scan_argv.end(), scan_args.begin(), scan_args.end());
  test_support::ChildProcess sim(scan_argv, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_EQ(sim.Wait(), 0) << sim.Output();
  ASSERT_TRUE(test_support::WaitUntil([&] { return real().size() >= 3; }, std::chrono::seconds(30)))
      << calder.child().Output();

  // A clean stop: every sample sent has been acknowledged before the service goes.
  EXPECT_EQ(calder.child().Terminate(), 0) << calder.child().Output();
  const std::string output = calder.child().Output();
  EXPECT_EQ(output.find("---Failed to obtain correction file from lidar!---") == std::string::npos,
            run.correction_from_ktc)
      << output;
  const std::vector<LidarPointCloudNew> samples = real();
  ASSERT_EQ(samples.size(), 3u);  // one per closed frame, none twice
  for (std::size_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(testing::Message() << "frame " << f);
    if (run.correction_from_ktc) {
      ExpectFramePoints(samples[f], frames[f], f % 3, KtcElevation);
    } else {
      ExpectFramePoints(samples[f], frames[f], f % 3, FileElevation);
    }
  }
}

TEST(CalderEndToEnd, TheKtcCorrectionShapesEveryFramesPoints) {
  ExpectScanPublished<RightProxy>({CALDER_RIGHT, {"good"}, true});
}

TEST(CalderEndToEnd, AKtcRefusalFallsBackToTheCorrectionFile) {
  ExpectScanPublished<RightProxy>({CALDER_RIGHT, {"rc1"}, false});
}

TEST(CalderEndToEnd, ASilentKtcServerFallsBackToTheFileAtTheQueryDeadline) {
  ExpectScanPublished<RightProxy>({CALDER_RIGHT, {"silent"}, false});
}

TEST(CalderEndToEnd, CalderLeftOffersItsOwnService) {
  ExpectScanPublished<LeftProxy>({CALDER_LEFT, {"good"}, true});
}

TEST(CalderEndToEnd, DatagramsFromAnotherSenderThanTheLidarAreDropped) {
  test_support::ScratchDir scratch("calder_e2e");
  CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", 9, scratch.File("none.dat")));
  const std::uint16_t port = calder.BoundUdpPort();
  ASSERT_NE(port, 0) << calder.child().Output();
  test_support::ChildProcess sim({KORVA_LIDAR_SIM, "scan", "--layout", "4.3", "--port", std::to_string(port),
                                  "--from", "127.0.0.2", "--frames", "1", "--rate", "2000"},
                                 {}, test_support::ErrorStream::kWithOutput);
  EXPECT_TRUE(calder.WaitForLine("dropping datagrams from 127.0.0.2 (only 127.0.0.1 is accepted)"));
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();
  EXPECT_EQ(calder.child().Terminate(), 0);
  // Still waiting for a first packet of its LiDAR when stopped: the service was never offered.
  EXPECT_NE(calder.child().Output().find("stopped while waiting for first LiDAR packet"), std::string::npos);
}

}  // namespace
}  // namespace korva_server_test
