// Protocols 4.1 and 4.3: decode, bounds, block jumps and timeout markers, the binary corrections and the
// mirror-frame computation with its golden values, and the direct-to-frame decode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "parser_test_support.h"
#include "test_support/scratch_dir.h"
#include "udp4_3_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, StdoutCapture, tp
using Parser = Udp4_3Parser<Point>;

constexpr double kDegree = M_PI / 180.0;

// `blocks` blocks at block azimuth `azimuth` (hundredths), fine azimuth `fine`, distance 2000 counts (10 m at
// 5 mm) for every channel.
tp::BlockPacketSpec Spec(std::uint16_t azimuth, std::size_t lasers = 4, std::size_t blocks = 3,
                         std::uint8_t fine = 0) {
  tp::BlockPacketSpec spec;
  spec.lasers = lasers;
  // A step of 0 between blocks keeps them all at one azimuth, so a packet built here holds no jump
  // of its own. Whether it starts a frame then depends on what the same parser decoded before it,
  // unless a test moves a single block.
  spec.blocks = tp::SweepBlocks(blocks, lasers, azimuth, 0, 2000);
  for (auto& block : spec.blocks) {
    block.fine_azimuth = fine;
    for (auto& channel : block.channels) channel.distance = 2000;
  }
  spec.distance_unit_mm = 5;
  // The year byte counts from 1900, so 124 stands for 2024. The sensor times expected further down
  // rest on it.
  spec.date.year = 124;
  return spec;
}

// Returns the parser's own result code. The local packet only gives the decode somewhere to write
// when a test wants nothing but that code.
int Decode(Parser& parser, const tp::Bytes& bytes, LidarDecodedPacket* out = nullptr) {
  LidarDecodedPacket local{};
  return parser.DecodePacket(out != nullptr ? *out : local, Datagram(bytes));
}

// Loads a correction and checks the return code in one step; pass -1 as `expected` for bytes the
// parser must refuse. The check does not stop the test, so the caller can still look at the tables
// afterwards.
void Load(Parser& parser, const tp::Bytes& correction, int expected = 0) {
  EXPECT_EQ(parser.LoadCorrectionString(correction.data(), correction.size()), expected);
}

// A correction with a single mirror frame. Start and end are in 1/256 of a hundredth of a degree,
// so 25,600 is one degree, 4,608,000 is 180 degrees and the whole circle is 9,216,000.
tp::MirrorCorrectionSpec OneFrame(std::int64_t start, std::int64_t end, std::uint8_t channels = 4) {
  tp::MirrorCorrectionSpec spec;
  spec.channels = channels;
  spec.mirror_frames = 1;
  spec.start_frames = {start};
  spec.end_frames = {end};
  return spec;
}

TEST(MirrorDecode, FieldsFromTheBuilder) {
  for (const std::uint8_t minor : {1, 3}) {
    for (const bool sequence : {false, true}) {
      // Both year bytes must give the same sensor time: 124 is 1900 + 124, and above 200 a further
      // 100 comes off, so 224 is 2024 too.
      for (const std::uint8_t year : {124, 224}) {
        tp::BlockPacketSpec spec = Spec(9000, 4, 3, 77);
        // One block differs from the rest so that the test can tell whose azimuth ends up in
        // block_azimuth: it is the last block's, 9100, not the first one's 9000.
        spec.blocks[2].azimuth = 9100;
        // Points are stored block by block, so block 1, channel 3 of a 4-channel packet lands at
        // index 1 x 4 + 3 = 7. Marking a single channel shows a swapped block and channel order at
        // once.
        spec.blocks[1].channels[3] = {1234, 56};
        spec.minor = minor;
        spec.with_sequence = sequence;
        spec.sequence = 42;
        spec.spin_speed = -600;
        spec.date.year = year;
        const tp::Bytes bytes = tp::Build4x(spec);
        // Each block takes 3 bytes of azimuth (two coarse, one fine) and 4 bytes for each of its 4
        // channels, 19 in all. That makes 12 + 57 + 4 + 32 = 105 bytes, or 109 with the sequence
        // number.
        EXPECT_EQ(bytes.size(), 12 + 3 * (3 + 16) + 4 + 32 + (sequence ? 4u : 0u));
        Parser parser;
        LidarDecodedPacket out{};
        ASSERT_EQ(Decode(parser, bytes, &out), 0);
        EXPECT_EQ(out.points_num, 12u);
        EXPECT_EQ(out.block_num, 3);
        EXPECT_EQ(out.laser_num, 4);
        EXPECT_DOUBLE_EQ(out.distance_unit, 0.005);
        EXPECT_EQ(out.distances[1 * 4 + 3], 1234);
        EXPECT_EQ(out.reflectivities[1 * 4 + 3], 56);
        // The fine azimuth counts 1/256 of a coarse step: 77 + 256 x 9000 = 2,304,077. Exact
        // comparison is possible because values up to the full circle of 9,216,000 stay below
        // 2^24, where a float still holds each integer.
        EXPECT_EQ(out.azimuths[0], 77.0f + 256.0f * 9000);
        EXPECT_EQ(out.azimuths[2 * 4 + 1], 77.0f + 256.0f * 9100);
        EXPECT_EQ(out.block_azimuth, 9100);
        // The field is unsigned, so a negative speed comes out as its 16-bit pattern: -600 reads
        // as 64,936.
        EXPECT_EQ(out.spin_speed, static_cast<std::uint16_t>(-600));
        EXPECT_EQ(out.sensor_timestamp, 1704164645000678u);
        // Cut by one byte: the tail (and the sequence number, when flagged) no longer fits.
        Parser cut_parser;
        EXPECT_EQ(Decode(cut_parser, tp::Bytes(bytes.begin(), bytes.end() - 1)), -1);
      }
    }
  }
}

TEST(MirrorDecode, MalformedDatagramsAreRefusedWithCountsCleared) {
  const tp::Bytes good = tp::Build4x(Spec(9000));
  std::vector<std::pair<const char*, tp::Bytes>> cases;
  tp::Bytes bad = good;
  bad[0] = 0xEF;
  cases.emplace_back("wrong delimiter", bad);
  tp::Bytes big = good;
  // 171 channels in 3 blocks make 513 points, one more than the 512 that the shared point count
  // check accepts.
  big[tp::kLaserCountAt] = 171;
  big[tp::kBlockCountAt] = 3;
  cases.emplace_back("513 points", big);
  tp::Bytes more = good;
  more[tp::kBlockCountAt] = 4;
  cases.emplace_back("a block past the datagram", more);
  tp::Bytes flagged = good;
  // The flag bit announces 4 more bytes at the end. The datagram was built without them, so its
  // announced end lies past its real one.
  flagged[tp::kFlagsAt] = 0x01;
  cases.emplace_back("sequence flagged but missing", flagged);
  cases.emplace_back("header only", tp::Bytes(good.begin(), good.begin() + 12));
  cases.emplace_back("pre-header only", tp::Bytes(good.begin(), good.begin() + 6));
  for (const auto& [what, bytes] : cases) {
    Parser parser;
    ExpectRefusedWithCountsCleared(parser, bytes, what);
  }
}

TEST(MirrorDecode, BlockJumpsOfMoreThanTenDegreesStartFrames) {
  const struct {
    std::uint16_t previous;
    std::uint16_t current;
    bool starts;
  } cases[] = {{5000, 6000, false}, {5000, 6001, true}, {6001, 5000, true}, {6000, 5000, false},
               {0, 20000, false}};  // a last azimuth of 0 compares with nothing
  for (const auto& c : cases) {
    // A new parser for each case, because the azimuth of the last block is kept between packets
    // and would otherwise leak into the next comparison.
    Parser parser;
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(parser, tp::Build4x(Spec(c.previous)), &out), 0);
    ASSERT_EQ(Decode(parser, tp::Build4x(Spec(c.current)), &out), 0);
    // The threshold is strict and works in both directions: 5000 to 6000 is exactly 10 degrees and
    // continues the frame, while 5000 to 6001 and 6001 to 5000 start one.
    EXPECT_EQ(out.scan_complete, c.starts ? 1 : 0) << c.previous << " -> " << c.current;
  }
}

TEST(MirrorDecode, TimeoutMarkerClosesAFrameOnlyInItsWindow) {
  // Mirror frame 1 starts at 100 degrees (hundredths 10000): the window is 10000 + 7625 +/- 199.
  tp::MirrorCorrectionSpec correction;
  correction.channels = 4;
  correction.mirror_frames = 2;
  // Frame 0 covers 0 to 100 degrees and frame 1 covers 100 to 200. The factor 256 turns hundredths
  // of a degree into the unit of the correction tables.
  correction.start_frames = {0, 10000 * 256};
  correction.end_frames = {10000 * 256, 20000 * 256};
  const struct {
    // Azimuth of the last block before the silence. The window belongs to the mirror frame that
    // holds this azimuth: 17824 and 17426 still close, 17825 and 17425 do not. 7625 closes through
    // frame 0, whose start is 0, while 12000 lies in frame 1 but far from its window.
    int last;
    bool closes;
  } cases[] = {{17625, true}, {17625 + 199, true}, {17625 - 199, true}, {17625 + 200, false},
               {17625 - 200, false}, {7625, true}, {12000, false}};
  for (const auto& c : cases) {
    Parser parser;
    Load(parser, tp::BuildMirrorCorrection(correction));
    const tp::Bytes last = tp::Build4x(Spec(static_cast<std::uint16_t>(c.last)));
    LidarDecodedPacket out{};
    ASSERT_EQ(Decode(parser, last, &out), 0);
    ASSERT_EQ(out.points_num, 12u);
    // The marker carries the bytes of the datagram decoded just before it, so the parser sees the
    // same azimuth again, this time as the place where the data stopped.
    const int result = parser.DecodePacket(out, parser_test::TimeoutMarker(last));
    SCOPED_TRACE(c.last);
    if (!c.closes) {
      // Not its frame-closing marker: no packet either (the last datagram is not decoded twice).
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(parser.frame_detection_enabled());
      continue;
    }
    // A closing marker is a successful decode of an empty packet: the result is 0 and
    // scan_complete is set, but there are no points, so the caller can finish the frame without
    // adding any to it.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.scan_complete, 1);
    EXPECT_EQ(out.points_num, 0u);
    EXPECT_EQ(out.block_num, 0);
    EXPECT_EQ(out.laser_num, 0);
    // The jump over the silence starts no second frame; later jumps and markers start frames as before.
    EXPECT_TRUE(parser.frame_detection_enabled());
    // From any of the closing azimuths to 30000 is far more than 10 degrees and would normally
    // start a frame. The marker has already closed that frame, so this one jump is swallowed.
    ASSERT_EQ(Decode(parser, tp::Build4x(Spec(30000)), &out), 0);
    EXPECT_EQ(out.scan_complete, 0);
    // Going back from 30000 is a jump again, and it counts: the exception made after a marker
    // holds for one jump only.
    ASSERT_EQ(Decode(parser, last, &out), 0);
    EXPECT_EQ(out.scan_complete, 1) << "a block jump after a marker-closed frame";
    EXPECT_EQ(parser.DecodePacket(out, parser_test::TimeoutMarker(last)), 0);
    EXPECT_EQ(out.scan_complete, 1);
  }
}

// Two mirror frames that meet without a jump: the first block of the second starts a frame; a block in no mirror
// frame between them changes nothing, and without a correction only jumps count.
TEST(MirrorDecode, ABlockInAnotherMirrorFrameStartsAFrame) {
  const struct {
    std::int64_t second_start;            // hundredths of a degree; the first frame ends before 100 degrees
    // Neighbouring azimuths lie well under 10 degrees apart, so no start in these cases can come
    // from the jump rule; only the change of mirror frame is left to cause one.
    std::vector<std::uint16_t> azimuths;  // one datagram each
    std::vector<int> starts;              // scan_complete of each
    bool with_correction;
  } cases[] = {{10000, {9990, 9999, 10000, 10010}, {0, 0, 1, 0}, true},
               {10050, {9990, 10020, 10060, 10070}, {0, 0, 1, 0}, true},  // 100.2 degrees: in no mirror frame
               {10000, {9990, 9999, 10000, 10010}, {0, 0, 0, 0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_start);
    tp::MirrorCorrectionSpec correction;
    correction.channels = 4;
    correction.mirror_frames = 2;
    correction.start_frames = {0, c.second_start * 256};
    // The first frame ends one unit before 100 degrees. Block 9999 (2,559,744) is still inside it,
    // while 10000 (2,560,000) is the first value of the second frame when that starts at 100
    // degrees.
    correction.end_frames = {10000 * 256 - 1, 15000 * 256};
    Parser parser;
    if (c.with_correction) Load(parser, tp::BuildMirrorCorrection(correction));
    for (std::size_t i = 0; i < c.azimuths.size(); ++i) {
      LidarDecodedPacket out{};
      // One block per datagram, so each scan_complete answers for exactly one azimuth of the list.
      ASSERT_EQ(Decode(parser, tp::Build4x(Spec(c.azimuths[i], 4, 1)), &out), 0);
      EXPECT_EQ(out.scan_complete, c.starts[i]) << i << ": " << c.azimuths[i];
    }
  }
}

TEST(MirrorCorrection, Version5TablesTimesResolution) {
  tp::MirrorCorrectionSpec spec;
  spec.channels = 2;
  spec.mirror_frames = 2;
  spec.resolution = 3;
  spec.start_frames = {100, 200};
  spec.end_frames = {300, 400};
  spec.azimuth_offsets = {-5, 6};
  spec.elevation_offsets = {7, -8};
  // Two channels with 180 entries each, one channel after the other: index 181 is entry 1 of
  // channel 1.
  spec.azimuth_adjust.assign(360, 0);
  spec.azimuth_adjust[0] = 10;
  spec.azimuth_adjust[181] = 100;  // times 3 in signed 8-bit arithmetic: 300 - 256 = 44
  spec.elevation_adjust.assign(360, -2);
  Parser parser;
  Load(parser, tp::BuildMirrorCorrection(spec));
  ASSERT_TRUE(parser.mirror_correction_loaded());
  const MirrorCorrection& c = parser.correction();
  EXPECT_EQ(c.channels, 2u);
  EXPECT_EQ(c.frames, 2u);
  // Values are multiplied by the resolution while loading: 200 x 3 = 600 here, and -8 x 3 = -24
  // for the elevation offset below. Code that uses the tables must not scale them again.
  EXPECT_EQ(c.start_frame[1], 600);
  EXPECT_EQ(c.end_frame[0], 900);
  EXPECT_EQ(c.azimuth_offset[0], -15);
  EXPECT_EQ(c.elevation_offset[1], -24);
  EXPECT_EQ(c.azimuth_adjust[0], 30);
  EXPECT_EQ(c.azimuth_adjust[181], 44);
  EXPECT_EQ(c.elevation_adjust[359], -6);
  EXPECT_EQ(c.trailer[31], 31);
}

TEST(MirrorCorrection, Version3FeedsTheSameTables) {
  tp::MirrorCorrectionSpec spec;
  spec.minor = 3;
  spec.channels = 2;
  spec.mirror_frames = 1;
  spec.resolution = 2;
  spec.start_frames = {1000};
  // 60000 fits an unsigned 16-bit field but not a signed one, and doubled to 120,000 it no longer
  // fits 16 bits at all. It therefore checks both how the value is read and that it is scaled in a
  // wider type.
  spec.end_frames = {60000};
  spec.azimuth_offsets = {-5, 6};
  spec.elevation_offsets = {7, -8};
  spec.azimuth_adjust.assign(36000, 1);
  spec.elevation_adjust.assign(36000, 2);
  Parser parser;
  Load(parser, tp::BuildMirrorCorrection(spec));
  const MirrorCorrection& c = parser.correction();
  // The 16-bit tables keep the values as they stand in the file; the scaled ones go to the tables
  // that version 5 fills as well, so the computation needs only one set.
  EXPECT_EQ(c.start_frame16[0], 1000);
  EXPECT_EQ(c.azimuth_adjust16.size(), 36000u);
  EXPECT_EQ(c.start_frame[0], 2000);
  EXPECT_EQ(c.end_frame[0], 120000);
  EXPECT_EQ(c.azimuth_offset[0], -10);
  EXPECT_EQ(c.elevation_offset[1], -16);
  EXPECT_EQ(c.azimuth_adjust[359], 2);
  EXPECT_EQ(c.elevation_adjust[0], 4);
  EXPECT_EQ(c.azimuth_adjust[360], 0);  // beyond C x 180
}

TEST(MirrorCorrection, RefusedCorrectionsKeepThePreviousOne) {
  Parser parser;
  tp::MirrorCorrectionSpec good = OneFrame(0, 4608000);
  // The end of 4,608,000 serves as the mark of this correction: each refusal below must leave it
  // in place.
  Load(parser, tp::BuildMirrorCorrection(good));
  const std::vector<std::pair<const char*, tp::Bytes>> cases = [&] {
    std::vector<std::pair<const char*, tp::Bytes>> list;
    tp::MirrorCorrectionSpec spec = good;
    spec.minor = 4;
    list.emplace_back("minor 4", tp::BuildMirrorCorrection(spec));
    spec = good;
    spec.channels = 129;
    list.emplace_back("129 channels", tp::BuildMirrorCorrection(spec));
    spec = good;
    spec.mirror_frames = 9;
    list.emplace_back("9 mirror frames", tp::BuildMirrorCorrection(spec));
    // Other values than the good correction on purpose. If the parser wrote tables before it had
    // checked the length, end_frame would read 6 afterwards.
    tp::Bytes cut = tp::BuildMirrorCorrection(OneFrame(5, 6));
    cut.pop_back();
    list.emplace_back("one byte short", cut);
    tp::Bytes v3 = tp::BuildMirrorCorrection([&] {
      tp::MirrorCorrectionSpec s = good;
      s.minor = 3;
      return s;
    }());
    list.emplace_back("version 3 without its adjust blocks", tp::Bytes(v3.begin(), v3.begin() + 1000));
    tp::Bytes delimiter = tp::BuildMirrorCorrection(good);
    delimiter[1] = 0x00;
    list.emplace_back("no delimiter", delimiter);
    list.emplace_back("header only", tp::Bytes(delimiter.begin(), delimiter.begin() + 15));
    return list;
  }();
  for (const auto& [what, bytes] : cases) {
    // All cases go through the same parser, so a refused correction that changed anything would
    // also show in the cases after it.
    Load(parser, bytes, -1);
    EXPECT_EQ(parser.correction().end_frame[0], 4608000) << what;
  }
  EXPECT_EQ(parser.LoadCorrectionString(nullptr, 0), -1);
}

TEST(MirrorCorrection, FileMessages) {
  test_support::ScratchDir dir("korva_mirror");
  const std::string good = dir.Write("good.bin", [] {
    const tp::Bytes b = tp::BuildMirrorCorrection(OneFrame(0, 1));
    return std::string(b.begin(), b.end());
  }());
  const std::string bad = dir.Write("bad.bin", "not a correction");
  const struct {
    std::string path;
    // How far the load gets decides the lines: a file that cannot be opened stops after the
    // second, and one that opens gets a third for its content. The file name in the first line is
    // fixed text, whatever path is given.
    const char* printed;
  } cases[] = {
      {good, "load correction file from local correction.csv now!\nOpen correction file success\n"
             "Parse local Correction file Success!!!\n"},
      {bad, "load correction file from local correction.csv now!\nOpen correction file success\n"
            "Parse local Correction file Error\n"},
      {dir.File("missing"), "load correction file from local correction.csv now!\nOpen correction file failed\n"},
  };
  for (const auto& c : cases) {
    Parser parser;
    StdoutCapture capture;
    parser.LoadCorrectionFile(c.path);
    // The capture must stop while the parser is still alive, because its destructor prints lines
    // of its own.
    EXPECT_EQ(capture.Stop(), c.printed);
  }
}

TEST(MirrorCompute, MirrorFramesOnTheCircleAndAdjustCurves) {
  MirrorCorrection c;
  c.frames = 1;
  // The start is larger than the end, so this frame runs through 0: from 9,000,000 up to the full
  // circle of 9,216,000 and on to 200,000. Both ends belong to it, and -1 means that no frame
  // holds the azimuth.
  c.start_frame[0] = 9000000;
  c.end_frame[0] = 200000;
  const struct {
    std::int64_t azimuth;
    int frame;
  } cases[] = {{100, 0}, {9000000, 0}, {200000, 0}, {9215999, 0}, {200001, -1}, {8999999, -1}, {4608000, -1}};
  for (const auto& x : cases) EXPECT_EQ(Parser::FindMirrorFrame(c, x.azimuth), x.frame) << x.azimuth;

  // The 180 entries lie 2 degrees (51,200 units) apart and cover the circle once. After entry 179
  // the curve must return to entry 0, since the array ends there.
  std::int8_t curve[180] = {};
  curve[0] = 10;
  curve[1] = 20;
  curve[179] = -30;
  EXPECT_EQ(Parser::AdjustAt(curve, 25600), 15);  // 10 and 20 at t = 0.5
  EXPECT_EQ(Parser::AdjustAt(curve, 0), 10);
  EXPECT_EQ(Parser::AdjustAt(curve, 51200), 20);
  EXPECT_EQ(Parser::AdjustAt(curve, 179 * 51200 + 25600), -10);  // -30 and entry 0 (10), not the next channel
}

Point FirstPoint(Parser& parser, const tp::BlockPacketSpec& spec, Frame& frame) {
  LidarDecodedPacket out{};
  EXPECT_EQ(Decode(parser, tp::Build4x(spec), &out), 0);
  // Slot 0 of the frame, so that the packet's first point is frame.points[0]. Decoding has to come
  // first, as the computation works on the arrays it fills.
  out.packet_index = 0;
  EXPECT_EQ(parser.ComputePoints(frame, out), 0);
  return frame.points[0];
}

// A = 9000 x 256 = 2,304,000 (90 degrees) at d = 10 m. Without correction: (d sin 90, d cos 90, 0) = (10, 0, 0).
// With one mirror frame [0, 4,608,000] the azimuth index is 2 (A - 0) = 4,608,000 (180 degrees): (0, -10, 0).
TEST(MirrorCompute, GoldenValues) {
  Frame frame(4096, 8);
  Parser plain;
  const Point p = FirstPoint(plain, Spec(9000), frame);
  EXPECT_NEAR(p.x, 10.0, 1e-5);
  EXPECT_NEAR(p.y, 0.0, 1e-5);
  EXPECT_NEAR(p.z, 0.0, 1e-5);
  Parser corrected;
  Load(corrected, tp::BuildMirrorCorrection(OneFrame(0, 4608000)));
  // The same frame is used again: the packet goes to slot 0 once more and overwrites the points of
  // the uncorrected run.
  const Point q = FirstPoint(corrected, Spec(9000), frame);
  EXPECT_NEAR(q.x, 0.0, 1e-5);
  EXPECT_NEAR(q.y, -10.0, 1e-5);
  EXPECT_NEAR(q.z, 0.0, 1e-5);
}

// At A = 179 x 51200 + 25600 the elevation curve of channel 0 (entry 179: 10, entry 0: 30) gives 20 hundredths:
// el = 256 x 20 / 25600 = 0.2 degrees; channel 1's curve (all 0) must not take part. Channel 2 lies beyond C = 2
// and counts 0 for its offsets.
TEST(MirrorCompute, AdjustWrapsWithinItsChannelAndChannelsBeyondTheCorrectionCountZero) {
  tp::MirrorCorrectionSpec spec = OneFrame(0, 9215999, 2);
  spec.elevation_adjust.assign(360, 0);
  // Azimuth 35900 x 256 = 9,190,400 falls halfway between the last entry and the first, so the
  // result depends on the wrap: (10 + 30) / 2 = 20.
  spec.elevation_adjust[179] = 10;
  spec.elevation_adjust[0] = 30;
  spec.elevation_offsets = {0, 25600};  // channel 1: +1 degree
  Parser parser;
  Load(parser, tp::BuildMirrorCorrection(spec));
  Frame frame(4096, 8);
  // Three channels against a correction of two, to reach the case of a channel without table
  // entries.
  tp::BlockPacketSpec packet = Spec(35900, 3, 1);
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build4x(packet), &out), 0);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  EXPECT_NEAR(frame.points[0].z, 10.0 * std::sin(0.2 * kDegree), 1e-4);
  EXPECT_NEAR(frame.points[1].z, 10.0 * std::sin(1.0 * kDegree), 1e-4);
  EXPECT_NEAR(frame.points[2].z, 0.0, 1e-5);
  // Azimuth 2 x 9,190,400 mod 9,216,000 = 9,164,800 (358 degrees) for channel 2 without offsets.
  EXPECT_NEAR(frame.points[2].x, 10.0 * std::sin(358 * kDegree), 1e-4);
}

TEST(MirrorCompute, BlockInNoMirrorFrameGivesZeroPointsStillCounted) {
  Parser parser;
  Load(parser, tp::BuildMirrorCorrection(OneFrame(0, 4608000)));
  Frame frame(4096, 8);
  // The previous frame's points in the slots.
  for (std::size_t i = 0; i < 64; ++i) frame.points[i] = Point{1, 2, 3, 4, 9, 5.0};
  tp::BlockPacketSpec spec = Spec(9000, 4, 2);
  spec.blocks[1].azimuth = 27000;  // 6,912,000: in no frame
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, tp::Build4x(spec), &out), 0);
  out.packet_index = 0;
  ASSERT_EQ(parser.ComputePoints(frame, out), 0);
  // Both blocks count, 2 x 4 points, although the second has no usable angle. Its points keep
  // their ring number, so the layout of the frame stays regular.
  EXPECT_EQ(frame.points_num.load(), 8u);
  EXPECT_NEAR(frame.points[0].y, -10.0, 1e-5);
  for (std::size_t k = 4; k < 8; ++k) {
    EXPECT_EQ(frame.points[k].x, 0.0f) << k;
    EXPECT_EQ(frame.points[k].y, 0.0f) << k;
    EXPECT_EQ(frame.points[k].z, 0.0f) << k;
    EXPECT_EQ(frame.points[k].intensity, 0.0f) << k;
    EXPECT_EQ(frame.points[k].ring, k - 4) << k;
  }
}

TEST(MirrorDirectDecode, RawArraysOfTheFrame) {
  Parser parser;
  Frame frame(64, 4);
  tp::BlockPacketSpec spec = Spec(9000, 4, 3, 5);
  spec.blocks[2].channels[1] = {777, 88};
  // Each datagram's points follow those of the one before, 12 at a time, so packet 3 begins at
  // index 36 and its marked channel sits at 36 + 9 = 45.
  for (int packet = 0; packet < 4; ++packet) ASSERT_EQ(parser.DecodePacket(frame, Datagram(tp::Build4x(spec))), 0);
  EXPECT_EQ(frame.packet_num, 4);
  EXPECT_EQ(frame.points_num.load(), 48u);
  EXPECT_EQ(frame.laser_num, 4);
  EXPECT_EQ(frame.block_num, 3);
  EXPECT_EQ(frame.packet_azimuths[3], 9000);
  EXPECT_EQ(frame.distances[3 * 12 + 2 * 4 + 1], 777);
  EXPECT_EQ(frame.reflectivities[3 * 12 + 2 * 4 + 1], 88);
  EXPECT_EQ(frame.azimuths[3 * 12], 5.0f + 256.0f * 9000);
  EXPECT_EQ(frame.sensor_timestamps[3], 1704164645000678u);
  // A fifth packet has no room (64 points): refused.
  EXPECT_EQ(parser.DecodePacket(frame, Datagram(tp::Build4x(spec))), -1);
  EXPECT_EQ(frame.packet_num, 4);
  // A block jump sets the frame's flag.
  Frame other(64, 4);
  // The last azimuth belongs to the parser and not to the frame: the step from 9000, decoded into
  // the first frame, to 20000 is what sets the flag in this new one.
  ASSERT_EQ(parser.DecodePacket(other, Datagram(tp::Build4x(Spec(20000)))), 0);
  EXPECT_EQ(other.scan_complete, 1);
  // Bad bytes: the message and -1; markers as in the packet decode.
  tp::Bytes bad = tp::Build4x(spec);
  bad[0] = 0x12;
  bad[1] = 0xAB;
  StdoutCapture capture;
  EXPECT_EQ(parser.DecodePacket(other, Datagram(bad)), -1);
  // The message shows the two delimiter bytes in lower-case hex.
  EXPECT_EQ(capture.Stop(), "Udp4_3Parser: DecodePacket, invalid packet 12 ab\n");
  tp::Bytes big = tp::Build4x(spec);
  // With the 3 blocks of this packet that makes 513 points again, so the direct decode keeps the
  // same limit as the packet decode.
  big[tp::kLaserCountAt] = 171;
  EXPECT_EQ(parser.DecodePacket(other, Datagram(big)), -1);
  EXPECT_EQ(parser.DecodePacket(other, parser_test::TimeoutMarker(tp::Build4x(spec))), -1);
}

}  // namespace
}  // namespace korva::lidar
