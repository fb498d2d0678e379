// calder_right end to end with the layouts 1.4, 2.4 and 3.2: korva_lidar_sim serves each layout's correction over
// KTC and streams its scan; the subscriber gets the scan's whole frames with the points the correction gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korva_test_packets/correction_builders.h"
#include "scan_publishing.h"
#include "udp2_x_parser.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_proxy.h"

namespace korva_server_test {
namespace {

using RightProxy = vexa::ap::korvarightlidarservice::proxy::KorvaRightLiDARServiceProxy;

// The angle correction of the spinning layouts, on a 0.25 degree grid (the 0.01 degree tables hold it exactly).
double ElevationOf(int laser) { return -15.0 + 0.25 * laser; }
double AzimuthOffsetOf(int laser) { return 0.5 * (laser % 4) - 0.75; }
tp::Bytes AngleCorrection() {
  std::vector<tp::AngleRow> rows;
  for (int laser = 0; laser < 128; ++laser) rows.push_back({laser + 1, ElevationOf(laser), AzimuthOffsetOf(laser)});
  const std::string text = tp::BuildAngleCorrectionCsv(rows);
  return tp::Bytes(text.begin(), text.end());
}

// Runs the scan (frames 0 .. n, frame n open) and checks its closed frames of the full size, which the warm-up
// frames never reach (frame 0 may be partial, and a 1.4 frame 0 goes out joined to the warm-up's open frame).
template <typename DirectionOf, typename Tolerance>
void ExpectLayoutScanPublished(const tp::ScanSpec& spec, const std::vector<std::string>& scan,
                               const std::vector<std::string>& warm_up, const tp::Bytes& correction,
                               DirectionOf direction, Tolerance tolerance) {
  const std::vector<tp::ScanPacket> scan_packets = tp::BuildScan(spec);
  const auto frames = Frames(scan_packets);
  ASSERT_EQ(frames.size(), spec.frames + 1);
  const std::size_t size = PointCount(frames[1]) - 2;
  // Frames of the same layout may differ by a datagram; the warm-up's are far smaller.
  const auto full = [size](std::size_t points) { return points * 10 > size * 9; };
  std::vector<std::size_t> checked;
  for (std::size_t f = 0; f < spec.frames; ++f) {
    if (full(PointCount(frames[f]) - 2)) checked.push_back(f);
  }
  ScanRun run;
  run.program = CALDER_RIGHT;
  run.scan = scan;
  run.warm_up = warm_up;
  run.ktc_correction = correction;
  run.file_correction = tp::Bytes{'x'};
  run.under_test = [full](const LidarPointCloudNew& sample) { return full(sample.points.size()); };
  run.expected_samples = checked.size();
  const RunResult result = PublishScan<RightProxy>(run);
  EXPECT_EQ(result.server_output.find("---Failed to obtain correction file from lidar!---"), std::string::npos)
      << result.server_output;
  ASSERT_EQ(result.samples.size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << checked[i]);
    ExpectFramePoints(result.samples[i], frames[checked[i]], direction, tolerance);
  }
}

Direction SpinningDirection(const tp::ExpectedPoint& e) {
  return {e.azimuth + AzimuthOffsetOf(e.ring), ElevationOf(e.ring)};
}

TEST(CalderLayoutsEndToEnd, Layouts1_4And3_2WithTheirAngleCorrection) {
  struct Case {
    const char* layout;
    tp::ScanLayout id;
    std::uint16_t step;
  };
  for (const Case& c : {Case{"1.4", tp::ScanLayout::k1_4, 50}, Case{"3.2", tp::ScanLayout::k3_2, 60}}) {
    SCOPED_TRACE(c.layout);
    tp::ScanSpec spec;
    spec.layout = c.id;
    spec.frames = 3;
    spec.azimuth_step = c.step;
    // The warm-up's step of 3 degrees reaches 359 degrees from the scans' start at 350 (a 1.4 frame starts there).
    ExpectLayoutScanPublished(
        spec, {"--layout", c.layout, "--frames", "3", "--step", std::to_string(c.step), "--rate", "4000"},
        {"--layout", c.layout, "--frames", "1", "--step", "300", "--rate", "4000"}, AngleCorrection(),
        SpinningDirection, Millimetre);
  }
}

TEST(CalderLayoutsEndToEnd, Layout2_4WithItsMirrorCorrection) {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::k2_4;
  spec.frames = 3;
  spec.frame_packets = 30;
  const tp::Bytes correction = tp::BuildMirrorAngleCorrection(tp::SampleMirrorAngleCorrection(64));
  korva::lidar::MirrorAngleCorrection parsed;
  ASSERT_TRUE(korva::lidar::ParseMirrorAngleBinary(correction.data(), correction.size(), &parsed));
  const auto& az = parsed.azimuth_offsets;
  const auto& el = parsed.elevation_offsets;
  // The optical model of the column (the expected azimuth is the column's + 90 degrees) and the channel.
  const auto direction = [&](const tp::ExpectedPoint& e) {
    const korva::lidar::MirrorAngles angles = korva::lidar::OpticalModelAngles(
        e.azimuth - 90.0, e.elevation, az[e.ring + 3], el[e.ring + 3], el[0], el[1], el[2]);
    return Direction{angles.azimuth, angles.elevation};
  };
  // The computation looks the angles up in 0.01 degree steps.
  const auto tolerance = [](double distance) { return 1e-3 + distance * 0.011 * M_PI / 180.0; };
  ExpectLayoutScanPublished(spec, {"--layout", "2.4", "--frames", "3", "--frame-packets", "30", "--rate", "4000"},
                            {"--layout", "2.4", "--frames", "1", "--frame-packets", "5", "--rate", "4000"},
                            correction, direction, tolerance);
}

}  // namespace
}  // namespace korva_server_test
