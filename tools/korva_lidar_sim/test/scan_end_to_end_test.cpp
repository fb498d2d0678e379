// korva_lidar_sim streams scans over loopback to a SocketSource in this process; decoded and computed packet by
// packet they give the points and frame starts the scan was built with.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/socket_source.h"
#include "korva/lidar/udp_parser.h"
#include "korva_test_packets/scan_builder.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"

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

}  // namespace
}  // namespace korva::lidar
