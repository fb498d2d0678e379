// Protocols 1.4, 3.1 and 3.2: decode tables from the builders (flags, units, safety section, codes, times),
// malformed datagrams, frame starts, the 1.4 firetime correction and file, the angle correction at 3.x decode,
// the 3.2 firetime file, the loss counter and the distance correction the library never enables.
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
#include "udp1_4_parser.h"
#include "udp3_x_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, StdoutCapture, tp
using Parser = GeneralParser<Point>;

// Whole seconds 1704164645 times 1,000,000 plus 678. The builders' default date, with the year
// that Blocks() sets, must decode to this value, so changing either one breaks the timestamp
// checks of several tests.
constexpr std::uint64_t k20240102 = 1704164645000678u;  // 2024-01-02 03:04:05 UTC and 678 us

// Block b gets azimuth + b x step in hundredths of a degree, and laser l in it gets distance 1000
// + 10b + l and reflectivity l + b. Blocks(6, 2, 30000), for example, puts 30020, 1015 and 6 at
// block 1, laser 5. The expectations below are computed from this pattern, and a step of 0 gives
// all blocks the same azimuth.
tp::BlockPacketSpec Blocks(std::size_t lasers, std::size_t blocks, std::uint16_t azimuth, std::uint16_t step = 20) {
  tp::BlockPacketSpec spec;
  spec.lasers = lasers;
  spec.blocks = tp::SweepBlocks(blocks, lasers, azimuth, step);
  spec.distance_unit_mm = 4;
  spec.spin_speed = 1200;
  spec.date.year = 124;  // 2024 under every year rule of these layouts
  return spec;
}

// Returns 0 for an accepted datagram and -1 for a refused one. The parser keeps its state from
// call to call, which the frame start and loss tests rely on. Pass `out` when a test reads decoded
// fields; without it they go into a local packet that is dropped.
int Decode(Parser& parser, const tp::Bytes& bytes, LidarDecodedPacket* out = nullptr) {
  LidarDecodedPacket local{};
  return parser.DecodePacket(out != nullptr ? *out : local, Datagram(bytes));
}

// The flagged layouts' tail T, worked out from the header as the layout table gives it.
std::size_t FlaggedTail(const tp::BlockPacketSpec& spec) {
  // A block takes 2 bytes of azimuth and one unit per laser. For 5 lasers and 3 blocks with 3-byte
  // units the tail starts at 12 + 3 x 17 + 4 = 67; with 4-byte units and the safety section it
  // starts at 12 + 3 x 22 + 4 + 17 = 99. The sequence number is missing from the sum because it
  // follows the 26 tail bytes and so does not move the tail.
  const std::size_t unit = spec.four_byte_units ? 4 : 3;
  return 12 + spec.blocks.size() * (2 + unit * spec.lasers) + 4 + (spec.with_safety ? 17 : 0);
}

// The three switches change a datagram's length independently: the safety section adds 17 bytes
// before the tail, 4-byte units add one byte per channel, and the sequence adds 4 bytes at the
// end.
struct FlaggedCase {
  const char* name;
  bool sequence;
  bool safety;
  bool four_byte_units;
};
// No flag, then each flag alone, then all together: a single-flag failure points at one offset,
// while the last row shows whether the offsets add up.
const FlaggedCase kFlaggedCases[] = {
    {"flags 0", false, false, false},
    {"safety section", false, true, false},
    {"4-byte units", false, false, true},
    {"sequence", true, false, false},
    {"every flag", true, true, true},
};

// Size and spin speed position are checked on the built bytes first, so that a builder that drifts
// from the layout fails there and not as a puzzling decode error further down.
TEST(FlaggedDecode, Layout1_4Table) {
  for (const FlaggedCase& c : kFlaggedCases) {
    SCOPED_TRACE(c.name);
    tp::BlockPacketSpec spec = Blocks(5, 3, 100);
    spec.with_sequence = c.sequence;
    spec.sequence = 77;
    spec.with_safety = c.safety;
    spec.state_code = 5;
    spec.four_byte_units = c.four_byte_units;
    spec.mode_code = 2;
    const tp::Bytes bytes = tp::Build1_4(spec);
    const std::size_t tail = FlaggedTail(spec);
    ASSERT_EQ(bytes.size(), tail + 26 + (c.sequence ? 4u : 0u));
    // This is the low byte of 1200 (0x04B0), which is 0xB0. With the sequence flag set it also
    // proves that the 4 extra bytes lie behind the tail.
    EXPECT_EQ(bytes[tail + 13], 1200 & 0xFF);  // the spin speed where the layout table puts it
    // Written out in plain numbers, 12 + 3 x 17 + 4 = 67, so that FlaggedTail() is not checked
    // against itself.
    if (!c.safety && !c.four_byte_units) {
      EXPECT_EQ(tail, 12 + 3 * (2 + 3 * 5) + 4u);
    }
    Udp1_4Parser<Point> parser;
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(parser, bytes, &out), 0);
    EXPECT_EQ(out.points_num, 15u);
    EXPECT_EQ(out.points_in_packet, 15u);
    EXPECT_EQ(out.block_num, 3);
    EXPECT_EQ(out.laser_num, 5);
    EXPECT_DOUBLE_EQ(out.distance_unit, 0.004);
    EXPECT_EQ(out.spin_speed, 1200);
    EXPECT_EQ(out.sensor_timestamp, k20240102);
    // The spec always carries state 5, but the builder has a place for it only in the safety
    // section; without that section the parser must report kNoStateCode and not a byte of some
    // other field.
    EXPECT_EQ(out.state_code, c.safety ? 5 : kNoStateCode);
    EXPECT_EQ(out.mode_code, 2);
    // The packet's block azimuth is that of its last block: 100 + 2 x 20 = 140.
    EXPECT_EQ(out.block_azimuth, 140);
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t l = 0; l < 5; ++l) {
        // Points are stored block after block, lasers in order within a block. Block 2, laser 4 is
        // therefore k = 14, with distance 1024, reflectivity 6 and azimuth 140. Unequal counts of
        // 5 and 3 make a swapped index show up.
        const std::size_t k = b * 5 + l;
        EXPECT_EQ(out.distances[k], 1000 + 10 * b + l) << k;
        EXPECT_EQ(out.reflectivities[k], l + b) << k;
        EXPECT_EQ(out.azimuths[k], 100.0f + 20.0f * b) << k;
        EXPECT_EQ(out.elevations[k], 0.0f) << k;
      }
    }
    // A separate parser, so that the refusal cannot come from state left by the datagram decoded
    // above. One missing byte at the end is enough, whether it belongs to the tail or to the
    // sequence number.
    Udp1_4Parser<Point> cut;
    EXPECT_EQ(Decode(cut, tp::Bytes(bytes.begin(), bytes.end() - 1)), -1);
  }
}

// Same scheme as for 1.4, with the two fixed sizes worked out by hand: 16 + 2 x 20 = 56 bytes
// before the tail, or 73 with the safety section. Index 6 + 5 is block 1, laser 5.
TEST(FlaggedDecode, Layout3_2Table) {
  for (const FlaggedCase& c : kFlaggedCases) {
    SCOPED_TRACE(c.name);
    tp::BlockPacketSpec spec = Blocks(6, 2, 30000);
    spec.with_sequence = c.sequence;
    spec.with_safety = c.safety;
    spec.four_byte_units = c.four_byte_units;
    const tp::Bytes bytes = tp::Build3_2(spec);
    const std::size_t tail = FlaggedTail(spec);
    ASSERT_EQ(bytes.size(), tail + 26 + (c.sequence ? 4u : 0u));
    if (!c.safety && !c.four_byte_units) {
      EXPECT_EQ(tail, 16 + 2 * (2 + 3 * 6u));
    }
    if (c.safety && !c.four_byte_units) {
      EXPECT_EQ(tail, 16 + 2 * (2 + 3 * 6u) + 17);
    }
    Udp3_2Parser<Point> parser;
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(parser, bytes, &out), 0);
    EXPECT_EQ(out.points_num, 12u);
    EXPECT_EQ(out.spin_speed, 1200);
    EXPECT_EQ(out.sensor_timestamp, k20240102);
    EXPECT_EQ(out.state_code, kNoStateCode);  // the 3.2 safety section carries nothing the library reads
    EXPECT_EQ(out.distances[6 + 5], 1015);
    EXPECT_EQ(out.reflectivities[6 + 5], 6);
    // No correction: the raw block azimuth, elevation 0.
    EXPECT_EQ(out.azimuths[6 + 5], 30020.0f);
    EXPECT_EQ(out.elevations[6 + 5], 0.0f);
    Udp3_2Parser<Point> cut;
    EXPECT_EQ(Decode(cut, tp::Bytes(bytes.begin(), bytes.end() - 1)), -1);
  }
}

// 3.1 takes no flags here: its units have 4 bytes and its length depends on the counts alone, 12 +
// 3 x 18 + 28 = 94. The point checked, 2 x 4 + 3 = 11, is the last of the packet, with distance
// 1000 + 20 + 3.
TEST(FlaggedDecode, Layout3_1Table) {
  tp::BlockPacketSpec spec = Blocks(4, 3, 500);
  spec.sequence = 9;
  const tp::Bytes bytes = tp::Build3_1(spec);
  ASSERT_EQ(bytes.size(), 12 + 3 * (2 + 4 * 4) + 28u);
  Udp3_1Parser<Point> parser;
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, bytes, &out), 0);
  EXPECT_EQ(out.points_num, 12u);
  EXPECT_EQ(out.spin_speed, 1200);
  // The speed is kept in the parser as well as in the packet, and the two must agree after a
  // decode.
  EXPECT_EQ(parser.spin_speed(), 1200);
  EXPECT_EQ(out.sensor_timestamp, k20240102);
  EXPECT_EQ(out.block_azimuth, 540);
  EXPECT_EQ(out.distances[2 * 4 + 3], 1023);
  EXPECT_EQ(out.azimuths[2 * 4 + 3], 540.0f);
  EXPECT_EQ(out.elevations[2 * 4 + 3], 0.0f);
  Udp3_1Parser<Point> cut;
  EXPECT_EQ(Decode(cut, tp::Bytes(bytes.begin(), bytes.end() - 1)), -1);
}

// The layouts read the same year byte differently, so one date is sent through all three. Year 24
// is 1924 for 1.4, before the epoch, and gives 0, while 3.x takes it as 2024. Year 70 is 1970 for
// 1.4: 03:04:05 on January 1 is 11045 seconds.
TEST(FlaggedDecode, ModeCodeAndTimes) {
  const struct {
    std::uint8_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint64_t time_1_4;  // 1900 + year, below 70: 0
    std::uint64_t time_3_x;  // below 100: 2000 + year
  } cases[] = {
      {124, 1, 2, k20240102, k20240102},
      {24, 1, 2, 0, k20240102},
      {60, 1, 2, 0, 2840238245000678u},  // 2060-01-02 03:04:05
      {69, 13, 2, 0, 3155857445000678u},  // month 13 of 2069 is 2070-01-02; for 1.4 year 69 gives 0
      {70, 1, 1, 11045000678u, 3155771045000678u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.year));
    tp::BlockPacketSpec spec = Blocks(2, 1, 0);
    spec.date.year = c.year;
    spec.date.month = c.month;
    spec.date.day = c.day;
    Udp1_4Parser<Point> p14;
    Udp3_1Parser<Point> p31;
    Udp3_2Parser<Point> p32;
    // One packet serves all three parsers, so each decode has to overwrite the timestamp of the
    // one before, also where the right value is 0.
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(p14, tp::Build1_4(spec), &out), 0);
    EXPECT_EQ(out.sensor_timestamp, c.time_1_4);
    ASSERT_EQ(Decode(p31, tp::Build3_1(spec), &out), 0);
    EXPECT_EQ(out.sensor_timestamp, c.time_3_x);
    ASSERT_EQ(Decode(p32, tp::Build3_2(spec), &out), 0);
    EXPECT_EQ(out.sensor_timestamp, c.time_3_x);
  }
  // Year 0: big-endian epoch seconds from the day byte on (65 93 7D 25 = 1704164645), in every layout.
  tp::BlockPacketSpec spec = Blocks(2, 1, 0);
  // EpochDate() spreads the seconds over the date bytes after the year; the check on the day byte
  // makes sure the most significant byte, 0x65, comes first before the parsers are asked to read
  // it.
  spec.date = tp::EpochDate(k20240102);
  ASSERT_EQ(spec.date.day, 0x65);
  for (auto build : {tp::Build1_4, tp::Build3_1, tp::Build3_2}) {
    Udp1_4Parser<Point> p14;
    Udp3_1Parser<Point> p31;
    Udp3_2Parser<Point> p32;
    // The parser must match the builder, and the casts are needed because the conditional operator
    // finds no common type among pointers to three different classes. The same reason holds for
    // the casts to Parser& further down.
    Parser* parser = build == tp::Build1_4 ? static_cast<Parser*>(&p14)
                     : build == tp::Build3_1 ? static_cast<Parser*>(&p31)
                                             : static_cast<Parser*>(&p32);
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(*parser, build(spec), &out), 0);
    EXPECT_EQ(out.sensor_timestamp, k20240102);
  }
  // mode_code is the low 4 bits of tail byte 11.
  tp::BlockPacketSpec moded = Blocks(2, 1, 0);
  tp::Bytes bytes = tp::Build1_4(moded);
  // 0x53 has 5 in the high half and 3 in the low half; the parser has to mask the 5 away, or mode
  // 3 would come out as 83.
  bytes[FlaggedTail(moded) + 11] = 0x53;
  Udp1_4Parser<Point> parser;
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, bytes, &out), 0);
  EXPECT_EQ(out.mode_code, 3);
}

// One layout of this file: its parser and builder.
struct Layout {
  // `make` returns a new parser on every call, with no azimuth, correction or loss count from an
  // earlier datagram, so a loop can give each case its own. `build` must produce the layout that
  // this parser reads.
  const char* name;
  std::function<std::unique_ptr<Parser>()> make;
  std::function<tp::Bytes(const tp::BlockPacketSpec&)> build;
};
std::vector<Layout> Layouts() {
  return {
      {"1.4", [] { return std::make_unique<Udp1_4Parser<Point>>(); }, tp::Build1_4},
      {"3.1", [] { return std::make_unique<Udp3_1Parser<Point>>(); }, tp::Build3_1},
      {"3.2", [] { return std::make_unique<Udp3_2Parser<Point>>(); }, tp::Build3_2},
  };
}

// Each case alters one thing in an accepted datagram and goes to a fresh parser.
// ExpectRefusedWithCountsCleared() takes the place of a plain check on -1, since a caller that
// overlooks the result must not find point counts left over in the packet.
TEST(FlaggedDecode, MalformedDatagramsAreRefusedWithCountsCleared) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    // The std::string on the right makes this compare characters; two `const char*` operands would
    // compare addresses. 3.1 is left out of the flag cases because they depend on optional
    // sections.
    const bool flagged = layout.name != std::string("3.1");
    const tp::Bytes good = layout.build(Blocks(4, 3, 0));
    std::vector<std::pair<std::string, tp::Bytes>> cases;
    tp::Bytes bad = good;
    bad[1] = 0xFE;
    cases.emplace_back("wrong delimiter", bad);
    cases.emplace_back("tail one byte past the datagram", tp::Bytes(good.begin(), good.end() - 1));
    tp::Bytes big = good;
    big[tp::kLaserCountAt] = 171;
    big[tp::kBlockCountAt] = 3;
    big.resize(1500, 0);  // 513 points, refused however long the datagram
    cases.emplace_back("513 points", big);
    tp::Bytes none = good;
    none[tp::kBlockCountAt] = 0;
    cases.emplace_back("no block", none);
    tp::Bytes lasers = good;
    lasers[tp::kLaserCountAt] = 0;
    cases.emplace_back("no laser", lasers);
    tp::Bytes more = good;
    // The count alone grows, so the parser must look for the tail one block further on: 14 bytes
    // for four 3-byte units, 18 for four 4-byte units, and the datagram ends before that.
    more[tp::kBlockCountAt] = 4;
    cases.emplace_back("one block more than the datagram holds", more);
    if (flagged) {
      // The flags announce bytes that the datagram does not have, such as 4 for the sequence or 17
      // for the safety section. The parser must add them to the needed length before it reads from
      // the shifted positions.
      for (const std::uint8_t flag : {tp::kSequenceFlag, tp::kSafetyFlag, tp::kConfidenceFlag}) {
        tp::Bytes flagged_bytes = good;
        flagged_bytes[tp::kFlagsAt] = flag;
        cases.emplace_back("flag " + std::to_string(flag) + " without its bytes", flagged_bytes);
      }
    }
    cases.emplace_back("header only", tp::Bytes(good.begin(), good.begin() + 12));
    cases.emplace_back("pre-header only", tp::Bytes(good.begin(), good.begin() + 6));
    cases.emplace_back("empty", tp::Bytes{});
    for (const auto& [what, bytes] : cases) ExpectRefusedWithCountsCleared(*layout.make(), bytes, what);
    auto parser = layout.make();
    // The unaltered datagram must decode, or the refusals above would prove nothing about their
    // single edits. The same parser then refuses the timeout marker, so an earlier success does
    // not let it through.
    ASSERT_EQ(Decode(*parser, good), 0);
    LidarDecodedPacket out{};
    EXPECT_EQ(parser->DecodePacket(out, TimeoutMarker(good)), -1);
  }
}

TEST(FlaggedDecode, Layout1_4TakesAtMostEightBlocks) {
  // Eight blocks of one laser decode; a ninth (the datagram long enough for it) is refused: the azimuth states
  // hold 2 bits for each of 8 blocks.
  const tp::Bytes eight = tp::Build1_4(Blocks(1, 8, 0));
  Udp1_4Parser<Point> parser;
  ASSERT_EQ(Decode(parser, eight), 0);
  tp::Bytes nine = eight;
  nine[tp::kBlockCountAt] = 9;
  // The 5 bytes are what one more block of one laser needs, 2 for the azimuth and 3 for the unit,
  // so the length is sufficient and the refusal rests on the block count.
  nine.resize(eight.size() + 5, 0);
  EXPECT_EQ(Decode(parser, nine), -1);
  // The same nine blocks are fine for 3.2.
  tp::Bytes nine_3_2 = tp::Build3_2(Blocks(1, 9, 0));
  Udp3_2Parser<Point> other;
  EXPECT_EQ(Decode(other, nine_3_2), 0);
}

TEST(FlaggedDecode, AzimuthStatesAreTwoBitsPerBlockFromTheTop) {
  // Blocks 0..3 with states 1, 2, 3, 0: bits 15-14 = 01, 13-12 = 10, 11-10 = 11, 9-8 = 00 -> 0x6C00.
  tp::BlockPacketSpec spec = Blocks(1, 4, 0);
  const std::uint8_t states[] = {1, 2, 3, 0};
  for (std::size_t b = 0; b < 4; ++b) spec.blocks[b].azimuth_state = states[b];
  const tp::Bytes bytes = tp::Build1_4(spec);
  const std::size_t tail = FlaggedTail(spec);
  // The 16 bits are stored low byte first, so blocks 0 to 3 land in the second byte. Blocks 4 to 7
  // would fill the first, which stays 0 here. No parser is involved: this pins the builder that
  // the firetime decode test below depends on.
  EXPECT_EQ(bytes[tail + 9], 0x00);
  EXPECT_EQ(bytes[tail + 10], 0x6C);
}

// A firetime table whose column c of laser l holds (1000 (c + 1), 10 (c + 1)) + l nanoseconds, threshold 1500.
tp::FiretimeRow FiretimeRowFor(long long id) {
  tp::FiretimeRow row;
  row.id = id;
  for (std::size_t c = 0; c < 8; ++c) {
    // Even places hold the value for distances at or above the threshold, odd places the one for
    // shorter distances. Ids count from 1 and lasers from 0, hence id - 1: id 4, column 5 gives
    // 1000 x 6 + 3 = 6003.
    row.values[2 * c] = 1000 * static_cast<long long>(c + 1) + id - 1;
    row.values[2 * c + 1] = 10 * static_cast<long long>(c + 1) + id - 1;
  }
  return row;
}
// Gives lines for ids 1 to `lasers` without gaps; 128 is the most the parser accepts, and the file
// test appends bad lines to shorter texts.
std::string FiretimeText(std::size_t lasers) {
  std::vector<tp::FiretimeRow> rows;
  for (std::size_t id = 1; id <= lasers; ++id) rows.push_back(FiretimeRowFor(static_cast<long long>(id)));
  return tp::Build1_4Firetimes(1500, rows);
}

TEST(Firetime1_4, CorrectionByModeStateDistanceAndLaser) {
  FiretimeTable1_4 table;
  const std::string text = FiretimeText(128);
  ASSERT_EQ(ParseFiretimeTable1_4(Bytes(text), text.size(), &table), FiretimeTextStatus::kOk);
  EXPECT_EQ(table.firetime_threshold, 1500.0);
  // Mode and state together choose the column: mode 0 starts at column 0, mode 2 at 4 and mode 3
  // at 6, and the state is added. Mode 2 with state 1 is column 5. Modes 1 and 15 have no columns,
  // and a column above 7 or a laser above 127 must yield 0 and not read past the table.
  const struct {
    std::size_t laser;
    unsigned mode;
    unsigned state;
    std::uint16_t distance;
    double nanoseconds;  // 0: no correction
  } cases[] = {
      {0, 0, 2, 1500, 3000},   // column 2, at the threshold: the first value
      {0, 0, 2, 1499, 30},     // below it: the second
      {3, 2, 1, 2000, 6003},   // column 5
      {0, 3, 1, 2000, 8000},   // column 7
      {0, 3, 2, 2000, 0},      // column 8: outside the table
      {0, 3, 3, 2000, 0},      // column 9
      {0, 1, 0, 2000, 0},      // mode 1
      {0, 15, 0, 2000, 0},
      {127, 0, 0, 2000, 1127},
      {128, 0, 0, 2000, 0},    // laser 128
      {254, 0, 0, 2000, 0},
  };
  // A speed in rpm times 6 is degrees per second, and nanoseconds bring in 1e-9, hence 6e-9. 3000
  // ns at 600 rpm is 0.0108 degrees. The function returns degrees; the decode multiplies by 100
  // for its hundredths.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(FiretimeCorrection1_4(table, c.laser, c.mode, c.state, c.distance, 600),
                     c.nanoseconds * 600 * 6e-9)
        << c.laser << " mode " << c.mode << " state " << c.state;
  }
}

TEST(Firetime1_4, GoldenCorrectionInTheDecode) {
  // 1000 ns at 600 rpm (3600 degrees/s) is 0.0036 degrees: 0.36 hundredths on the block azimuth.
  test_support::ScratchDir dir("korva_firetime14");
  tp::FiretimeRow row;
  row.id = 1;
  // With threshold 0 all distances count as far, so the even places are the ones used. Column 7
  // gets 999 and not 1000 so that picking the wrong column moves the azimuth by 0.00036, more than
  // EXPECT_FLOAT_EQ tolerates near 1000.
  row.values[0] = 1000;  // column 0 (mode 0, state 0), far
  row.values[1] = 1000;
  row.values[2 * 7] = 999;  // column 7: mode 3, state 1
  const std::string path = dir.Write("firetimes.csv", tp::Build1_4Firetimes(0, {row}));
  Udp1_4Parser<Point> parser;
  StdoutCapture capture;
  parser.LoadFiretimesFile(path);
  EXPECT_EQ(capture.Stop(), "Open firetime file success!\n");
  ASSERT_TRUE(parser.firetimes_loaded());
  // Step 0 keeps both blocks at 1000, so a difference between points comes from the correction
  // alone. Points 0 and 1 are lasers 0 and 1 of block 0, and point 2 is laser 0 of block 1.
  tp::BlockPacketSpec spec = Blocks(2, 2, 1000, 0);
  spec.spin_speed = 600;
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build1_4(spec), &out), 0);
  EXPECT_FLOAT_EQ(out.azimuths[0], 1000.36f);
  EXPECT_FLOAT_EQ(out.azimuths[1], 1000.0f);  // laser 2 has no firetimes
  // Mode 3 with states 1 and 3: column 7, and column 9, which lies outside the table and corrects nothing.
  spec.mode_code = 3;
  spec.blocks[0].azimuth_state = 1;
  spec.blocks[1].azimuth_state = 3;
  ASSERT_EQ(Decode(parser, tp::Build1_4(spec), &out), 0);
  EXPECT_FLOAT_EQ(out.azimuths[0], 1000.0f + 999 * 600 * 6e-9f * 100);
  EXPECT_FLOAT_EQ(out.azimuths[2], 1000.0f);
}

// Each case loads a good table of two lasers first and the file under test second. That shows both
// halves of a refusal: the correction is switched off even though it was on before, and the stored
// values stay as they were.
TEST(Firetime1_4, FileTable) {
  test_support::ScratchDir dir("korva_firetime14");
  std::string short_line = FiretimeText(3);
  // A line needs 17 fields, the id and 8 pairs of values. This one has 4, and it makes the whole
  // file fail although the three lines before it are complete.
  short_line += "4,1,2,3\n";
  const struct {
    const char* name;
    std::string text;
    const char* printed;
    bool loaded;
  } cases[] = {
      {"128 lasers", FiretimeText(128), "Open firetime file success!\n", true},
      {"a short line", short_line, "nvalid input file!\n", false},
      {"129 lines", FiretimeText(128) + "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n", "Invalid input file!\n", false},
      {"id 0", tp::Build1_4Firetimes(5, {FiretimeRowFor(0)}), "nvalid input file!\n", false},
      {"id 129", tp::Build1_4Firetimes(5, {FiretimeRowFor(129)}), "nvalid input file!\n", false},
      {"not a number", FiretimeText(1) + "2,x,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n", "nvalid input file!\n", false},
      {"a NaN", FiretimeText(1) + "2,1,2,3,4,5,6,7,nan,9,10,11,12,13,14,15,16\n", "nvalid input file!\n", false},
      {"an infinity", FiretimeText(1) + "2,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,-inf\n", "nvalid input file!\n", false},
      {"headers only", "threshold 7.5,x\nh\nh\n", "Open firetime file success!\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Udp1_4Parser<Point> parser;
    const std::string good = dir.Write("good.csv", FiretimeText(2));
    parser.LoadFiretimesFile(good);
    ASSERT_TRUE(parser.firetimes_loaded());
    // A copy taken before the second load; a reference to the parser's own table would compare
    // equal whatever the load did to it.
    const FiretimeTable1_4 before = parser.firetime_table();
    const std::string path = dir.Write("firetimes.csv", c.text);
    // Started after the good file is loaded, so that the text compared is that of the second load
    // alone.
    StdoutCapture capture;
    parser.LoadFiretimesFile(path);
    EXPECT_EQ(capture.Stop(), c.printed);
    EXPECT_EQ(parser.firetimes_loaded(), c.loaded);
    if (!c.loaded) {
      // Refused: the correction is off and the previous table kept.
      EXPECT_EQ(parser.firetime_table().values, before.values);
      EXPECT_EQ(parser.firetime_table().firetime_threshold, 1500.0);
    }
  }
  Udp1_4Parser<Point> parser;
  StdoutCapture capture;
  parser.LoadFiretimesFile(dir.File("missing"));
  EXPECT_EQ(capture.Stop(), "Open firetime file failed\n");
  EXPECT_FALSE(parser.firetimes_loaded());
  FiretimeTable1_4 table;
  // The lasers described run from id 1 to the first id no line gives.
  const struct {
    std::vector<long long> ids;
    std::size_t lasers;
  } described[] = {{{1, 2, 3}, 3}, {{3, 1, 2}, 3}, {{1, 2, 4}, 2}, {{1, 1, 3}, 1}, {{2, 3}, 0}, {{}, 0}};
  // The same table object goes through all parses, so the laser count must be worked out afresh
  // each time. Line order does not matter, as {3, 1, 2} gives 3. In {1, 1, 3} the repeated id
  // fills no gap: id 2 is missing and the count is 1.
  for (const auto& d : described) {
    std::vector<tp::FiretimeRow> rows;
    for (const long long id : d.ids) rows.push_back(FiretimeRowFor(id));
    const std::string ids = tp::Build1_4Firetimes(5, rows);
    ASSERT_EQ(ParseFiretimeTable1_4(Bytes(ids), ids.size(), &table), FiretimeTextStatus::kOk);
    EXPECT_EQ(table.lasers, d.lasers) << testing::PrintToString(d.ids);
  }
  // The threshold is the digits and points of line 1's first field.
  const std::string text = "Threshold: 12.5 counts,other\nh\nh\n";
  ASSERT_EQ(ParseFiretimeTable1_4(Bytes(text), text.size(), &table), FiretimeTextStatus::kOk);
  EXPECT_EQ(table.firetime_threshold, 12.5);
}

// Block azimuths (one block per datagram) and whether each datagram starts a frame.
struct StartCase {
  // Degrees, whereas the azimuths below are hundredths of a degree. `starts` needs one entry per
  // azimuth, since the test reads both with the same index.
  float frame_start;
  std::vector<std::uint16_t> azimuths;
  std::vector<int> starts;
};

TEST(FrameStart1_4, FrameStartAzimuthAndWrapSeen) {
  // A start needs two things: a wrap seen since the last start, and a block at or beyond the
  // chosen azimuth. In the first case 35900 starts a frame and uses up the wrap, so 35950 does
  // not; the fall to 100 is a new wrap, 35899 is still short, and 35900 starts again.
  const StartCase cases[] = {
      // 359.0: the first block at or beyond 359.00 degrees, before the first wrap too, then after each wrap.
      {359.0f, {100, 35800, 35900, 35950, 100, 35899, 35900}, {0, 0, 1, 0, 0, 0, 1}},
      {359.0f, {35900, 35950, 35990, 35999}, {1, 0, 0, 0}},
      // A drop of 300 is no wrap, 301 is.
      {359.0f, {35900, 35600, 35900, 35599, 35900}, {1, 0, 0, 0, 1}},
      // Below 1 or above 359 degrees: the wrap alone.
      {0.5f, {35000, 35990, 10, 20, 35900, 100}, {0, 0, 1, 0, 0, 1}},
      {359.5f, {35000, 35990, 10, 20, 35900, 100}, {0, 0, 1, 0, 0, 1}},
      {0.5f, {1000, 700, 1000, 699}, {0, 0, 0, 1}},
      {1.0f, {35000, 35500, 50, 100, 200}, {1, 0, 0, 1, 0}},
      {180.0f, {100, 18000, 18100, 100, 17999, 18000}, {0, 1, 0, 0, 0, 1}},
  };
  for (const StartCase& c : cases) {
    Udp1_4Parser<Point> parser;
    // A new parser counts as having seen a wrap, which is why a first datagram at 35900 can start
    // a frame at once.
    EXPECT_TRUE(parser.wrap_seen());
    parser.SetFrameStart(c.frame_start);
    for (std::size_t i = 0; i < c.azimuths.size(); ++i) {
      LidarDecodedPacket out{};
      ASSERT_EQ(Decode(parser, tp::Build1_4(Blocks(2, 1, c.azimuths[i])), &out), 0);
      EXPECT_EQ(out.scan_complete, c.starts[i]) << c.frame_start << " datagram " << i << " at " << c.azimuths[i];
    }
  }
  // Several blocks in one datagram: the block crossing 359 degrees starts it; last_azimuth is the last block's.
  Udp1_4Parser<Point> parser;
  LidarDecodedPacket out{};
  // Of 35850, 35870, 35890 and 35910 the last alone reaches 35900. That is enough to mark the
  // whole datagram, and the start clears the wrap flag, so a following block beyond 359 degrees
  // would not start another frame.
  ASSERT_EQ(Decode(parser, tp::Build1_4(Blocks(2, 4, 35850)), &out), 0);  // 35850 .. 35910
  EXPECT_EQ(out.scan_complete, 1);
  EXPECT_FALSE(parser.wrap_seen());
  EXPECT_EQ(parser.last_azimuth(), 35910);
}

// Here a fall in azimuth is the sole trigger, with no frame start angle: 1000 to 700 is exactly
// 300 and does not count, 699 does. Unlike 1.4, the first datagram starts no frame even at 35990,
// as there is nothing to compare it with.
TEST(FrameStart3_x, DropOfMoreThanThreeDegrees) {
  for (auto build : {tp::Build3_1, tp::Build3_2}) {
    const struct {
      std::uint16_t previous;
      std::uint16_t current;
      int starts;
    } cases[] = {{35990, 10, 1}, {1000, 700, 0}, {1000, 699, 1}, {100, 200, 0}};
    for (const auto& c : cases) {
      Udp3_1Parser<Point> p31;
      Udp3_2Parser<Point> p32;
      Parser& parser = build == tp::Build3_1 ? static_cast<Parser&>(p31) : static_cast<Parser&>(p32);
      LidarDecodedPacket out{};
      ASSERT_EQ(Decode(parser, build(Blocks(2, 1, c.previous)), &out), 0);
      EXPECT_EQ(out.scan_complete, 0);
      ASSERT_EQ(Decode(parser, build(Blocks(2, 1, c.current)), &out), 0);
      EXPECT_EQ(out.scan_complete, c.starts) << c.previous << " -> " << c.current;
    }
  }
}

// ASSERT_EQ needs a function that returns void and leaves just this helper when it fails; the
// calling test runs on, with the failure recorded.
void LoadCsv(Parser& parser, const std::string& csv) {
  ASSERT_EQ(parser.LoadCorrectionString(Bytes(csv), csv.size()), 0);
}

// Golden values by hand: A = 1000 (10 degrees), elevation correction 2.5 and azimuth correction -1.25 degrees
// store azimuth (10 - 1.25) x 100 = 875 and elevation 250; with d = 2500 x 4 mm = 10 m, python3 -c "import math;
// r=math.radians; print(10*math.cos(r(2.5))*math.sin(r(8.75)), 10*math.cos(r(2.5))*math.cos(r(8.75)),
// 10*math.sin(r(2.5)))" gives 1.519786 9.874208 0.436194.
TEST(Compute3_x, AnglesCorrectedAtDecodeThenIndexed) {
  for (auto build : {tp::Build3_1, tp::Build3_2}) {
    Udp3_1Parser<Point> p31;
    Udp3_2Parser<Point> p32;
    Parser& parser = build == tp::Build3_1 ? static_cast<Parser&>(p31) : static_cast<Parser&>(p32);
    LoadCsv(parser, tp::BuildAngleCorrectionCsv({{1, 2.5, -1.25}, {2, -400.0, 0.0}}));
    // Step 0 puts both blocks at 10 degrees, and the loop below sets all distances to 10 m, so the
    // results depend on the angles alone and the hand calculation fits.
    tp::BlockPacketSpec spec = Blocks(3, 2, 1000, 0);
    for (auto& block : spec.blocks) {
      for (auto& channel : block.channels) channel.distance = 2500;
    }
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(parser, build(spec), &out), 0);
    EXPECT_EQ(out.azimuths[0], 875.0f);
    EXPECT_EQ(out.elevations[0], 250.0f);
    // The decode stores the angle as it is; bringing it into range is left to ComputePoints(),
    // where -400 degrees must give the same height as -40, about -6.43 m.
    EXPECT_EQ(out.elevations[1], -40000.0f);  // -400 degrees: the index wraps to -40 degrees
    EXPECT_EQ(out.azimuths[2], 1000.0f);      // laser 3 lies beyond the correction: offsets 0
    EXPECT_EQ(out.elevations[2], 0.0f);
    Frame frame(4096, 8);
    // A packet's points go to packet_index x points_num, here 1 x 6. Using index 1 and not 0 shows
    // that the offset is applied: point 6 + 5 is block 1, laser 2, hence ring 2.
    out.packet_index = 1;
    ASSERT_EQ(parser.ComputePoints(frame, out), 0);
    const Point& p = frame.points[out.points_num];
    EXPECT_NEAR(p.x, 1.519786, 1e-5);
    EXPECT_NEAR(p.y, 9.874208, 1e-5);
    EXPECT_NEAR(p.z, 0.436194, 1e-5);
    EXPECT_EQ(p.ring, 0);
    EXPECT_NEAR(frame.points[out.points_num + 1].z, 10 * std::sin(-40 * M_PI / 180), 1e-4);
    EXPECT_NEAR(frame.points[out.points_num + 2].x, 10 * std::sin(10 * M_PI / 180), 1e-5);
    EXPECT_EQ(frame.points[out.points_num + 5].ring, 2);
    EXPECT_EQ(frame.points_num.load(), 6u);
    EXPECT_EQ(frame.last_packet_index.load(), 1);
    // The transform is applied.
    parser.SetTransform({1.0f, 0, 0, 0, 0, 0});
    ASSERT_EQ(parser.ComputePoints(frame, out), 0);
    EXPECT_NEAR(frame.points[out.points_num].x, 2.519786, 1e-5);
  }
}

// The load accepts such values, so the computation has to cope with them. 1e30 is finite, but no
// integer index can hold it, and it is handled like infinity and NaN. The point stays in its place
// at the origin with its ring, so the other lasers keep their positions; laser 3 at 90 degrees
// still gives x = 4.012.
TEST(Compute3_x, NonFiniteCorrectionGivesZeroPoints) {
  Udp3_1Parser<Point> parser;
  LoadCsv(parser, "header\n1,inf,0\n2,0,nan\n3,1e30,0\n4,0,0\n");
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build3_1(Blocks(4, 1, 9000)), &out), 0);
  Frame frame(512, 1);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  for (std::size_t laser : {0u, 1u, 2u}) {
    EXPECT_EQ(frame.points[laser].x, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].y, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].z, 0.0f) << laser;
    EXPECT_EQ(frame.points[laser].ring, laser) << laser;
  }
  EXPECT_NEAR(frame.points[3].x, 1003 * 0.004, 1e-4);
}

// The state and mode codes travel in the packet and reach the frame with ComputePoints(), not at
// the decode. Point 3 is block 1, laser 1: 1011 x 4 mm = 4.044 m along x. The second computation
// raises z to 2, as the elevation is 0.
TEST(Compute1_4, FrameCodesThenTheSpinningComputation) {
  tp::BlockPacketSpec spec = Blocks(2, 2, 9000, 0);
  spec.with_safety = true;
  spec.state_code = 6;
  spec.mode_code = 2;
  Udp1_4Parser<Point> parser;
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build1_4(spec), &out), 0);
  Frame frame(4096, 8);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  EXPECT_EQ(frame.state_code, 6);
  EXPECT_EQ(frame.mode_code, 2);
  EXPECT_NEAR(frame.points[3].x, 1011 * 0.004, 1e-5);  // 90 degrees, elevation 0
  EXPECT_NEAR(frame.points[3].y, 0.0, 1e-5);
  EXPECT_EQ(frame.points[3].ring, 1);
  parser.SetTransform({0, 0, 2.0f, 0, 0, 0});
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  EXPECT_NEAR(frame.points[3].z, 2.0, 1e-5);
}

// The 3.2 firetime text: `lines` laser lines of `modes` (id, firetime) pairs, firetime = mode + laser / 100.
std::string ModeFiretimeText(std::size_t modes, std::size_t lines = 128) {
  std::vector<std::vector<float>> firetimes(modes);
  for (std::size_t mode = 0; mode < modes; ++mode) {
    // All 128 values are made even if fewer lines are asked for; `lines` limits the text alone.
    // The laser counts from 0, so mode 3 at index 127 is 3 + 1.27 = 4.27.
    for (std::size_t laser = 0; laser < 128; ++laser) firetimes[mode].push_back(mode + laser / 100.0f);
  }
  return tp::Build3_2Firetimes(firetimes, lines);
}

TEST(Firetime3_2, TextTable) {
  std::string five_fields = ModeFiretimeText(3);
  // Everything from the line of id 1 onwards is replaced by a single line of 5 fields. Three modes
  // need 6, an id and a firetime each, so the text is refused.
  five_fields.replace(five_fields.find("\n1,"), std::string::npos, "\n1,0.5,1,1.5,1\n");
  std::string ids = "eeff\nh,h,h,1\nh\n";
  // 128 lines keep the line count right: one with id 0, one with id 200 and 126 that repeat id 3.
  // A text like this loads, the repeated id is allowed, and the two ids outside the range are
  // skipped.
  for (int i = 0; i < 128; ++i) ids += i == 0 ? "0,9\n" : i == 1 ? "200,9\n" : "3,7.5\n";
  // Laser 7's firetime in mode 1 of 2.
  const auto with_firetime = [](const char* value) {
    std::string text = "EEFF\nh,h,h,2\nh\n";
    for (int laser = 1; laser <= 128; ++laser) {
      const std::string id = std::to_string(laser);
      text += id + ",1," + id + "," + (laser == 7 ? value : "2") + "\n";
    }
    return text;
  };
  const std::string not_a_number = with_firetime("nan");
  const std::string infinite = with_firetime("inf");
  // 1e39 is a valid double but lies above the largest float, about 3.4e38; stored in the table it
  // would become infinity.
  const std::string beyond_a_float = with_firetime("1e39");
  const struct {
    const char* name;
    std::string text;
    int result;
    const char* printed;
  } cases[] = {
      {"four modes", ModeFiretimeText(4), 0, "Parse Lidar firetime now...\n"},
      {"six modes: four kept", ModeFiretimeText(6), 0, "Parse Lidar firetime now...\n"},
      {"3 modes, a line of 5 fields", five_fields, -1,
       "Parse Lidar firetime now...\nloop num is not equal to the first channel line\n"},
      {"127 lines", ModeFiretimeText(2, 127), -1,
       "Parse Lidar firetime now...\nloop num is not equal to the first channel line\n"},
      {"wrong delimiter", "EEFE\nh,h,h,1\n", -1, "Parse Lidar firetime now...\nfiretime file delimiter is wrong \n"},
      {"no mode count", "EEFF\nh,h,h\n", -1, "Parse Lidar firetime now...\n"},
      {"ids outside 1..128 ignored", ids, 0, "Parse Lidar firetime now...\n"},
      {"a firetime that is no number", not_a_number, -1, "Parse Lidar firetime now...\n"},
      {"an infinite firetime", infinite, -1, "Parse Lidar firetime now...\n"},
      {"a firetime beyond a float", beyond_a_float, -1, "Parse Lidar firetime now...\n"},
      {"empty", "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Udp3_2Parser<Point> parser;
    const std::string good = ModeFiretimeText(1);
    {
      StdoutCapture quiet;
      ASSERT_EQ(parser.LoadFiretimesString(Bytes(good), good.size()), 0);
    }
    StdoutCapture capture;
    EXPECT_EQ(parser.LoadFiretimesString(Bytes(c.text), c.text.size()), c.result);
    EXPECT_EQ(capture.Stop(), c.printed);
    const ModeFiretimes& t = parser.mode_firetimes();
    if (c.result != 0) {
      // The good table has one mode: laser index 5 holds 0.05 in mode 0, and mode 1 is empty. The
      // refused 127-line text would put 1.05 into mode 1, so the zero shows that lines read before
      // the failure were not stored.
      EXPECT_FLOAT_EQ(t[0][5], 0.05f);  // the previous table
      EXPECT_EQ(t[1][5], 0.0f);
    }
  }
  Udp3_2Parser<Point> parser;
  StdoutCapture quiet;
  const std::string six = ModeFiretimeText(6);
  ASSERT_EQ(parser.LoadFiretimesString(Bytes(six), six.size()), 0);
  // The text has six modes and mode 3 is the last one kept.
  EXPECT_FLOAT_EQ(parser.mode_firetimes()[3][127], 4.27f);
  ASSERT_EQ(parser.LoadFiretimesString(Bytes(ids), ids.size()), 0);
  // Id 3 is index 2. The 9 given for id 0 must not turn up in the first place of the table.
  EXPECT_FLOAT_EQ(parser.mode_firetimes()[0][2], 7.5f);
  EXPECT_EQ(parser.mode_firetimes()[0][0], 0.0f);
}

TEST(Firetime3_2, FileMessagesAndTheTableIsNeverApplied) {
  test_support::ScratchDir dir("korva_firetime32");
  const std::string good = dir.Write("good.csv", ModeFiretimeText(2));
  const std::string bad = dir.Write("bad.csv", "EEFE\n");
  const struct {
    std::string path;
    const char* printed;
  } cases[] = {
      {good, "Parse Lidar firetime now...\n"},
      {bad, "Parse Lidar firetime now...\nfiretime file delimiter is wrong \nParse local firetimes file Error\n"},
      {dir.File("missing"), "Open firetimes file failed\n"},
  };
  // One parser takes all three files in this order. The bad and the missing file leave the good
  // table in place, and the checks after the loop read its values.
  Udp3_2Parser<Point> parser;
  for (const auto& c : cases) {
    StdoutCapture capture;
    parser.LoadFiretimesFile(c.path);
    EXPECT_EQ(capture.Stop(), c.printed);
  }
  // Firetime 1.05 us of mode 1, laser 5, at 600 rpm: 1.05 x 600 x 6e-6 degrees. The decode does not apply it.
  EXPECT_NEAR(parser.GetModeFiretimeCorrection(1, 5, 600), 1.05 * 600 * 6e-6, 1e-9);
  EXPECT_EQ(parser.GetModeFiretimeCorrection(4, 5, 600), 0.0);
  EXPECT_EQ(parser.GetModeFiretimeCorrection(1, 128, 600), 0.0);
  EXPECT_EQ(parser.GetModeFiretimeCorrection(-1, 0, 600), 0.0);
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build3_2(Blocks(8, 1, 4321)), &out), 0);
  EXPECT_EQ(out.azimuths[5], 4321.0f);
}

TEST(LossCounter, FlaggedLayouts) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Parser>()> make;
    std::function<tp::Bytes(const tp::BlockPacketSpec&)> build;
    bool sequence;
    bool four_byte_units;
    // The two flags are separate because the layouts differ: 1.4 without a sequence neither counts
    // nor decodes, while 3.2 with 3-byte units decodes as usual and counts nothing, even with a
    // sequence number.
    bool counted;  // the loss counter ran, and the packet carries no points
    bool decoded;  // the packet's points were decoded
  } cases[] = {
      {"1.4 with a sequence", [] { return std::make_unique<Udp1_4Parser<Point>>(); }, tp::Build1_4, true, false,
       true, false},
      {"1.4 without", [] { return std::make_unique<Udp1_4Parser<Point>>(); }, tp::Build1_4, false, false, false,
       false},
      {"3.1", [] { return std::make_unique<Udp3_1Parser<Point>>(); }, tp::Build3_1, false, false, true, false},
      {"3.2 with 4-byte units", [] { return std::make_unique<Udp3_2Parser<Point>>(); }, tp::Build3_2, true, true,
       true, false},
      {"3.2 with 3-byte units", [] { return std::make_unique<Udp3_2Parser<Point>>(); }, tp::Build3_2, true, false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = c.make();
    parser->SetLossStatisticsOnly(true);
    std::int64_t now = 1000;
    // The clock stands still at 1000, so the counts follow from the sequence numbers alone and not
    // from how fast the test runs.
    parser->SetClock([&now] { return now; });
    // 10 sets the starting point and loses nothing, 11 follows it, and 14 skips 12 and 13: two
    // lost.
    for (const std::uint32_t sequence : {10u, 11u, 14u}) {
      tp::BlockPacketSpec spec = Blocks(2, 2, 0);
      spec.with_sequence = c.sequence;
      spec.four_byte_units = c.four_byte_units;
      spec.sequence = sequence;
      LidarDecodedPacket out{};
      // Counting mode still accepts the datagram and fills the timestamp; it is the points that
      // may be missing, 0 in place of 2 x 2 = 4.
      ASSERT_EQ(Decode(*parser, c.build(spec), &out), 0);
      EXPECT_EQ(out.sensor_timestamp, k20240102);
      EXPECT_EQ(out.points_num, c.decoded ? 4u : 0u);
    }
    EXPECT_EQ(parser->loss_statistics().total_lost, c.counted ? 2u : 0u);
    EXPECT_EQ(parser->loss_statistics().last_sequence, c.counted ? 14u : 0u);
  }
}

// Never enabled by the library, but a working correction: the optical centre 0.012 m beside and 0.04 m above the
// axis. Level: sqrt(10^2 + 0.012^2 + 0.04^2) = 10.0000872; straight up: sqrt(10.04^2 + 0.012^2) = 10.0400072.
TEST(DistanceCorrection, OpticalCentreModel) {
  Udp1_4Parser<Point> p14;
  EXPECT_NEAR(p14.CorrectDistance(10.0, 0.0), 10.0000872, 1e-6);
  EXPECT_NEAR(p14.CorrectDistance(10.0, 90.0), 10.0400072, 1e-6);
  Udp3_1Parser<Point> p31;
  Udp3_2Parser<Point> p32;
  for (Parser* parser : {static_cast<Parser*>(&p31), static_cast<Parser*>(&p32)}) {
    StdoutCapture capture;
    double distance = 10.0;
    // The distance is passed by reference and changed in place. At 90 degrees it must match the
    // result of CorrectDistance() above, and nothing may be printed.
    parser->GetDistanceCorrection(45.0, 90.0, distance);
    EXPECT_NEAR(distance, 10.0400072, 1e-6);
    EXPECT_EQ(capture.Stop(), "");
  }
}

}  // namespace
}  // namespace korva::lidar
