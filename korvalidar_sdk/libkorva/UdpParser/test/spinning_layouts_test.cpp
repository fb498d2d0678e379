// Sorrel40, Sorrel64 and 6.1: decode tables from the builders, malformed datagrams, frame starts, the shared point
// computation with its golden values, the angle-correction CSV, firetimes and the loss counter.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "parser_test_support.h"
#include "test_support/scratch_dir.h"
#include "udp6_1_parser.h"
#include "udp_p40_parser.h"
#include "udp_p64_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, StdoutCapture, tp
using Parser = GeneralParser<Point>;

constexpr std::uint64_t k20240102 = 1704164645000678u;  // 2024-01-02 03:04:05 UTC and 678 us

// One spinning layout: its parser and a builder of its datagrams from blocks.
struct Layout {
  const char* name;
  // A factory rather than a parser, because a parser remembers the last azimuth and the loaded
  // corrections; a test that needs a clean start calls it again.
  std::function<std::unique_ptr<Parser>()> make;
  std::function<tp::Bytes(const tp::BlockPacketSpec&)> build;
  // The lasers and blocks the builder is asked for, which the decoder must then report; their
  // product is the point count, for example 32 * 8 = 256 for 6.1.
  std::size_t lasers;
  std::size_t blocks;
  double unit;  // metres per count of the packet kind below
};

// The order is part of the contract: tests below pick Sorrel40, Sorrel64 and 6.1 by the indexes 0,
// 1 and 2, so a new layout belongs at the end.
std::vector<Layout> Layouts() {
  return {
      {"Sorrel40", [] { return std::make_unique<UdpP40Parser<Point>>(); },
       [](const tp::BlockPacketSpec& s) { return tp::BuildSorrel40(s); }, 40, 10, 0.004},
      {"Sorrel64", [] { return std::make_unique<UdpP64Parser<Point>>(); },
       [](const tp::BlockPacketSpec& s) { return tp::BuildSorrel64(s); }, 64, 6, 0.004},
      {"6.1", [] { return std::make_unique<Udp6_1Parser<Point>>(); },
       [](const tp::BlockPacketSpec& s) { return tp::Build6_1(s); }, 32, 8, 0.004},
  };
}

// Azimuths are in hundredths of a degree, and block b gets start + b * step. A step of 0 gives the
// whole packet one azimuth, which the frame start and geometry tests rely on. The 4 mm unit set
// here is what makes the expected 0.004 m per count hold.
tp::BlockPacketSpec Spec(const Layout& layout, std::uint16_t start, std::uint16_t step = 20) {
  tp::BlockPacketSpec spec;
  spec.lasers = layout.lasers;
  spec.blocks = tp::SweepBlocks(layout.blocks, layout.lasers, start, step);
  spec.distance_unit_mm = 4;
  spec.spin_speed = 1200;
  return spec;
}

TEST(SpinningLayouts, DecodeTable) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    auto parser = layout.make();
    // The parser is new, so its previous azimuth is 0 and the rising sweep of this datagram cannot
    // count as a frame start.
    LidarDecodedPacket out{};
    ASSERT_EQ(parser->DecodePacket(out, Datagram(layout.build(Spec(layout, 100)))), 0);
    EXPECT_EQ(out.block_num, layout.blocks);
    EXPECT_EQ(out.laser_num, layout.lasers);
    EXPECT_EQ(out.points_num, layout.blocks * layout.lasers);
    EXPECT_DOUBLE_EQ(out.distance_unit, layout.unit);
    EXPECT_EQ(out.spin_speed, 1200);
    EXPECT_EQ(parser->spin_speed(), 1200);
    EXPECT_EQ(out.sensor_timestamp, k20240102);
    EXPECT_EQ(out.scan_complete, 0);
    EXPECT_EQ(out.state_code, kNoStateCode);
    const std::size_t last = layout.blocks - 1;
    // The packet reports the azimuth of its last block, not its first: 100 + 20 * 7 = 240 for 6.1.
    // The parser keeps the same value to compare with the next packet.
    EXPECT_EQ(out.block_azimuth, 100 + 20 * last);
    EXPECT_EQ(parser->last_azimuth(), 100 + 20 * last);
    // The corners of the block by laser grid are enough to expose a wrong stride or a swapped
    // index. For 6.1 the last corner is k = 7 * 32 + 31 = 255, with distance 1000 + 70 + 31 =
    // 1101, reflectivity 38 and azimuth 240.
    for (std::size_t b : {std::size_t{0}, last}) {
      for (std::size_t l : {std::size_t{0}, layout.lasers - 1}) {
        const std::size_t k = b * layout.lasers + l;
        EXPECT_EQ(out.distances[k], 1000 + 10 * b + l) << k;
        EXPECT_EQ(out.reflectivities[k], l + b) << k;
        EXPECT_EQ(out.azimuths[k], 100.0f + 20.0f * b) << k;
        // No correction is loaded, so the elevation stays 0 and the azimuth above is the block's
        // own.
        EXPECT_EQ(out.elevations[k], 0.0f) << k;
      }
    }
  }
}

TEST(SpinningLayouts, Sorrel64UnitIsAFloatingDivision) {
  const Layout layout = Layouts()[1];
  tp::BlockPacketSpec spec = Spec(layout, 0);
  // 3 mm must become 0.003 m. An integer division by 1000 would give 0 and collapse the points
  // onto the origin.
  spec.distance_unit_mm = 3;
  auto parser = layout.make();
  LidarDecodedPacket out{};
  ASSERT_EQ(parser->DecodePacket(out, Datagram(tp::BuildSorrel64(spec))), 0);
  EXPECT_DOUBLE_EQ(out.distance_unit, 0.003);
}

TEST(SpinningLayouts, Sorrel40WithoutDateHasTimeZero) {
  tp::BlockPacketSpec spec = Spec(Layouts()[0], 0);
  // Datagrams of 1266 and 1262 bytes still yield the full time. At 1260 and 1256 bytes the packet
  // is accepted all the same, but its time is 0.
  const struct {
    std::size_t length;
    int result;
    std::uint64_t time;
  } cases[] = {{1266, 0, k20240102}, {1262, 0, k20240102}, {1260, 0, 0}, {1256, 0, 0}};
  for (const auto& c : cases) {
    UdpP40Parser<Point> parser;
    LidarDecodedPacket out{};
    // Preset to a value that is neither expected result, so the check fails if the decoder leaves
    // the field untouched instead of writing 0.
    out.sensor_timestamp = 99;
    EXPECT_EQ(parser.DecodePacket(out, Datagram(tp::BuildSorrel40(spec, c.length))), c.result) << c.length;
    EXPECT_EQ(out.sensor_timestamp, c.time) << c.length;
  }
  // Shorter than the body: refused.
  tp::Bytes cut = tp::BuildSorrel40(spec, 1256);
  // 1255 bytes, one less than the shortest length accepted above.
  cut.pop_back();
  UdpP40Parser<Point> parser;
  LidarDecodedPacket out{};
  EXPECT_EQ(parser.DecodePacket(out, Datagram(cut)), -1);
}

TEST(SpinningLayouts, MalformedDatagramsAreRefused) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const tp::Bytes good = layout.build(Spec(layout, 0));
    std::vector<std::pair<const char*, tp::Bytes>> cases;
    tp::Bytes bad = good;
    // Flipping all the bits guarantees a different second byte whatever the layout's good value
    // is.
    bad[1] ^= 0xFF;
    cases.emplace_back("wrong delimiter", bad);
    // The comparison goes through std::string because name is a plain pointer, and == on two
    // pointers would compare addresses. Sorrel40 skips these cases: it accepts several shorter
    // lengths, and its lower limit has its own test above.
    if (layout.name != std::string("Sorrel40")) {
      tp::Bytes cut(good.begin(), good.end() - 1);
      cases.emplace_back("tail one byte past the datagram", cut);
      const bool p64 = layout.name == std::string("Sorrel64");
      tp::Bytes big = good;
      // Sorrel64 keeps its count bytes at other offsets than 6.1, so the offset is chosen by
      // layout here and in the cases below.
      big[p64 ? tp::kP64LaserCountAt : tp::kLaserCountAt] = 171;
      big[p64 ? tp::kP64BlockCountAt : tp::kBlockCountAt] = 3;  // 513 points
      cases.emplace_back("513 points", big);
      tp::Bytes none = good;
      none[p64 ? tp::kP64BlockCountAt : tp::kBlockCountAt] = 0;
      cases.emplace_back("no block", none);
      tp::Bytes more = good;
      // Only the count changes, not the length: Sorrel64 claims 7 blocks with the bytes of 6, and
      // 6.1 claims 9 with the bytes of 8. The decoder has to compare the claimed size with the
      // received one.
      more[p64 ? tp::kP64BlockCountAt : tp::kBlockCountAt] = static_cast<std::uint8_t>(layout.blocks + 1);
      cases.emplace_back("one block more than the datagram holds", more);
      cases.emplace_back("header only", tp::Bytes(good.begin(), good.begin() + 8));
    }
    cases.emplace_back("empty", tp::Bytes{});
    for (const auto& [what, bytes] : cases) {
      // A new parser for each case, so that no refusal depends on what an earlier datagram left
      // behind.
      auto parser = layout.make();
      LidarDecodedPacket out{};
      EXPECT_EQ(parser->DecodePacket(out, Datagram(bytes)), -1) << what;
    }
    // A timeout marker holding the last good datagram is no packet: its points would be counted twice.
    auto parser = layout.make();
    LidarDecodedPacket out{};
    // The same bytes are accepted as an ordinary datagram first, so the refusal that follows can
    // only come from what marks the packet as a timeout.
    ASSERT_EQ(parser->DecodePacket(out, Datagram(good)), 0);
    EXPECT_EQ(parser->DecodePacket(out, parser_test::TimeoutMarker(good)), -1);
  }
}

TEST(SpinningLayouts, FrameStartsOnADropOfMoreThanThreeDegrees) {
  // The limit is 300 hundredths of a degree and is exclusive: 1000 to 700 is a drop of exactly 300
  // and continues the frame, while 1000 to 699 is 301 and starts one. Passing north, 35990 to 10,
  // is a large drop as well. Rising or equal azimuths start nothing.
  const struct {
    std::uint16_t previous;
    std::uint16_t current;
    bool starts;
  } cases[] = {
      {35990, 10, true}, {1000, 700, false}, {1000, 699, true}, {100, 200, false}, {500, 500, false},
  };
  for (const Layout& layout : Layouts()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(c.previous) + " -> " +
                   std::to_string(c.current));
      auto parser = layout.make();
      LidarDecodedPacket out{};
      // With step 0 the packet's first and last block share one azimuth, so the drop between the
      // two packets is exactly previous minus current.
      ASSERT_EQ(parser->DecodePacket(out, Datagram(layout.build(Spec(layout, c.previous, 0)))), 0);
      EXPECT_EQ(out.scan_complete, 0);  // the first packet compares with 0
      ASSERT_EQ(parser->DecodePacket(out, Datagram(layout.build(Spec(layout, c.current, 0)))), 0);
      EXPECT_EQ(out.scan_complete, c.starts ? 1 : 0);
    }
  }
}

// A Sorrel40 datagram whose laser 0 in block 0 is at distance 2500 counts (10 m) and azimuth `azimuth`.
tp::Bytes TenMetresAt(std::uint16_t azimuth) {
  tp::BlockPacketSpec spec;
  spec.lasers = 40;
  // Distances grow by 10 counts per block and 1 per laser, so only laser 0 of block 0 lies at
  // exactly 10 m; laser 1 is at 2501 counts, 10.004 m. Step 0 keeps all ten blocks at the same
  // azimuth.
  spec.blocks = tp::SweepBlocks(10, 40, azimuth, 0, 2500);
  return tp::BuildSorrel40(spec);
}

// Index 0 places the packet at the start of the frame, so points[0] is laser 0 of block 0. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value. The frame is
// not reset here, so its point count adds up over calls.
Point ComputeFirstPoint(Parser& parser, const tp::Bytes& datagram, Frame& frame) {
  LidarDecodedPacket out{};
  EXPECT_EQ(parser.DecodePacket(out, Datagram(datagram)), 0);
  out.packet_index = 0;
  EXPECT_EQ(parser.ComputePoints(frame, out), 0);
  return frame.points[0];
}

// An expected value of -1 turns this into a check that the text is refused; the text itself is
// printed when the result differs.
void LoadCsv(Parser& parser, const std::string& csv, int expected = 0) {
  EXPECT_EQ(parser.LoadCorrectionString(parser_test::Bytes(csv), csv.size()), expected) << csv;
}

// Golden values by hand: x = d cos(e) sin(a), y = d cos(e) cos(a), z = d sin(e) with e = -15 degrees and
// a = 45 + 1.5 degrees: python3 -c "import math; r=math.radians; print(10*math.cos(r(-15))*math.sin(r(46.5)),
// 10*math.cos(r(-15))*math.cos(r(46.5)), 10*math.sin(r(-15)))" gives 7.006578 6.648995 -2.588190.
TEST(SpinningCompute, GoldenValues) {
  Frame frame(4096, 8);
  UdpP40Parser<Point> plain;
  // 9000 is 90 degrees, and without a correction the elevation is 0, so the whole 10 m fall on x:
  // azimuth 0 points along y and grows towards x.
  const Point straight = ComputeFirstPoint(plain, TenMetresAt(9000), frame);
  EXPECT_NEAR(straight.x, 10.0f, 1e-5);
  EXPECT_NEAR(straight.y, 0.0f, 1e-5);
  EXPECT_NEAR(straight.z, 0.0f, 1e-5);
  EXPECT_EQ(straight.ring, 0);
  // The packet holds whole microseconds, the point holds seconds as a double.
  EXPECT_DOUBLE_EQ(straight.timestamp, k20240102 / 1e6);

  // Without the reset the count checked below would be 800, the 400 points of the first packet
  // included.
  frame.Reset();
  UdpP40Parser<Point> corrected;
  LoadCsv(corrected, tp::BuildAngleCorrectionCsv({{1, -15.0, 1.5}}));
  const Point p = ComputeFirstPoint(corrected, TenMetresAt(4500), frame);
  EXPECT_NEAR(p.x, 7.006578, 1e-5);
  EXPECT_NEAR(p.y, 6.648995, 1e-5);
  EXPECT_NEAR(p.z, -2.588190, 1e-5);
  EXPECT_EQ(p.intensity, 0.0f);  // reflectivity of laser 0, block 0
  EXPECT_EQ(frame.points_num.load(), 400u);
  EXPECT_EQ(frame.last_packet_index.load(), 0);
}

// The rotation written out on its own: R = Rz(yaw) Ry(pitch) Rx(roll), then the translation.
std::array<double, 3> Rotate(const std::array<double, 3>& v, double roll, double pitch, double yaw,
                             const std::array<double, 3>& t) {
  using M = std::array<std::array<double, 3>, 3>;
  const M rx = {{{1, 0, 0}, {0, std::cos(roll), -std::sin(roll)}, {0, std::sin(roll), std::cos(roll)}}};
  const M ry = {{{std::cos(pitch), 0, std::sin(pitch)}, {0, 1, 0}, {-std::sin(pitch), 0, std::cos(pitch)}}};
  const M rz = {{{std::cos(yaw), -std::sin(yaw), 0}, {std::sin(yaw), std::cos(yaw), 0}, {0, 0, 1}}};
  auto apply = [](const M& m, const std::array<double, 3>& x) {
    return std::array<double, 3>{m[0][0] * x[0] + m[0][1] * x[1] + m[0][2] * x[2],
                                 m[1][0] * x[0] + m[1][1] * x[1] + m[1][2] * x[2],
                                 m[2][0] * x[0] + m[2][1] * x[1] + m[2][2] * x[2]};
  };
  // The innermost call acts first: roll about x, then pitch about y, then yaw about z. Rotations
  // do not commute, so another nesting gives another point once more than one angle is non-zero.
  const auto r = apply(rz, apply(ry, apply(rx, v)));
  return {r[0] + t[0], r[1] + t[1], r[2] + t[2]};
}

TEST(SpinningCompute, TransformAgainstAnIndependentRotation) {
  Frame frame(4096, 8);
  UdpP40Parser<Point> parser;
  LoadCsv(parser, tp::BuildAngleCorrectionCsv({{1, -15.0, 1.5}}));
  // The order is x, y, z in metres, then roll, pitch and yaw in radians. The signs and sizes all
  // differ, so a swapped pair shows up in the result.
  parser.SetTransform({1.0f, -2.0f, 0.5f, 0.1f, -0.2f, 0.3f});
  const Point p = ComputeFirstPoint(parser, TenMetresAt(4500), frame);
  const auto expected = Rotate({7.006578, 6.648995, -2.588190}, 0.1, -0.2, 0.3, {1.0, -2.0, 0.5});
  EXPECT_NEAR(p.x, expected[0], 1e-4);
  EXPECT_NEAR(p.y, expected[1], 1e-4);
  EXPECT_NEAR(p.z, expected[2], 1e-4);
  // All zeros leaves points as they are.
  parser.SetTransform({0, 0, 0, 0, 0, 0});
  // The packet goes to index 0 again and overwrites the earlier point. The angle correction is
  // still loaded, so the golden values return rather than the uncorrected ones.
  const Point q = ComputeFirstPoint(parser, TenMetresAt(4500), frame);
  EXPECT_NEAR(q.x, 7.006578, 1e-5);
  EXPECT_NEAR(q.y, 6.648995, 1e-5);
  EXPECT_NEAR(q.z, -2.588190, 1e-5);
}

TEST(SpinningCompute, PointsLandAtPacketIndexTimesPointsNum) {
  Frame frame(4096, 8);
  Udp6_1Parser<Point> parser;
  const Layout layout = Layouts()[2];
  LidarDecodedPacket out{};
  ASSERT_EQ(parser.DecodePacket(out, Datagram(tp::Build6_1(Spec(layout, 9000, 0)))), 0);
  out.packet_index = 3;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  // 3 * 256 + 32 + 5 = 805. The point there has distance 1015 counts, or 4.06 m, all on x at 90
  // degrees, and reflectivity 5 + 1 = 6.
  const std::size_t n = 3 * out.points_num + 1 * 32 + 5;  // block 1, laser 5
  EXPECT_EQ(frame.points[n].ring, 5);
  EXPECT_NEAR(frame.points[n].x, (1000 + 10 + 5) * 0.004, 1e-5);
  EXPECT_EQ(frame.points[n].intensity, 6.0f);
  EXPECT_EQ(frame.last_packet_index.load(), 3);
  // A packet_index past the frame's room writes nothing, adds nothing and still reports the packet done.
  out.packet_index = 1000;
  EXPECT_EQ(parser.ComputePoints(frame, out), -1);
  // Still the 256 points of the packet that fitted.
  EXPECT_EQ(frame.points_num.load(), out.points_num);
  EXPECT_EQ(frame.last_packet_index.load(), 1000);
}

TEST(AngleCorrectionCsv, DelimiterHeaderAndRows) {
  // A leading EEFF line, in capitals or small letters, is optional; the line after it, or else the
  // first line, is dropped as the header. Skipped short lines take no table entry, so id 2 still
  // lands in entry 1. A header without rows loads successfully and leaves empty tables.
  const struct {
    const char* name;
    std::string csv;
    std::vector<double> elevations;
    std::vector<double> azimuths;
  } cases[] = {
      {"header", "Laser id,Elevation,Azimuth\n1,-15.0,1.5\n2,2.5,-1\n", {-15.0, 2.5}, {1.5, -1.0}},
      {"EEFF and header", "EEFF,1,2\nLaser id,Elevation,Azimuth\n1,-15.0,1.5\n", {-15.0}, {1.5}},
      {"eeff", "eeff\nheader\n1,3,4\n", {3.0}, {4.0}},
      {"short lines skipped", "header\n\n1,3,4\nend,\n2,5,6\r\n", {3.0, 5.0}, {4.0, 6.0}},
      {"header only", "header\n", {}, {}},
  };
  for (const auto& c : cases) {
    UdpP40Parser<Point> parser;
    LoadCsv(parser, c.csv);
    EXPECT_TRUE(parser.correction_loaded()) << c.name;
    EXPECT_EQ(parser.elevation_correction(), c.elevations) << c.name;
    EXPECT_EQ(parser.azimuth_correction(), c.azimuths) << c.name;
  }
}

TEST(AngleCorrectionCsv, WrongIdsArePrintedAndOnlyIdsOfTheTableStored) {
  UdpP40Parser<Point> parser;
  StdoutCapture capture;
  LoadCsv(parser, "header\n1,1,1\n3,3,3\n0,9,9\n600,9,9\n");
  EXPECT_EQ(capture.Stop(),
            "laser id is wrong in correction file. laser Id:3, line2\n"
            "laser id is wrong in correction file. laser Id:0, line3\n"
            "laser id is wrong in correction file. laser Id:600, line4\n");
  // Four data lines; id 3 went to entry 2, ids 0 and 600 nowhere.
  EXPECT_EQ(parser.elevation_correction(), (std::vector<double>{1, 0, 3, 0}));
}

TEST(AngleCorrectionCsv, AtMost512LinesAreKept) {
  std::vector<tp::AngleRow> rows;
  for (int id = 1; id <= 600; ++id) rows.push_back({id, id / 10.0, 0});
  UdpP40Parser<Point> parser;
  // Keeps anything the loader prints about the surplus lines out of the test output.
  StdoutCapture capture;
  LoadCsv(parser, tp::BuildAngleCorrectionCsv(rows));
  capture.Stop();
  ASSERT_EQ(parser.elevation_correction().size(), 512u);
  // Entry 511 belongs to id 512, and 512 / 10.0 = 51.2; ids 513 to 600 are dropped without failing
  // the load.
  EXPECT_DOUBLE_EQ(parser.elevation_correction()[511], 51.2);
}

TEST(AngleCorrectionCsv, RefusedTextKeepsThePreviousCorrection) {
  UdpP40Parser<Point> parser;
  LoadCsv(parser, tp::BuildAngleCorrectionCsv({{1, -15.0, 1.5}}));
  // A field that is no number, an empty azimuth, an empty text and an id that is no number. Each
  // must return -1 and leave the earlier table whole, not partly overwritten.
  for (const std::string bad : {"header\n1,abc,0\n", "header\n1,2,\n", "", "header\nx,1,2\n"}) {
    LoadCsv(parser, bad, -1);
    EXPECT_EQ(parser.elevation_correction(), (std::vector<double>{-15.0})) << bad;
  }
  EXPECT_EQ(parser.LoadCorrectionString(nullptr, 10), -1);
}

TEST(AngleCorrectionCsv, LasersTheCorrectionLacksCountZero) {
  Frame frame(4096, 8);
  UdpP40Parser<Point> parser;
  LoadCsv(parser, tp::BuildAngleCorrectionCsv({{1, -15.0, 1.5}}));  // one line, 40 lasers
  LidarDecodedPacket out{};
  ASSERT_EQ(parser.DecodePacket(out, Datagram(TenMetresAt(9000))), 0);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  // Starts at 1 because laser 0 has the loaded correction. The others keep elevation 0 and the
  // block's 90 degrees, so laser 39 sits at x = 2539 * 0.004 = 10.156 m.
  for (std::size_t laser = 1; laser < 40; ++laser) {
    EXPECT_NEAR(frame.points[laser].x, (2500 + laser) * 0.004, 1e-4) << laser;
    EXPECT_NEAR(frame.points[laser].y, 0.0, 1e-4) << laser;
    EXPECT_EQ(frame.points[laser].z, 0.0f) << laser;
  }
}

TEST(AngleCorrectionCsv, NegativeAndNonFiniteCorrections) {
  Frame frame(4096, 8);
  UdpP40Parser<Point> parser;
  // Laser 1: -400 degrees of azimuth lands at A - 40 degrees; laser 2: an elevation of -725 degrees is -5; laser 3
  // has no finite angle: a zero point.
  LoadCsv(parser, "header\n1,0,-400\n2,-725,0\n3,inf,0\n4,0,nan\n5,1e30,0\n");
  LidarDecodedPacket out{};
  ASSERT_EQ(parser.DecodePacket(out, Datagram(TenMetresAt(9000))), 0);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  const double d0 = 2500 * 0.004;
  // 90 - 400 = -310 degrees, which is 50 degrees after one full turn.
  EXPECT_NEAR(frame.points[0].x, d0 * std::sin(50 * M_PI / 180), 1e-4);
  EXPECT_NEAR(frame.points[0].y, d0 * std::cos(50 * M_PI / 180), 1e-4);
  const double d1 = 2501 * 0.004;
  // -725 + 2 * 360 = -5 degrees.
  EXPECT_NEAR(frame.points[1].z, d1 * std::sin(-5 * M_PI / 180), 1e-4);
  // Indexes 2 to 4 are ids 3 to 5. 1e30 is finite but far outside the usable range and is treated
  // like inf and nan. Intensity is cleared too, although these lasers have non-zero reflectivity,
  // while ring still names the laser.
  for (std::size_t laser : {2u, 3u, 4u}) {
    EXPECT_EQ(frame.points[laser].x, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].y, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].z, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].intensity, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].ring, laser) << laser;
  }
}

TEST(CorrectionFiles, MessagesOfTheBaseLoaders) {
  test_support::ScratchDir dir("korva_parser");
  const std::string good = dir.Write("good.csv", tp::BuildAngleCorrectionCsv({{1, 1, 1}}));
  const std::string bad = dir.Write("bad.csv", "header\n1,x,1\n");
  const std::string firetimes = dir.Write("firetimes.csv", "laser,time\n1,0.5\n2,1.5\n");
  UdpP40Parser<Point> parser;
  // The cases share one parser and run in order: the good file has to come before the bad and the
  // missing one for the checks after the loop to show that a failed load keeps the correction.
  const struct {
    std::function<void()> load;
    const char* printed;
  } cases[] = {
      {[&] { parser.LoadCorrectionFile(good); }, "Parser correction file success!\n"},
      {[&] { parser.LoadCorrectionFile(bad); }, "Parse local correction file Error\n"},
      {[&] { parser.LoadCorrectionFile(dir.File("missing")); }, "Open correction file failed\n"},
      {[&] { parser.LoadFiretimesFile(firetimes); }, "Open firetime file success!\n"},
      {[&] { (void)parser.LoadFiretimesString(nullptr, 0); }, "load firetimes string\n"},
      {[&] { parser.GetDistanceCorrection(0, 0, *std::make_unique<double>(1.0)); }, "get distance correction\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    c.load();
    // Compares the whole output, so an extra line printed by a loader fails as well.
    EXPECT_EQ(capture.Stop(), c.printed);
  }
  EXPECT_TRUE(parser.correction_loaded());
  EXPECT_EQ(parser.elevation_correction(), (std::vector<double>{1.0}));  // the bad file kept the good one
  // The base firetime loader keeps nothing: the azimuths stay the block's.
  EXPECT_TRUE(parser.firetimes_loaded());
  EXPECT_EQ(parser.GetFiretimeCorrection(0, 600), 0.0);
  // Laser indexes just outside the range, -1 and 512, must give 0 instead of reading beyond a
  // table.
  EXPECT_EQ(parser.GetFiretimeCorrection(-1, 600), 0.0);
  EXPECT_EQ(parser.GetFiretimeCorrection(512, 600), 0.0);
  LidarDecodedPacket out{};
  ASSERT_EQ(parser.DecodePacket(out, Datagram(TenMetresAt(1234))), 0);
  EXPECT_EQ(out.azimuths[5], 1234.0f);
  StdoutCapture capture;
  // Unlike a failed correction load, which keeps the loaded state, a firetime file that cannot be
  // opened clears the flag.
  parser.LoadFiretimesFile(dir.File("missing"));
  EXPECT_EQ(capture.Stop(), "Open firetime file failed\n");
  EXPECT_FALSE(parser.firetimes_loaded());
}

// The loss counter on 6.1 datagrams with an injected clock.
class LossCounterTest : public testing::Test {
 protected:
  LossCounterTest() {
    // The lambda reads the member at every call, so a test moves the parser's time by changing
    // now_us_ and never has to wait.
    parser_.SetClock([this] { return now_us_; });
    parser_.SetLossStatisticsOnly(true);
  }
  void Receive(std::uint32_t sequence) {
    tp::BlockPacketSpec spec = Spec(Layouts()[2], 0);
    spec.sequence = sequence;
    LidarDecodedPacket out{};
    // Preset so the check below shows that the count is cleared. In this mode the datagram still
    // decodes its time and updates the counter, but yields no points.
    out.points_num = 99;
    ASSERT_EQ(parser_.DecodePacket(out, Datagram(tp::Build6_1(spec))), 0);
    EXPECT_EQ(out.points_num, 0u);  // counted only
    EXPECT_EQ(out.sensor_timestamp, k20240102);
  }
  std::int64_t now_us_ = 5000000;
  Udp6_1Parser<Point> parser_;
};

TEST_F(LossCounterTest, GapsCountLostPacketsBackwardStepsDoNot) {
  // The first number only sets the starting point; the ten numbers before it are not counted as
  // lost.
  Receive(10);
  Receive(11);
  Receive(14);  // 12 and 13 lost
  EXPECT_EQ(parser_.loss_statistics().window_lost, 2u);
  Receive(13);  // late: reordered, not lost, and not 4e9 lost
  Receive(3);
  EXPECT_EQ(parser_.loss_statistics().total_lost, 2u);
  EXPECT_EQ(parser_.loss_statistics().reordered, 2u);
  EXPECT_EQ(parser_.loss_statistics().last_sequence, 14u);
  // Compared with 14, the highest number so far, not with the late 3; otherwise 4 to 14 would be
  // counted as eleven lost packets.
  Receive(15);
  EXPECT_EQ(parser_.loss_statistics().total_lost, 2u);
  // Counts the distance in sequence numbers, 15 - 10 = 5, lost ones included, not the datagrams
  // received.
  EXPECT_EQ(parser_.loss_statistics().total_packets, 5);  // 10 -> 11 -> 14 -> 15
  // One second after the first packet the window is due. The next packet closes it: 16 is missing,
  // so 2 + 1 = 3 lost out of 17 - 10 = 7. The window then restarts at 17, while total_lost carries
  // on.
  now_us_ += 1000000;
  StdoutCapture capture;
  Receive(17);
  EXPECT_EQ(capture.Stop(), "pkt loss freq: 3/7\n");
  EXPECT_EQ(parser_.loss_statistics().window_lost, 0u);
  EXPECT_EQ(parser_.loss_statistics().total_lost, 3u);
  EXPECT_EQ(parser_.loss_statistics().start_sequence, 17u);
}

TEST_F(LossCounterTest, SequenceWrapIsOneStep) {
  Receive(0xFFFFFFFEu);
  Receive(0xFFFFFFFFu);
  // In 32-bit unsigned arithmetic 0 - 0xFFFFFFFF is 1, an ordinary step. A plain comparison of the
  // two numbers would take it for a late packet.
  Receive(0);
  Receive(1);
  EXPECT_EQ(parser_.loss_statistics().total_lost, 0u);
  EXPECT_EQ(parser_.loss_statistics().reordered, 0u);
}

}  // namespace
}  // namespace korva::lidar
