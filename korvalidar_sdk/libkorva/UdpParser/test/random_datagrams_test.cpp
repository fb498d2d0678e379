// A bounded loop of random datagrams after each pre-header (random bytes, and a valid datagram with random
// bytes changed and a random length): under the sanitizers nothing reads outside the datagram, and whatever a
// parser accepts stays within a decoded packet and computes into finite points.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korva_test_packets/packet_builders.h"
#include "parser_test_support.h"
#include "udp1_4_parser.h"
#include "udp2_x_parser.h"
#include "udp3_x_parser.h"
#include "udp4_3_parser.h"
#include "udp6_1_parser.h"
#include "udp7_2_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, tp
using Parser = GeneralParser<Point>;

constexpr int kRounds = 1500;

struct Layout {
  const char* name;
  std::function<std::unique_ptr<Parser>()> make;
  tp::Bytes valid;  // a datagram of the layout that decodes
};

std::vector<Layout> Layouts() {
  tp::BlockPacketSpec blocks;
  blocks.lasers = 16;
  blocks.blocks = tp::SweepBlocks(4, 16, 35000, 500);
  blocks.with_sequence = true;
  blocks.with_safety = true;
  tp::MirrorPacketSpec mirror;
  mirror.lasers = 16;
  mirror.columns = 4;
  mirror.blocks.resize(3);
  for (auto& block : mirror.blocks) {
    block.columns.resize(4);
    for (auto& column : block.columns) {
      column.azimuth = 30000;
      column.elevation = -20000;
      column.channels.resize(4, {3000, 9});
    }
  }
  tp::ColumnPacketSpec column;
  column.channels.resize(32, {2000, 5});
  return {
      {"1.4", [] { return std::make_unique<Udp1_4Parser<Point>>(); }, tp::Build1_4(blocks)},
      {"2.4", [] { return std::make_unique<Udp2_4Parser<Point>>(); }, tp::Build2_4(mirror)},
      {"2.5", [] { return std::make_unique<Udp2_5Parser<Point>>(); }, tp::Build2_5(mirror)},
      {"3.1", [] { return std::make_unique<Udp3_1Parser<Point>>(); }, tp::Build3_1(blocks)},
      {"3.2", [] { return std::make_unique<Udp3_2Parser<Point>>(); }, tp::Build3_2(blocks)},
      {"4.3", [] { return std::make_unique<Udp4_3Parser<Point>>(); }, tp::Build4x(blocks)},
      {"6.1", [] { return std::make_unique<Udp6_1Parser<Point>>(); }, tp::Build6_1(blocks)},
      {"7.2", [] { return std::make_unique<Udp7_2Parser<Point>>(); }, tp::Build7_2(column)},
  };
}

// Decodes `bytes` exactly as long as they are; what is accepted must compute.
void DecodeAndCompute(Parser& parser, const tp::Bytes& bytes, Frame& frame, int* accepted) {
  LidarDecodedPacket out{};
  if (parser.DecodePacket(out, UdpPacket(bytes.data(), static_cast<int>(bytes.size()))) != 0) return;
  ++*accepted;
  ASSERT_LE(out.points_num, kMaxPointsPerPacket);
  ASSERT_EQ(static_cast<std::size_t>(out.block_num) * out.laser_num, out.points_num);
  frame.Reset();
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  ASSERT_EQ(frame.points_num.load(), out.points_num);
  for (std::uint32_t i = 0; i < out.points_num; ++i) {
    const Point& p = frame.points[i];
    ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << i;
    ASSERT_LT(p.ring, out.laser_num);
  }
}

TEST(RandomDatagrams, NeverReadOutsideAndAcceptOnlyWhatFits) {
  std::mt19937 random(20240102);
  auto byte = [&random] { return static_cast<std::uint8_t>(random() & 0xFF); };
  Frame frame(kMaxPointsPerPacket, 1);
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    ASSERT_LE(layout.valid.size(), kUdpPacketBufferSize);
    auto parser = layout.make();
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Random bytes after the pre-header, with small counts now and then so the header checks pass.
      tp::Bytes noise(6 + random() % (kUdpPacketBufferSize - 5));
      for (auto& b : noise) b = byte();
      std::copy(layout.valid.begin(), layout.valid.begin() + 6, noise.begin());
      if (round % 2 == 0 && noise.size() > 12) {
        noise[6] = static_cast<std::uint8_t>(random() % 9);
        noise[7] = static_cast<std::uint8_t>(random() % 9);
      }
      DecodeAndCompute(*parser, noise, frame, &accepted);
      // The valid datagram with a few bytes changed, cut or padded.
      tp::Bytes changed = layout.valid;
      changed.resize(std::min<std::size_t>(kUdpPacketBufferSize, changed.size() - 40 + random() % 80), 0);
      for (int i = 0; i < 4; ++i) changed[random() % changed.size()] = byte();
      changed[0] = 0xEE;
      changed[1] = 0xFF;
      DecodeAndCompute(*parser, changed, frame, &accepted);
      if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 0);  // the loop reached the decode, not only the checks
  }
}

}  // namespace
}  // namespace korva::lidar
