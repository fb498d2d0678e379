// Protocol 7.2: decode of one column, bounds, frame start on a column reset, the binary and text corrections and
// the computation from the tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "parser_test_support.h"
#include "udp7_2_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, StdoutCapture, tp
using Parser = Udp7_2Parser<Point>;

constexpr double kDegree = M_PI / 180.0;

tp::ColumnPacketSpec Column(std::uint16_t column, std::size_t channels = 8) {
  tp::ColumnPacketSpec spec;
  spec.column = column;
  spec.distance_unit_mm = 5;
  for (std::size_t k = 0; k < channels; ++k) {
    spec.channels.push_back({static_cast<std::uint16_t>(2000 + k), static_cast<std::uint8_t>(10 + k)});
  }
  return spec;
}

int Decode(Parser& parser, const tp::ColumnPacketSpec& spec, LidarDecodedPacket* out = nullptr) {
  LidarDecodedPacket local{};
  return parser.DecodePacket(out != nullptr ? *out : local, Datagram(tp::Build7_2(spec)));
}

int Load(Parser& parser, const std::string& text) {
  return parser.LoadCorrectionString(parser_test::Bytes(text), text.size());
}
int Load(Parser& parser, const tp::Bytes& bytes) { return parser.LoadCorrectionString(bytes.data(), bytes.size()); }

TEST(ColumnDecode, FieldsFromTheBuilder) {
  Parser parser;
  tp::ColumnPacketSpec spec = Column(17);
  spec.date.year = 124;  // 100 and above: since 1900
  LidarDecodedPacket out{};
  ASSERT_EQ(Decode(parser, spec, &out), 0);
  EXPECT_EQ(out.points_num, 8u);
  EXPECT_EQ(out.points_in_packet, 8u);
  EXPECT_EQ(out.block_num, 1);
  EXPECT_EQ(out.laser_num, 8);
  EXPECT_DOUBLE_EQ(out.distance_unit, 0.005);
  EXPECT_EQ(out.distances[7], 2007);
  EXPECT_EQ(out.reflectivities[7], 17);
  EXPECT_EQ(out.sensor_timestamp, 1704164645000678u);
  EXPECT_EQ(parser.last_column(), 17);
}

TEST(ColumnDecode, MalformedDatagramsAreRefused) {
  const tp::Bytes good = tp::Build7_2(Column(0));
  std::vector<std::pair<const char*, tp::Bytes>> cases;
  tp::Bytes bad = good;
  bad[1] = 0xFE;
  cases.emplace_back("wrong delimiter", bad);
  cases.emplace_back("sequence number one byte short", tp::Bytes(good.begin(), good.end() - 1));
  tp::Bytes more = good;
  more[tp::k7_2ChannelCountAt] = 9;
  cases.emplace_back("one channel more than the datagram holds", more);
  tp::Bytes none = good;
  none[tp::k7_2ChannelCountAt] = 0;
  cases.emplace_back("no channel", none);
  tp::Bytes column = good;
  column[tp::k7_2ColumnAt(8)] = 384 & 0xFF;
  column[tp::k7_2ColumnAt(8) + 1] = 384 >> 8;
  cases.emplace_back("column 384", column);
  cases.emplace_back("header only", tp::Bytes(good.begin(), good.begin() + 25));
  for (const auto& [what, bytes] : cases) {
    Parser parser;
    LidarDecodedPacket out{};
    EXPECT_EQ(parser.DecodePacket(out, Datagram(bytes)), -1) << what;
  }
  // The high byte of the channel count is not used; column 383 is the last.
  tp::Bytes high = good;
  high[tp::k7_2ChannelCountAt + 1] = 0x01;
  Parser parser;
  EXPECT_EQ(parser.DecodePacket(*std::make_unique<LidarDecodedPacket>(), Datagram(high)), 0);
  EXPECT_EQ(Decode(parser, Column(383)), 0);
  EXPECT_EQ(parser.DecodePacket(*std::make_unique<LidarDecodedPacket>(), parser_test::TimeoutMarker(good)), -1);
}

TEST(ColumnDecode, FrameStartsWhenTheColumnGoesBack) {
  const struct {
    std::vector<std::uint16_t> columns;
    std::vector<int> starts;
  } cases[] = {
      {{0}, {0}},  // the very first packet never starts a frame
      {{100, 0}, {0, 1}},
      {{5, 6, 6, 7}, {0, 0, 0, 0}},
      {{383, 382, 0, 1}, {0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    Parser parser;
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      LidarDecodedPacket out{};
      ASSERT_EQ(Decode(parser, Column(c.columns[i]), &out), 0);
      EXPECT_EQ(out.scan_complete, c.starts[i]) << "packet " << i << " column " << c.columns[i];
    }
  }
}

Point ComputeChannel(Parser& parser, std::uint16_t column, std::size_t channel) {
  Frame frame(512, 1);
  LidarDecodedPacket out{};
  EXPECT_EQ(Decode(parser, Column(column), &out), 0);
  out.packet_index = 0;
  EXPECT_EQ(parser.ComputePoints(frame, out), 0);
  EXPECT_EQ(frame.points_num.load(), 8u);
  EXPECT_EQ(frame.points[channel].ring, channel);
  return frame.points[channel];
}

TEST(ColumnCompute, WithoutCorrectionEveryPointLiesOnTheYAxis) {
  Parser parser;
  const Point p = ComputeChannel(parser, 3, 2);
  const double d = 2002 * 0.005;
  EXPECT_NEAR(p.x, 0.0, 1e-6);
  EXPECT_NEAR(p.y, d, 1e-5);
  EXPECT_NEAR(p.z, 0.0, 1e-6);
  EXPECT_EQ(p.intensity, 12.0f);
}

// Binary: 2 columns of 3 channels, resolution 5; channel 2 of column 1 at position 2 + 3 x 1 = 5 holds azimuth
// 900 x 5 = 4500 and elevation -300 x 5 = -1500 hundredths (45 and -15 degrees).
TEST(ColumnCorrection, BinaryFormsFeedTheTables) {
  for (const std::uint8_t format : {0, 1}) {
    tp::ColumnCorrectionSpec spec;
    spec.format = format;
    spec.columns = 2;
    spec.channels = 3;
    spec.resolution = 5;
    spec.azimuths.assign(6, 0);
    spec.elevations.assign(6, 0);
    spec.azimuths[5] = 900;
    spec.elevations[5] = -300;
    spec.azimuths[1] = format == 1 ? -100000 : -1000;  // channel 1 of column 0
    Parser parser;
    ASSERT_EQ(Load(parser, tp::BuildColumnCorrection(spec)), 0);
    EXPECT_TRUE(parser.correction_loaded());
    EXPECT_EQ(parser.azimuth_at(2, 1), 4500.0f);
    EXPECT_EQ(parser.elevation_at(2, 1), -1500.0f);
    EXPECT_EQ(parser.azimuth_at(1, 0), format == 1 ? -500000.0f : -5000.0f);
    const Point p = ComputeChannel(parser, 1, 2);
    const double d = 2002 * 0.005;
    EXPECT_NEAR(p.x, d * std::cos(-15 * kDegree) * std::sin(45 * kDegree), 1e-4);
    EXPECT_NEAR(p.y, d * std::cos(-15 * kDegree) * std::cos(45 * kDegree), 1e-4);
    EXPECT_NEAR(p.z, d * std::sin(-15 * kDegree), 1e-4);
    // A negative table azimuth far below -360 degrees still gives a valid index: -50 or -5000 degrees.
    const Point q = ComputeChannel(parser, 0, 1);
    const double azimuth = (format == 1 ? -5000.0 : -50.0) * kDegree;
    EXPECT_NEAR(q.x, 2001 * 0.005 * std::sin(azimuth), 1e-4);
  }
}

TEST(ColumnCorrection, TextFormFeedsTheTables) {
  Parser parser;
  StdoutCapture capture;
  ASSERT_EQ(Load(parser, tp::BuildColumnCorrectionText({{3, 2, -15.0, 45.0}, {0, 1, 9, 9}, {257, 1, 9, 9},
                                                         {1, 385, 9, 9}, {256, 384, 1.5, -2.5}})),
            0);
  EXPECT_EQ(capture.Stop(), "Parse Lidar Correction...\n");
  EXPECT_EQ(parser.elevation_at(2, 1), -1500.0f);
  EXPECT_EQ(parser.azimuth_at(2, 1), 4500.0f);
  EXPECT_EQ(parser.elevation_at(255, 383), 150.0f);
  EXPECT_EQ(parser.azimuth_at(255, 383), -250.0f);
  EXPECT_EQ(parser.azimuth_at(0, 0), 0.0f);  // ids outside the tables were not stored
}

// The channels a text describes run from id 1, each with a line of finite angles for every column up to the
// highest one a line names; the first channel without (a line missing, repeated in its place, shifted, or an
// angle that is no number) ends them. A binary describes its channel count for its columns.
TEST(ColumnCorrection, TheChannelsAndColumnsACorrectionDescribes) {
  // Channels 1 to 3 by columns 1 to 2, each line as `edit` leaves it (channel 0 leaves it out).
  const auto text = [](void (*edit)(tp::ColumnRow&)) {
    std::vector<tp::ColumnRow> rows;
    for (long long channel = 1; channel <= 3; ++channel) {
      for (long long column = 1; column <= 2; ++column) {
        tp::ColumnRow row{channel, column, 1.0, 2.0};
        edit(row);
        if (row.channel != 0) rows.push_back(row);
      }
    }
    const std::string built = tp::BuildColumnCorrectionText(rows);
    return tp::Bytes(built.begin(), built.end());
  };
  const auto binary = [](std::uint8_t columns, std::uint8_t channels, std::uint8_t resolution) {
    tp::ColumnCorrectionSpec spec;
    spec.columns = columns;
    spec.channels = channels;
    spec.resolution = resolution;
    return tp::BuildColumnCorrection(spec);
  };
  const struct {
    const char* name;
    tp::Bytes correction;
    std::size_t channels;
    std::size_t columns;
  } cases[] = {
      {"every line", text([](tp::ColumnRow&) {}), 3, 2},
      {"channel 2 without column 2",
       text([](tp::ColumnRow& r) { r.channel *= r.channel == 2 && r.column == 2 ? 0 : 1; }), 1, 2},
      {"channel 3 given as a second 2", text([](tp::ColumnRow& r) { r.channel = r.channel == 3 ? 2 : r.channel; }), 2,
       2},
      {"channel ids shifted", text([](tp::ColumnRow& r) { ++r.channel; }), 0, 0},
      {"column ids shifted", text([](tp::ColumnRow& r) { ++r.column; }), 0, 0},
      {"channel 3 beyond the columns of the others", text([](tp::ColumnRow& r) { r.column += r.channel == 3 ? 2 : 0; }),
       0, 0},
      {"channel 2 at an infinite elevation",
       text([](tp::ColumnRow& r) { r.elevation = r.channel == 2 ? INFINITY : 1; }), 1, 2},
      {"channel 1 at an azimuth that is no number",
       text([](tp::ColumnRow& r) { r.azimuth = r.channel == 1 ? std::nan("") : 2; }), 0, 0},
      {"a binary of 3 channels by 2 columns", binary(2, 3, 1), 3, 2},
      {"a binary of no column", binary(0, 3, 1), 0, 0},
      {"a binary at resolution 0", binary(2, 3, 0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser;
    StdoutCapture capture;
    ASSERT_EQ(Load(parser, c.correction), 0);
    capture.Stop();
    EXPECT_EQ(parser.CorrectedChannels(), c.channels);
    EXPECT_EQ(parser.CorrectedColumns(), c.columns);
  }
}

// With a correction of some channels in use, a column it does not describe would give points on zero angles: its
// datagrams are refused. Without one (or for the loss counter alone) every column decodes.
TEST(ColumnDecode, AColumnBeyondTheCorrectionIsRefused) {
  tp::ColumnCorrectionSpec spec;
  spec.columns = 2;
  spec.channels = 8;
  Parser parser;
  EXPECT_EQ(Decode(parser, Column(2)), 0);
  ASSERT_EQ(Load(parser, tp::BuildColumnCorrection(spec)), 0);
  EXPECT_EQ(Decode(parser, Column(1)), 0);
  EXPECT_EQ(Decode(parser, Column(2)), -1);
  EXPECT_EQ(Decode(parser, Column(383)), -1);
  EXPECT_EQ(parser.last_column(), 1);
  parser.SetLossStatisticsOnly(true);
  StdoutCapture capture;
  EXPECT_EQ(Decode(parser, Column(2)), 0);
  capture.Stop();
  // A correction that describes no channel is none: every column decodes (on its zero angles).
  Parser uncorrected;
  spec.columns = 0;
  ASSERT_EQ(Load(uncorrected, tp::BuildColumnCorrection(spec)), 0);
  EXPECT_EQ(Decode(uncorrected, Column(2)), 0);
}

TEST(ColumnCorrection, RefusedCorrectionsKeepTheOldTables) {
  Parser parser;
  ASSERT_EQ(Load(parser, tp::BuildColumnCorrectionText({{1, 1, 2.0, 3.0}})), 0);
  tp::ColumnCorrectionSpec binary;
  binary.columns = 4;
  binary.channels = 4;
  binary.azimuths.assign(16, 7);
  tp::Bytes short_binary = tp::BuildColumnCorrection(binary);
  short_binary.resize(9 + 2 * 16 * 2 - 1);  // the elevation table one byte short
  tp::Bytes format2 = tp::BuildColumnCorrection(binary);
  format2[3] = 2;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a line of 6 characters", "header\n2,1,5,6\n1,1,9\n"},
      {"a field that is no number", "header\n1,1,x,6\n"},
      {"three fields", "header\n1,1,5.0000\n"},
      {"short binary", std::string(short_binary.begin(), short_binary.end())},
      {"format 2", std::string(format2.begin(), format2.end())},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    StdoutCapture capture;
    EXPECT_EQ(Load(parser, text), -1) << what;
    capture.Stop();
    EXPECT_EQ(parser.elevation_at(0, 0), 200.0f) << what;
    EXPECT_EQ(parser.azimuth_at(0, 0), 300.0f) << what;
    EXPECT_EQ(parser.azimuth_at(1, 0), 0.0f) << what;  // the text's earlier line 2,1 was never committed
  }
}

}  // namespace
}  // namespace korva::lidar
