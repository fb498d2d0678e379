// Protocols 2.4 and 2.5: columns and the packet length N, malformed datagrams, frame starts on a new frame id,
// the optical model with its golden values, and the mirror corrections (binary, the 2.4 CSV, the 2.5 fallback).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "parser_test_support.h"
#include "test_support/scratch_dir.h"
#include "udp2_x_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, StdoutCapture, tp
using Mirror = Udp2xParser<Point>;

// Spec() sets only the year, so the month, day, time of day and microseconds in this value come
// from the defaults of the packet spec. Changing those defaults means changing this constant.
constexpr std::uint64_t k20240102 = 1704164645000678u;  // 2024-01-02 03:04:05 UTC and 678 us

// Ties a parser to the packet builder of the same protocol, so that one test body runs against
// both. `make` returns a new parser on each call because a parser carries state from packet to
// packet: the last frame id and the loaded correction.
struct Layout {
  const char* name;
  std::function<std::unique_ptr<Mirror>()> make;
  std::function<tp::Bytes(const tp::MirrorPacketSpec&)> build;
};
std::vector<Layout> Layouts() {
  return {
      {"2.4", [] { return std::make_unique<Udp2_4Parser<Point>>(); }, tp::Build2_4},
      {"2.5", [] { return std::make_unique<Udp2_5Parser<Point>>(); }, tp::Build2_5},
  };
}

// `blocks` blocks of `columns` columns of `lasers` / `columns` channels: column c of block b at azimuth
// (100 b + 10 c) / 512 degrees and elevation -c / 512, channel j of the block at distance 2000 + 100 b + j.
tp::MirrorPacketSpec Spec(std::size_t lasers, std::size_t columns, std::size_t blocks, std::uint8_t frame_id = 0) {
  tp::MirrorPacketSpec spec;
  spec.lasers = lasers;
  spec.columns = columns;
  spec.frame_id = frame_id;
  spec.date.year = 224;  // 2024: 200 and above minus 100, since 1900
  // Integer division: `lasers` has to be a multiple of `columns`, or the remaining channels would
  // be missing from the block. 6 lasers in 3 columns give 2 per column.
  const std::size_t per_column = lasers / columns;
  for (std::size_t b = 0; b < blocks; ++b) {
    tp::MirrorBlockSpec block;
    for (std::size_t c = 0; c < columns; ++c) {
      tp::MirrorColumnSpec column;
      column.azimuth = static_cast<std::int16_t>(100 * b + 10 * c);
      // The cast to int comes before the minus sign, so that the negation is done on a signed
      // number and not on a std::size_t.
      column.elevation = static_cast<std::int16_t>(-static_cast<int>(c));
      for (std::size_t k = 0; k < per_column; ++k) {
        // j runs on through the columns of a block. With 6 lasers and 3 columns, c = 2 and k = 1
        // give j = 5; in block 1 that is distance 2000 + 100 + 5 = 2105 and reflectivity 5, so
        // each value tells where it came from.
        const std::size_t j = c * per_column + k;
        column.channels.push_back({static_cast<std::uint16_t>(2000 + 100 * b + j), static_cast<std::uint8_t>(j)});
      }
      block.columns.push_back(column);
    }
    spec.blocks.push_back(block);
  }
  return spec;
}

// Returns the parser's own result, 0 for a decoded packet and -1 for a refused one. Without `out`
// the decoded packet goes to a local that is dropped, for tests that need just the result.
int Decode(Mirror& parser, const tp::Bytes& bytes, LidarDecodedPacket* out = nullptr) {
  LidarDecodedPacket local{};
  return parser.DecodePacket(out != nullptr ? *out : local, Datagram(bytes));
}

TEST(MirrorAngleDecode, ColumnsAndPacketLength) {
  // N by hand for L = 6, C = 3, B = 2: 2.4 ((2 x 4 + 4) x 3 + 2) x 2 + 48 = 124; 2.5 ((2 x 3 + 5) x 3 + 2) x 2 + 80
  // = 150.
  const std::size_t lengths[] = {124, 150};
  const std::vector<Layout> layouts = Layouts();
  for (std::size_t i = 0; i < 2; ++i) {
    const Layout& layout = layouts[i];
    SCOPED_TRACE(layout.name);
    // Both year bytes mean 2024: 124 is 1900 + 124, and 224 first loses 100. The timestamp
    // expected below is therefore the same in both passes.
    for (const std::uint8_t year : {124, 224}) {
      tp::MirrorPacketSpec spec = Spec(6, 3, 2, 7);
      spec.date.year = year;
      const tp::Bytes bytes = layout.build(spec);
      ASSERT_EQ(bytes.size(), lengths[i]);
      auto parser = layout.make();
      // The arguments are lasers, blocks, columns, whereas Spec() takes lasers, columns, blocks.
      // Swapping the last two would give 150 instead of 124 for 2.4: ((3 x 4 + 4) x 2 + 2) x 3 +
      // 48.
      EXPECT_EQ(parser->PacketLength(6, 2, 3), lengths[i]);
      LidarDecodedPacket out{};
      ASSERT_EQ(Decode(*parser, bytes, &out), 0);
      EXPECT_EQ(out.points_num, 12u);
      EXPECT_EQ(out.points_in_packet, 12u);
      EXPECT_EQ(out.block_num, 2);
      EXPECT_EQ(out.laser_num, 6);
      EXPECT_DOUBLE_EQ(out.distance_unit, 0.004);
      EXPECT_EQ(out.sensor_timestamp, k20240102);
      for (std::size_t b = 0; b < 2; ++b) {
        for (std::size_t j = 0; j < 6; ++j) {
          // The decoded arrays are flat, block after block, and each channel carries the angles of
          // its column. For b = 1 and j = 5, k is 11 and c is 2: azimuth 120 / 512 and elevation
          // -2 / 512 degrees.
          const std::size_t k = b * 6 + j;
          const std::size_t c = j / 2;
          EXPECT_EQ(out.distances[k], 2000 + 100 * b + j) << k;
          EXPECT_EQ(out.reflectivities[k], j) << k;
          EXPECT_FLOAT_EQ(out.azimuths[k], (100.0f * b + 10.0f * c) / 512.0f) << k;
          EXPECT_FLOAT_EQ(out.elevations[k], -static_cast<float>(c) / 512.0f) << k;
        }
      }
      EXPECT_EQ(parser->last_frame_id(), 7);
      // N is computed from the header: a datagram one byte shorter is refused, a longer one decodes.
      auto cut = layout.make();
      EXPECT_EQ(Decode(*cut, tp::Bytes(bytes.begin(), bytes.end() - 1)), -1);
      tp::Bytes longer = bytes;
      // The 40 extra bytes are not zero, and the datagram still has to decode: N sets a lower
      // bound on the size, not an exact one.
      longer.resize(bytes.size() + 40, 0xAB);
      auto padded = layout.make();
      EXPECT_EQ(Decode(*padded, longer), 0);
    }
  }
  // Negative column angles.
  tp::MirrorPacketSpec spec = Spec(2, 1, 1);
  // -5120 / 512 is -10 degrees, and -32768, the lowest 16-bit value, gives -64. Both quotients are
  // exact in a float, which is why the checks below compare with EXPECT_EQ. They read index 1, the
  // second channel, to show that the column's angles reach more than its first channel.
  spec.blocks[0].columns[0].azimuth = -5120;
  spec.blocks[0].columns[0].elevation = -32768;
  Udp2_4Parser<Point> parser;
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build2_4(spec), &out), 0);
  EXPECT_EQ(out.azimuths[1], -10.0f);
  EXPECT_EQ(out.elevations[1], -64.0f);
}

TEST(MirrorAngleDecode, MalformedDatagramsAreRefusedWithCountsCleared) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const tp::Bytes good = layout.build(Spec(6, 3, 2));
    std::vector<std::pair<const char*, tp::Bytes>> cases;
    tp::Bytes bad = good;
    bad[0] = 0xEF;
    cases.emplace_back("wrong delimiter", bad);
    cases.emplace_back("N one byte past the datagram", tp::Bytes(good.begin(), good.end() - 1));
    tp::Bytes no_columns = good;
    no_columns[tp::k2xColumnCountAt] = 0;
    cases.emplace_back("C = 0", no_columns);
    tp::Bytes uneven = good;
    uneven[tp::k2xColumnCountAt] = 4;  // 6 % 4 != 0
    // Pads the datagram well past the length its header asks for, so that the refusal has to come
    // from the uneven split and not from missing bytes.
    uneven.resize(1500, 0);
    cases.emplace_back("L % C != 0", uneven);
    tp::Bytes over = layout.build(Spec(171, 1, 2));
    over[tp::kBlockCountAt] = 3;
    over.resize(1500, 0);
    cases.emplace_back("513 points", over);
    tp::Bytes none = good;
    none[tp::kBlockCountAt] = 0;
    cases.emplace_back("no block", none);
    tp::Bytes more = good;
    // The size stays that of two blocks while the header now claims three: N becomes 38 x 3 + 48 =
    // 162 against 124 bytes for 2.4, and 35 x 3 + 80 = 185 against 150 for 2.5.
    more[tp::kBlockCountAt] = 3;
    cases.emplace_back("one block more than the datagram holds", more);
    cases.emplace_back("header only", tp::Bytes(good.begin(), good.begin() + 15));
    cases.emplace_back("14 bytes", tp::Bytes(good.begin(), good.begin() + 14));
    // The temporary unique_ptr lives until the end of the full expression, so the parser reference
    // stays valid during the call, and each case starts from a parser without history.
    for (const auto& [what, bytes] : cases) ExpectRefusedWithCountsCleared(*layout.make(), bytes, what);
    auto parser = layout.make();
    // The same bytes are accepted first and then refused as a timeout marker, by the same parser.
    // The refusal thus depends on the marking of the datagram and not on its contents.
    ASSERT_EQ(Decode(*parser, good), 0);
    LidarDecodedPacket out{};
    EXPECT_EQ(parser->DecodePacket(out, TimeoutMarker(good)), -1);
  }
}

TEST(MirrorAngleDecode, FrameStartsWheneverTheFrameIdChanges) {
  // A frame starts on any difference from the previous id, downwards too, as in 6 to 0 or 255 to
  // 0. A parser begins with id 0, so a first packet with id 0 starts no frame while a first packet
  // with id 7 does.
  const struct {
    std::vector<std::uint8_t> ids;
    std::vector<int> starts;
  } cases[] = {
      {{0, 0, 5, 5, 6, 0}, {0, 0, 1, 0, 1, 1}},
      {{7, 7}, {1, 0}},  // from the initial 0
      {{255, 0, 1}, {1, 1, 1}},
  };
  for (const Layout& layout : Layouts()) {
    for (const auto& c : cases) {
      // One parser serves a whole sequence, because each packet is compared with the id the one
      // before it left behind. A new parser per packet would compare every id with the initial 0.
      auto parser = layout.make();
      for (std::size_t i = 0; i < c.ids.size(); ++i) {
        // The flag is set on the first packet of the new frame, not on the last packet of the old
        // one.
        LidarDecodedPacket out{};
        ASSERT_EQ(Decode(*parser, layout.build(Spec(2, 1, 1, c.ids[i])), &out), 0);
        EXPECT_EQ(out.scan_complete, c.starts[i]) << layout.name << " packet " << i << " id " << int(c.ids[i]);
      }
    }
  }
}

// Offline in double (python3, the model step by step with math.tan for tanf):
//   A=20, E=-3, tA=0.5, tE=1.2, alpha=2, beta=-1.5, gamma=0.8          -> azimuth 110.496846, elevation -0.216846
//   A=-45.5, E=12.25, tA=-1.75, tE=-0.6, alpha=-3, beta=4, gamma=-2.5   -> azimuth 42.941134, elevation 6.926954
//   all offsets 0, A=10, E=5                                            -> azimuth 100, elevation 5
TEST(OpticalModel, MirrorAnglesAgainstOfflineValues) {
  const struct {
    double A, E;
    float tA, tE, alpha, beta, gamma;
    double azimuth, elevation;
  } cases[] = {
      {20, -3, 0.5f, 1.2f, 2.0f, -1.5f, 0.8f, 110.496846, -0.216846},
      {-45.5, 12.25, -1.75f, -0.6f, -3.0f, 4.0f, -2.5f, 42.941134, 6.926954},
      {10, 5, 0, 0, 0, 0, 0, 100.0, 5.0},
  };
  for (const auto& c : cases) {
    const MirrorAngles angles = OpticalModelAngles(c.A, c.E, c.tA, c.tE, c.alpha, c.beta, c.gamma);
    // The tolerance leaves room for the float tangent against the offline double values, yet is a
    // tenth of the 0.01 degree step in which ComputePoints looks angles up.
    EXPECT_NEAR(angles.azimuth, c.azimuth, 1e-3) << c.A;
    EXPECT_NEAR(angles.elevation, c.elevation, 1e-3) << c.A;
  }
}

// One point of channel 0 at column azimuth `A` and elevation `E` (degrees, multiples of 1/512), 2500 counts of
// 4 mm = 10 m away.
Point ComputeOne(Mirror& parser, double A, double E) {
  // The packet is always built as 2.4, so the parser passed in has to be a 2.4 parser even though
  // the parameter is the common base type.
  tp::MirrorPacketSpec spec = Spec(1, 1, 1);
  // The scaled angle has to fit 16 bits, so A and E must lie from -64 to just under 64 degrees. 20
  // degrees become 10240.
  spec.blocks[0].columns[0].azimuth = static_cast<std::int16_t>(A * 512);
  spec.blocks[0].columns[0].elevation = static_cast<std::int16_t>(E * 512);
  spec.blocks[0].columns[0].channels[0].distance = 2500;
  LidarDecodedPacket out{};
  EXPECT_EQ(Decode(parser, tp::Build2_4(spec), &out), 0);
  Frame frame(512, 1);
  // The packet index is set by the caller before ComputePoints. With index 0 the single point is
  // the first one of the frame, which is the one returned.
  out.packet_index = 0;
  EXPECT_EQ(parser.ComputePoints(frame, out), 0);
  EXPECT_EQ(frame.points_num.load(), 1u);
  return frame.points[0];
}

TEST(OpticalModel, GoldenPoints) {
  // All offsets 0, A = 10, E = 5, d = 10: azimuth 100, elevation 5; python3 -c "import math; r=math.radians;
  // print(10*math.cos(r(5))*math.sin(r(100)), 10*math.cos(r(5))*math.cos(r(100)), 10*math.sin(r(5)))" gives
  // 9.810603 -1.729874 0.871557. The transform is not applied to this layout.
  Udp2_4Parser<Point> plain;
  // A transform this large would move the point by far more than the 1e-5 tolerance, so the checks
  // below would show it if it were applied.
  plain.SetTransform({5.0f, 5.0f, 5.0f, 0.3f, 0.2f, 0.1f});
  const Point p = ComputeOne(plain, 10, 5);
  EXPECT_NEAR(p.x, 9.810603, 1e-5);
  EXPECT_NEAR(p.y, -1.729874, 1e-5);
  EXPECT_NEAR(p.z, 0.871557, 1e-5);
  EXPECT_EQ(p.ring, 0);
  // The decoded timestamp counts microseconds; the one stored in a point is in seconds.
  EXPECT_DOUBLE_EQ(p.timestamp, k20240102 / 1e6);
  // Mirror angles from a binary correction at resolution 100: alpha 2, beta -1.5, gamma 0.8, channel 0 offsets
  // 0.5 and 1.2. The model gives 110.496846 and -0.216846 degrees, indices 11049 and 35978: 110.49 and -0.22
  // degrees, which give (9.367264, -3.500413, -0.038397) at 10 m.
  Udp2_4Parser<Point> mirrored;
  tp::MirrorAngleCorrectionSpec correction;
  correction.channels = 1;
  // Raw values are divided by the resolution: 200 / 100 = 2, -150 / 100 = -1.5, 80 / 100 = 0.8,
  // and the channel offsets 50 and 120 become 0.5 and 1.2. This is the first row of
  // MirrorAnglesAgainstOfflineValues.
  correction.resolution = 100;
  correction.alpha = 200;
  correction.beta = -150;
  correction.gamma = 80;
  correction.azimuth_offsets = {50};
  correction.elevation_offsets = {120};
  const tp::Bytes bytes = tp::BuildMirrorAngleCorrection(correction);
  // Loading a correction prints its tables to stdout; the capture keeps them out of the test log.
  StdoutCapture quiet;
  ASSERT_EQ(mirrored.LoadCorrectionString(bytes.data(), bytes.size()), 0);
  quiet.Stop();
  const Point q = ComputeOne(mirrored, 20, -3);
  // The index is cut off, not rounded, after the angle is brought into 0 to 360 degrees:
  // 110.496846 gives 11049, and -0.216846 becomes 359.783154 and gives 35978, which is -0.22 and
  // not -0.21. The tolerance is tight enough to tell these apart.
  EXPECT_NEAR(q.x, 9.367264, 1e-5);
  EXPECT_NEAR(q.y, -3.500413, 1e-5);
  EXPECT_NEAR(q.z, -0.038397, 1e-5);
}

TEST(OpticalModel, NonFiniteAnglesGiveZeroPoints) {
  // Gamma 10 degrees; channel 0: tE infinite; channel 1: tA not a number; channel 2: alpha + tA = 90 degrees
  // (cos(s) near 0: an angle far beyond +/-2^31 hundredths); channel 3: tE = 90 at column elevation 0 (tanf(e2)
  // at the pole); channel 4: offsets 0, an ordinary point.
  Udp2_4Parser<Point> parser;
  test_support::ScratchDir dir("korva_mirror_angles");
  // The fields are id, elevation, azimuth. The first three rows after the header give alpha 0,
  // beta 0 and gamma 10; the next five are channels 0 to 4. All ids are 0 because a row's
  // position, not its id, decides its channel.
  const std::string csv =
      dir.Write("c.csv", "h\n0,0,0\n0,0,0\n0,10,0\n0,inf,0\n0,0,nan\n0,45,90\n0,90,0\n0,0,0\n");
  StdoutCapture quiet;
  parser.LoadCorrectionFile(csv);
  quiet.Stop();
  // The load succeeds although two rows are not finite; the point computation is what has to cope
  // with them.
  ASSERT_TRUE(parser.mirror_correction_loaded());
  tp::MirrorPacketSpec spec = Spec(5, 1, 2);
  // Only the azimuth is changed. The elevation stays 0 as Spec() sets it for column 0, and channel
  // 3 needs that to reach the pole at 90 degrees.
  for (auto& block : spec.blocks) block.columns[0].azimuth = 40 * 512;
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build2_4(spec), &out), 0);
  Frame frame(512, 1);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  EXPECT_EQ(frame.points_num.load(), 10u);  // zero points still count
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t j = 0; j < 4; ++j) {
      const Point& p = frame.points[b * 5 + j];
      EXPECT_EQ(p.x, 0.0f) << j;
      EXPECT_EQ(p.y, 0.0f) << j;
      EXPECT_EQ(p.z, 0.0f) << j;
      // The intensity is cleared together with the position, although channels 1 to 3 carry
      // reflectivities 1 to 3. The ring is still filled in, so a zero point can be traced to its
      // channel.
      EXPECT_EQ(p.intensity, 0.0f) << j;
      EXPECT_EQ(p.ring, j);
    }
    const Point& fine = frame.points[b * 5 + 4];
    // Channel 4 lies at 2004 x 0.004 = 8.016 m in block 0 and at 8.416 m in block 1, so 7 m
    // separates a real point from a zeroed one without depending on its direction.
    EXPECT_GT(std::hypot(fine.x, fine.y, fine.z), 7.0f);
  }
}

tp::Bytes GoodBinary(std::uint8_t channels = 3) {
  tp::MirrorAngleCorrectionSpec spec;
  spec.channels = channels;
  // With a resolution of 4 the quotients are exact in a float, so the tests can compare them with
  // EXPECT_EQ. Channel 2 has raw azimuth 3 and raw elevation -12, which become 0.75 and -3.
  spec.resolution = 4;
  spec.alpha = 8;    // 2
  spec.beta = -6;    // -1.5
  spec.gamma = 2;    // 0.5
  for (std::int16_t i = 0; i < channels; ++i) {
    spec.azimuth_offsets.push_back(static_cast<std::int16_t>(i + 1));         // 0.25 (i + 1)
    spec.elevation_offsets.push_back(static_cast<std::int16_t>(-4 * (i + 1)));  // -(i + 1)
  }
  return tp::BuildMirrorAngleCorrection(spec);
}

TEST(MirrorAngleCorrection, BinaryTables) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    auto parser = layout.make();
    const tp::Bytes bytes = GoodBinary();
    StdoutCapture capture;
    ASSERT_EQ(parser->LoadCorrectionString(bytes.data(), bytes.size()), 0);
    // The whole output is compared, so the spelling of the first line counts. Each channel line
    // gives its index, then the azimuth offset, then the elevation offset.
    EXPECT_EQ(capture.Stop(),
              "apha:2.000000, beta:-1.500000, gamma:0.500000\n"
              "0 0.250000 -1.000000 \n1 0.500000 -2.000000 \n2 0.750000 -3.000000 \n");
    ASSERT_TRUE(parser->mirror_correction_loaded());
    const MirrorAngleCorrection& c = parser->mirror_correction();
    // Slots 0 to 2 of the elevation table hold alpha, beta and gamma, and channel n sits in slot n
    // + 3 of both tables. Channel 2 is thus slot 5, and slot 6, past the three channels, stays 0.
    EXPECT_EQ(c.elevation_offsets[0], 2.0f);
    EXPECT_EQ(c.elevation_offsets[1], -1.5f);
    EXPECT_EQ(c.elevation_offsets[2], 0.5f);
    EXPECT_EQ(c.azimuth_offsets[3], 0.25f);
    EXPECT_EQ(c.elevation_offsets[5], -3.0f);
    EXPECT_EQ(c.azimuth_offsets[6], 0.0f);
    // The raw arrays are indexed by the channel itself, without the shift by 3.
    EXPECT_EQ(c.raw_azimuths[2], 3);
    EXPECT_EQ(c.raw_elevations[2], -12);
    EXPECT_EQ(c.header[0], 0xEE);
    EXPECT_EQ(c.header[6], 3);
    EXPECT_EQ(c.trailer[0], 0xA0);
    EXPECT_EQ(c.trailer[31], 0xBF);
  }
}

TEST(MirrorAngleCorrection, RefusedBinariesKeepThePreviousCorrection) {
  const tp::Bytes good = GoodBinary();
  tp::Bytes minor2 = good;
  minor2[3] = 2;
  tp::Bytes no_resolution = good;
  // Bytes 8 and 9 hold the resolution, by which every raw angle is divided; zero has to be refused
  // before that division.
  no_resolution[8] = 0;
  no_resolution[9] = 0;
  tp::Bytes delimiter = good;
  delimiter[1] = 0xFE;
  const struct {
    const char* name;
    tp::Bytes bytes;
    const char* printed;
  } cases[] = {
      {"minor version 2", minor2, "min_version is wrong!\n"},
      {"resolution 0", no_resolution, ""},
      {"one byte short", tp::Bytes(good.begin(), good.end() - 1), ""},
      {"header only", tp::Bytes(good.begin(), good.begin() + 16), ""},
      {"15 bytes", tp::Bytes(good.begin(), good.begin() + 15), ""},
      {"0xEE 0xFF only", tp::Bytes{0xEE, 0xFF}, ""},
  };
  for (const Layout& layout : Layouts()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout.name) + " " + c.name);
      auto parser = layout.make();
      // The correction loaded first has one channel while the refused ones derive from a
      // three-channel binary, so header byte 6 tells which of them the parser holds. Slot 3 alone
      // could not, since channel 0 is 0.25 in both.
      const tp::Bytes first = GoodBinary(1);
      {
        // The inner scope ends this capture before the next one begins, so the tables printed by
        // the valid load do not mix with the output under test.
        StdoutCapture quiet;
        ASSERT_EQ(parser->LoadCorrectionString(first.data(), first.size()), 0);
      }
      StdoutCapture capture;
      EXPECT_EQ(parser->LoadCorrectionString(c.bytes.data(), c.bytes.size()), -1);
      EXPECT_EQ(capture.Stop(), c.printed);
      EXPECT_EQ(parser->mirror_correction().azimuth_offsets[3], 0.25f);
      EXPECT_EQ(parser->mirror_correction().header[6], 1);
    }
  }
  // 2.4 reads no text at all.
  Udp2_4Parser<Point> parser;
  const std::string csv = tp::BuildAngleCorrectionCsv({{1, 1, 1}});
  // This concerns the call that takes bytes. A CSV reaches a 2.4 parser through LoadCorrectionFile
  // and the .csv suffix, as the next test shows.
  EXPECT_EQ(parser.LoadCorrectionString(Bytes(csv), csv.size()), -1);
  EXPECT_FALSE(parser.mirror_correction_loaded());
}

TEST(MirrorAngleCorrection, TwoPointFourFilesBySuffix) {
  test_support::ScratchDir dir("korva_mirror_angles");
  const tp::Bytes binary = GoodBinary(1);
  const std::string bin = dir.Write("good.bin", std::string(binary.begin(), binary.end()));
  const std::string bad_bin = dir.Write("bad.bin", "not a correction");
  // Rows 0 to 2 carry alpha, beta and gamma in their elevation column.
  std::string text = "id,elevation,azimuth\n1,2.0,9\n2,-1.5,9\n3,0.5,9\n4,-1,0.25\nshort,line\n5,-2,0.5\n";
  const std::string csv = dir.Write("good.csv", text);
  const std::string bad_csv = dir.Write("bad.csv", "id,elevation,azimuth\n1,x,1\n");
  const std::string other = dir.Write("good.txt", text);
  const char* kBinaryPrinted = "apha:2.000000, beta:-1.500000, gamma:0.500000\n0 0.250000 -1.000000 \n";
  // The suffix alone picks the reader. good.txt holds the same valid text as good.csv and is still
  // ignored, as are a path ending in .bi and one shorter than a suffix, all without output. A
  // known suffix is printed first, even if the file then cannot be opened.
  const struct {
    std::string path;
    std::string printed;
    bool loaded;
  } cases[] = {
      {bin,
       std::string(".bin\nload correction file from local correction.bin now!\nOpen correction file success!\n") +
           kBinaryPrinted + "Parse local Correction file Success!!!\n",
       true},
      {bad_bin,
       ".bin\nload correction file from local correction.bin now!\nOpen correction file success!\n"
       "Parse local Correction file Error!\n",
       false},
      {dir.File("missing.bin"),
       ".bin\nload correction file from local correction.bin now!\nOpen correction file failed\n", false},
      {csv, ".csv\nload correction file from local correction.csv now!\nParse local Correction file Success!\n",
       true},
      {bad_csv, ".csv\nload correction file from local correction.csv now!\nParse local Correction file faild!\n",
       false},
      {dir.File("missing.csv"),
       ".csv\nload correction file from local correction.csv now!\nopen the .csv faild\n"
       "Parse local Correction file faild!\n",
       false},
      {other, "", false},
      {dir.File("x.bi"), "", false},
      {"bin", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new parser per case, since a correction loaded by an earlier case would stay loaded and
    // hide a failure.
    Udp2_4Parser<Point> parser;
    StdoutCapture capture;
    parser.LoadCorrectionFile(c.path);
    EXPECT_EQ(capture.Stop(), c.printed);
    EXPECT_EQ(parser.mirror_correction_loaded(), c.loaded);
  }
  Udp2_4Parser<Point> parser;
  StdoutCapture quiet;
  parser.LoadCorrectionFile(csv);
  quiet.Stop();
  const MirrorAngleCorrection& c = parser.mirror_correction();
  EXPECT_EQ(c.elevation_offsets[0], 2.0f);
  EXPECT_EQ(c.elevation_offsets[1], -1.5f);
  EXPECT_EQ(c.elevation_offsets[2], 0.5f);
  // The azimuth field of the alpha row is stored like any other, though it is no channel offset.
  EXPECT_EQ(c.azimuth_offsets[0], 9.0f);
  EXPECT_EQ(c.elevation_offsets[3], -1.0f);
  EXPECT_EQ(c.azimuth_offsets[4], 0.5f);  // the short line is skipped
  EXPECT_EQ(c.header[2], 3);
  EXPECT_EQ(c.header[3], 1);
  // A CSV has no binary header, so the parser fills one in. The 64 here is not a count of rows:
  // this file describes two channels.
  EXPECT_EQ(c.header[6], 64);
  EXPECT_EQ(c.header[8], 1);
  // The same CSV and the binary give channel 0 the same offsets: the same point.
  Udp2_4Parser<Point> from_binary;
  StdoutCapture quiet2;
  from_binary.LoadCorrectionFile(bin);
  quiet2.Stop();
  // Alpha 2, beta -1.5, gamma 0.5 and channel 0 offsets 0.25 and -1 are identical in both files
  // and exact in a float, so the points are compared for equality, not closeness.
  const Point a = ComputeOne(parser, 12, 3);
  const Point b = ComputeOne(from_binary, 12, 3);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.z, b.z);
}

TEST(MirrorAngleCorrection, TwoPointFourCsvKeepsAtMost512Rows) {
  std::string text = "header\n";
  // Row i carries elevation i, so a slot shows which row filled it. Slot 511 still holds 511: the
  // 88 rows beyond the table are dropped without an error and do not overwrite the last slot.
  for (int i = 0; i < 600; ++i) text += std::to_string(i) + "," + std::to_string(i) + ",1\n";
  MirrorAngleCorrection correction;
  ASSERT_TRUE(ParseMirrorAngleCsv(Bytes(text), text.size(), &correction));
  EXPECT_EQ(correction.elevation_offsets[511], 511.0f);
}

// A 2.4 CSV describes the channels of its rows from 3 on up to the first row (alpha, beta and gamma included)
// whose angles are not finite: the optical model would give their points no position.
TEST(MirrorAngleCorrection, TwoPointFourCsvChannelsEndAtTheFirstRowWithoutFiniteAngles) {
  // Eight rows: alpha, beta, gamma and five channels; row `row`'s field `field` given as `value`.
  const auto csv = [](int row, int field, const char* value) {
    std::string text = "id,elevation,azimuth\n";
    for (int r = 0; r < 8; ++r) {
      // Field 1 is the elevation and field 2 the azimuth; a row of -1 matches nothing and leaves
      // the text unchanged. The id "x" is no number, and the rows are accepted all the same.
      text += std::string("x,") + (r == row && field == 1 ? value : "1.5") + "," +
              (r == row && field == 2 ? value : "-0.5") + "\n";
    }
    return text;
  };
  // Channel n is row n + 3, so a bad value in row 5 is channel 2 and leaves channels 0 and 1: a
  // count of 2. 4e38 exceeds the largest float, about 3.4028e38, and turns infinite, while 3.4e38
  // still fits.
  const struct {
    const char* name;
    std::string text;
    std::size_t channels;
  } cases[] = {
      {"every row", csv(-1, 0, ""), 5},
      {"channel 2's elevation no number", csv(5, 1, "nan"), 2},
      {"channel 4's azimuth infinite", csv(7, 2, "inf"), 4},
      {"channel 0's azimuth minus infinity", csv(3, 2, "-inf"), 0},
      {"alpha no number", csv(0, 1, "NaN"), 0},
      {"gamma's unused azimuth no number", csv(2, 2, "nan"), 0},
      {"channel 1 beyond a float", csv(4, 1, "4e38"), 1},
      {"channel 1 at the largest float", csv(4, 1, "3.4e38"), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorAngleCorrection correction;
    // Parsing succeeds even when no usable channel remains, so a caller has to look at `channels`
    // and not just at the result.
    ASSERT_TRUE(ParseMirrorAngleCsv(Bytes(c.text), c.text.size(), &correction));
    EXPECT_EQ(correction.channels, c.channels);
  }
}

TEST(MirrorAngleCorrection, TwoPointFiveFallsBackToTheAngleCsv) {
  Udp2_5Parser<Point> parser;
  // Row id - 1 of both tables, without the shift by 3 of the binary.
  const std::string csv = tp::BuildAngleCorrectionCsv({{1, 2.0, 0.0}, {2, -1.5, 0.0}, {4, -1.0, 0.25}}, true);
  StdoutCapture capture;
  ASSERT_EQ(parser.LoadCorrectionString(Bytes(csv), csv.size()), 0);
  // Id 4 on the third row draws a message but is kept, in slot 3, and slot 2 is left out of the
  // listing. The columns are elevation then azimuth, the reverse of what a binary correction
  // prints.
  EXPECT_EQ(capture.Stop(),
            "laser id is wrong in correction file. laser Id:4, line3\n"
            "0 2.000000 0.000000 \n1 -1.500000 0.000000 \n3 -1.000000 0.250000 \n");
  ASSERT_TRUE(parser.mirror_correction_loaded());
  const MirrorAngleCorrection& c = parser.mirror_correction();
  // Slots 0 and 1, which hold alpha and beta in a binary correction, are filled here by the rows
  // with ids 1 and 2.
  EXPECT_EQ(c.elevation_offsets[0], 2.0f);
  EXPECT_EQ(c.elevation_offsets[1], -1.5f);
  EXPECT_EQ(c.elevation_offsets[3], -1.0f);
  EXPECT_EQ(c.azimuth_offsets[3], 0.25f);
  // A text the CSV refuses keeps the correction.
  const std::string bad = "header\n1,x,0\n";
  EXPECT_EQ(parser.LoadCorrectionString(Bytes(bad), bad.size()), -1);
  EXPECT_EQ(parser.mirror_correction().elevation_offsets[3], -1.0f);
}

TEST(MirrorAngleCorrection, TwoPointFiveFileMessages) {
  test_support::ScratchDir dir("korva_mirror_angles");
  const tp::Bytes binary = GoodBinary(1);
  // The file name has no suffix: unlike 2.4, this parser does not choose the reader by the path.
  const std::string bin = dir.Write("c", std::string(binary.begin(), binary.end()));
  tp::Bytes broken = binary;
  broken[3] = 7;
  const std::string bad = dir.Write("bad", std::string(broken.begin(), broken.end()));
  // The messages resemble those of 2.4 but differ in punctuation, such as "success" without an
  // exclamation mark, and are compared character by character. They cannot be shared between the
  // two tests.
  const struct {
    std::string path;
    std::string printed;
  } cases[] = {
      {bin,
       "load correction file from local correction file now!\nOpen correction file success\n"
       "apha:2.000000, beta:-1.500000, gamma:0.500000\n0 0.250000 -1.000000 \n"
       "Parse local Correction file Success!!!\n"},
      {bad,
       "load correction file from local correction file now!\nOpen correction file success\nmin_version is wrong!\n"
       "Parse local Correction file Error\n"},
      {dir.File("missing"), "load correction file from local correction file now!\nOpen correction file failed\n"},
  };
  for (const auto& c : cases) {
    Udp2_5Parser<Point> parser;
    StdoutCapture capture;
    parser.LoadCorrectionFile(c.path);
    EXPECT_EQ(capture.Stop(), c.printed);
  }
}

}  // namespace
}  // namespace korva::lidar
