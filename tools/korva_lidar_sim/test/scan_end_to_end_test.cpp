// korva_lidar_sim streams scans over loopback to a SocketSource in this process; decoded and computed packet by
// packet they give the points and frame starts the scan was built with, and through the whole library they arrive
// as the frames they were built as, at every rate, step and spin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "korva/lidar/korva_lidar_sdk.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/socket_source.h"
#include "korva/lidar/udp_parser.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/pipeline_settings.h"
#include "korva_test_packets/scan_builder.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva::lidar {
namespace {

namespace tp = test_packets;
using Point = LidarPointXYZIRT;

constexpr char kSimAddress[] = "127.0.23.1";

struct Case {
  const char* name;  // the layout, then the model it selects
  const char* model;
  tp::ScanSpec spec;
  std::vector<std::string> arguments;  // the same scan on the emulator's command line
};

std::vector<Case> Cases() {
  tp::ScanSpec sorrel40;
  sorrel40.layout = tp::ScanLayout::kSorrel40;
  sorrel40.frames = 2;
  sorrel40.azimuth_step = 40;
  sorrel40.start_azimuth = 34000;
  tp::ScanSpec mirror;
  mirror.layout = tp::ScanLayout::k4_3;
  mirror.frames = 3;
  mirror.lasers = 64;
  mirror.blocks = 4;
  mirror.azimuth_step = 25;
  tp::ScanSpec sorrel128;
  sorrel128.layout = tp::ScanLayout::k1_4;
  sorrel128.frames = 2;
  sorrel128.azimuth_step = 50;
  tp::ScanSpec e1x;
  e1x.layout = tp::ScanLayout::k2_4;
  e1x.frames = 3;
  e1x.frame_packets = 30;
  tp::ScanSpec e2x;
  e2x.layout = tp::ScanLayout::k2_5;
  e2x.frames = 2;
  e2x.lasers = 60;
  e2x.mirror_columns = 6;
  e2x.frame_packets = 50;
  tp::ScanSpec q;
  q.layout = tp::ScanLayout::k3_1;
  q.frames = 2;
  q.azimuth_step = 40;
  tp::ScanSpec q128;
  q128.layout = tp::ScanLayout::k3_2;
  q128.frames = 2;
  q128.azimuth_step = 60;
  return {
      {"sorrel40", "Sorrel40", sorrel40,
       {"--layout", "sorrel40", "--frames", "2", "--step", "40", "--start-azimuth", "34000"}},
      {"4.3", "SorrelM128", mirror,
       {"--layout", "4.3", "--frames", "3", "--lasers", "64", "--blocks", "4", "--step", "25"}},
      {"1.4", "Sorrel128", sorrel128, {"--layout", "1.4", "--frames", "2", "--step", "50"}},
      {"2.4", "SorrelE25-E1X", e1x, {"--layout", "2.4", "--frames", "3", "--frame-packets", "30"}},
      {"2.5", "SorrelE25-E2X", e2x,
       {"--layout", "2.5", "--frames", "2", "--lasers", "60", "--mirror-columns", "6", "--frame-packets", "50"}},
      {"3.1", "SorrelQ", q, {"--layout", "3.1", "--frames", "2", "--step", "40"}},
      {"3.2", "SorrelQ128", q128, {"--layout", "3.2", "--frames", "2", "--step", "60"}},
  };
}

// Receives datagrams until `count` have come or the safety limit has passed.
std::vector<std::vector<std::uint8_t>> ReceiveDatagrams(SocketSource& source, std::size_t count) {
  std::vector<std::vector<std::uint8_t>> received;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  UdpPacket pkt;
  while (received.size() < count && std::chrono::steady_clock::now() < limit) {
    pkt.Reset();
    const int result = source.Receive(pkt, kUdpPacketBufferSize, 0, 10000);
    if (result > 0) received.emplace_back(pkt.buffer, pkt.buffer + result);
  }
  return received;
}

TEST(ScanEndToEnd, EmulatedScansDecodeToTheirPointsAndFrameStarts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<tp::ScanPacket> expected = tp::BuildScan(c.spec);
    ASSERT_GT(expected.size(), 100u);
    const std::uint16_t port = test_support::FreeUdpPort();
    ASSERT_NE(port, 0);
    // Only the emulator's datagrams: it sends from its own loopback address, so another program's datagram to
    // this port (middleware traffic of a parallel test, say) is dropped.
    SocketSource source(port, "", "", kSimAddress);
    ASSERT_TRUE(source.Open());
    (void)source.SetReceiveBufferSize(8 << 20);  // the kernel's limit may keep it smaller; the rate is modest

    std::vector<std::string> argv = {KORVA_LIDAR_SIM_PATH, "scan", "--port", std::to_string(port), "--rate", "2000",
                                     "--from", kSimAddress};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    test_support::ChildProcess sim(argv);
    ASSERT_TRUE(sim.Started());
    const auto datagrams = ReceiveDatagrams(source, expected.size());
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_NE(sim.Output().find("sent " + std::to_string(expected.size()) + " datagrams"), std::string::npos)
        << sim.Output();
    ASSERT_EQ(datagrams.size(), expected.size());

    UdpParser<Point> front;
    LidarDecodedFrame<Point> frame(kMaxPointsPerPacket, 1);
    std::size_t starts = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      ASSERT_EQ(datagrams[i], expected[i].bytes) << "datagram " << i;
      LidarDecodedPacket out{};
      ASSERT_EQ(front.DecodePacket(out, UdpPacket(datagrams[i].data(), static_cast<int>(datagrams[i].size()))), 0);
      if (i == 0) continue;  // the first datagram only selects the parser
      ASSERT_EQ(out.scan_complete != 0, expected[i].starts_frame) << "datagram " << i;
      starts += out.scan_complete;
      frame.Reset();
      out.packet_index = 0;
      ASSERT_EQ(front.ComputePoints(frame, out), 0);
      ASSERT_EQ(frame.points_num.load(), expected[i].points.size());
      for (std::size_t k = 0; k < expected[i].points.size(); ++k) {
        const tp::ExpectedPoint& e = expected[i].points[k];
        const Point& p = frame.points[k];
        const double a = e.azimuth * M_PI / 180.0;
        const double el = e.elevation * M_PI / 180.0;
        ASSERT_NEAR(p.x, e.distance * std::cos(el) * std::sin(a), 2e-4) << "datagram " << i << " point " << k;
        ASSERT_NEAR(p.y, e.distance * std::cos(el) * std::cos(a), 2e-4) << "datagram " << i << " point " << k;
        ASSERT_NEAR(p.z, e.distance * std::sin(el), 2e-4) << "datagram " << i << " point " << k;
        ASSERT_EQ(p.ring, e.ring);
        ASSERT_EQ(p.intensity, e.intensity);
        ASSERT_DOUBLE_EQ(p.timestamp, expected[i].sensor_time_us / 1e6);
      }
    }
    EXPECT_EQ(front.lidar_model(), c.model);
    EXPECT_EQ(starts, c.spec.frames);
  }
}

// A scan sent again goes on counting its datagrams, as a LiDAR does: the parser front refuses none of the second
// round as a repeat or a late datagram (the round before would have taken their numbers), and the frames start
// where they did.
TEST(ScanEndToEnd, AScanSentAgainGoesOnNumberingItsDatagrams) {
  for (const char* layout : {"6.1", "4.3", "7.2"}) {
    SCOPED_TRACE(layout);
    tp::ScanSpec spec;
    ASSERT_TRUE(tp::ParseScanLayout(layout, &spec.layout));
    const std::size_t per_round = tp::BuildScan(spec).size();
    const std::uint16_t port = test_support::FreeUdpPort();
    ASSERT_NE(port, 0);
    SocketSource source(port, "", "", kSimAddress);
    ASSERT_TRUE(source.Open());
    (void)source.SetReceiveBufferSize(8 << 20);
    test_support::ChildProcess sim({KORVA_LIDAR_SIM_PATH, "scan", "--port", std::to_string(port), "--rate", "2000",
                                    "--from", kSimAddress, "--layout", layout, "--repeat", "2"});
    ASSERT_TRUE(sim.Started());
    const auto datagrams = ReceiveDatagrams(source, 2 * per_round);
    EXPECT_EQ(sim.Wait(), 0);
    ASSERT_EQ(datagrams.size(), 2 * per_round);
    UdpParser<Point> front;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      LidarDecodedPacket out{};
      ASSERT_EQ(front.DecodePacket(out, UdpPacket(datagrams[i].data(), static_cast<int>(datagrams[i].size()))), 0)
          << "datagram " << i;
      const std::uint32_t sequence = static_cast<std::uint32_t>(datagrams[i][datagrams[i].size() - 4]) |
                                     (static_cast<std::uint32_t>(datagrams[i][datagrams[i].size() - 3]) << 8);
      ASSERT_EQ(sequence, (i + 1) & 0xFFFF) << "datagram " << i;
    }
  }
}

// A socket source that says when it is open, so the emulator sends only to a bound port; only the emulator's
// datagrams (from its own loopback address) are taken.
class SignallingSource : public SocketSource {
 public:
  SignallingSource(std::uint16_t port, std::shared_ptr<std::atomic<bool>> opened)
      : SocketSource(port, "", "", kSimAddress), opened_(std::move(opened)) {}
  bool Open() override {
    const bool opened = SocketSource::Open();
    if (opened) {
      (void)SetReceiveBufferSize(8 << 20);  // the kernel's limit may keep it smaller; the rates are modest
      opened_->store(true);
    }
    return opened;
  }

 private:
  std::shared_ptr<std::atomic<bool>> opened_;
};

// A 4.x correction of 128 channels whose silence windows (a first-three mirror frame start + 76.25 degrees) lie
// between the scans' frames: a stall of the emulator cuts none.
tp::Bytes MirrorCorrection() {
  constexpr std::int64_t kFine = 25600;
  tp::MirrorCorrectionSpec spec;
  spec.channels = 128;
  spec.mirror_frames = 3;
  spec.start_frames = {278 * kFine, 38 * kFine, 158 * kFine};
  spec.end_frames = {278 * kFine - 1, 38 * kFine, 158 * kFine};
  return tp::BuildMirrorCorrection(spec);
}

// Every layout's scan, at a rate and step of its own and at other spins, through the library on a socket: the
// sensor's time of each frame spans less than a turn, and the frames the library closes are the scan's own (each
// start closes one, none is closed at a turn, every datagram sent is in a frame or the one that chose the layout).
TEST(ScanEndToEnd, EveryLayoutsScanArrivesAsItsOwnFramesAtEveryRateStepAndSpin) {
  struct Variant {
    const char* layout;
    const char* rate;
    std::vector<std::string> arguments;  // on the emulator's command line, after --layout
  };
  std::vector<Variant> variants;
  for (const char* spinning : {"sorrel40", "sorrel64", "1.4", "3.1", "3.2", "4.1", "4.3", "6.1"}) {
    variants.push_back({spinning, "5000", {}});
    // A step that does not divide the turn: a datagram holds blocks of two turns.
    variants.push_back({spinning, "20000", {"--step", "7", "--spin", "300", "--frames", "1"}});
  }
  // The finest steps whose turn still fits a frame (at most 3999 datagrams).
  variants.push_back({"6.1", "20000", {"--step", "4", "--spin", "1200"}});
  variants.push_back({"4.3", "20000", {"--step", "4", "--spin", "1200"}});
  variants.push_back({"1.4", "20000", {"--step", "5", "--spin", "1200", "--frames", "1"}});
  for (const char* mirror : {"2.4", "2.5"}) {
    variants.push_back({mirror, "5000", {}});
    variants.push_back({mirror, "20000", {"--frame-packets", "400"}});
  }
  variants.push_back({"7.2", "5000", {}});
  variants.push_back({"7.2", "20000", {"--columns", "384"}});
  test_support::ScratchDir scratch("korva_scan_frames");
  const tp::Bytes mirror = MirrorCorrection();
  const std::string mirror_file = scratch.Write("mirror.dat", std::string(mirror.begin(), mirror.end()));
  for (const Variant& v : variants) {
    std::string name = std::string(v.layout) + " at " + v.rate;
    for (const std::string& argument : v.arguments) name += " " + argument;
    SCOPED_TRACE(name);
    // The scan the emulator builds from these arguments.
    tp::ScanSpec spec;
    ASSERT_TRUE(tp::ParseScanLayout(v.layout, &spec.layout));
    for (std::size_t i = 0; i + 1 < v.arguments.size(); i += 2) {
      const std::string& option = v.arguments[i];
      const unsigned long value = std::stoul(v.arguments[i + 1]);
      if (option == "--step") spec.azimuth_step = static_cast<std::uint16_t>(value);
      if (option == "--spin") spec.spin_rpm = static_cast<std::int16_t>(value);
      if (option == "--frames") spec.frames = value;
      if (option == "--frame-packets") spec.frame_packets = value;
      if (option == "--columns") spec.columns = value;
    }
    const std::vector<tp::ScanPacket> scan = tp::BuildScan(spec);
    const std::uint64_t turn_us = 60000000u / static_cast<std::uint64_t>(spec.spin_rpm);
    std::size_t starts = 0;
    std::uint64_t frame_first_us = scan.front().sensor_time_us;
    for (std::size_t i = 0; i < scan.size(); ++i) {
      if (scan[i].starts_frame) {
        ++starts;
        frame_first_us = scan[i].sensor_time_us;
      }
      ASSERT_GE(scan[i].sensor_time_us, frame_first_us) << "datagram " << i;
      ASSERT_LT(scan[i].sensor_time_us - frame_first_us, turn_us) << "datagram " << i;
    }
    ASSERT_GT(starts, 0u);

    const std::uint16_t port = test_support::FreeUdpPort();
    ASSERT_NE(port, 0);
    auto opened = std::make_shared<std::atomic<bool>>(false);
    LidarOptions options;
    options.make_source = [port, opened](const DriverSettings&) -> std::unique_ptr<Source> {
      return std::make_unique<SignallingSource>(port, opened);
    };
    KorvaLidarSdk<Point> sdk(std::move(options));
    DriverSettings settings = tp::PipelineSettings(scratch.path());
    if (spec.layout == tp::ScanLayout::k4_1 || spec.layout == tp::ScanLayout::k4_3) {
      settings.input_settings.correction_file_path = mirror_file;
    }
    // Init waits for the first datagram; a stop ends the wait (a bound against a hang).
    auto init = std::async(std::launch::async, [&] { return sdk.Init(settings); });
    const bool bound = test_support::WaitUntil([&] { return opened->load(); });
    if (!bound) sdk.Stop();
    ASSERT_TRUE(bound);
    std::vector<std::string> argv = {
        KORVA_LIDAR_SIM_PATH, "scan",     "--port", std::to_string(port), "--rate", v.rate, "--from",
        kSimAddress,          "--layout", v.layout};
    argv.insert(argv.end(), v.arguments.begin(), v.arguments.end());
    test_support::ChildProcess sim(argv, {}, test_support::ErrorStream::kWithOutput);
    if (init.wait_for(std::chrono::seconds(60)) != std::future_status::ready) sdk.Stop();
    ASSERT_TRUE(init.get()) << sim.Output();
    ASSERT_TRUE(sdk.Start());
    EXPECT_EQ(sim.Wait(), 0) << sim.Output();
    EXPECT_NE(sim.Output().find("sent " + std::to_string(scan.size()) + " datagrams"), std::string::npos)
        << sim.Output();
    // The closed frames: every datagram from the second (the first chose the layout) to the last start.
    std::size_t closed_datagrams = 0;
    for (std::size_t i = 1; i < scan.size(); ++i) {
      if (scan[i].starts_frame) closed_datagrams = i - 1;
    }
    EXPECT_TRUE(test_support::WaitUntil([&] { return sdk.frames_handed_over() + sdk.small_frames() >= starts; }))
        << sdk.Ledger().DescribeLosses();
    sdk.Stop();
    const DatagramLedger ledger = sdk.Ledger();
    EXPECT_EQ(sdk.frames_handed_over() + sdk.small_frames(), starts) << ledger.DescribeLosses();
    EXPECT_EQ(sdk.frames_closed_at_a_turn(), 0u);
    EXPECT_EQ(ledger.handed_over + ledger.in_small_frames, closed_datagrams) << ledger.DescribeLosses();
    EXPECT_EQ(ledger.layout_choice, 1u);
    EXPECT_EQ(ledger.Total(), scan.size()) << ledger.DescribeLosses();
  }
}

}  // namespace
}  // namespace korva::lidar
