// The shared field readers, bounds, date rules, angle indices and text fields of every layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "angle_index.h"
#include "angle_tables.h"
#include "packet_fields.h"
#include "text_fields.h"

namespace korva::lidar {
namespace {

TEST(PacketFields, LittleAndBigEndianLoads) {
  const std::uint8_t bytes[] = {0x34, 0x12, 0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(wire::LoadLe16(bytes), 0x1234);
  // FE FF is 0xFFFE with the low byte first, which is -2 as a signed 16-bit value.
  EXPECT_EQ(wire::LoadLeS16(bytes + 2), -2);
  EXPECT_EQ(wire::LoadLe32(bytes + 4), 0x12345678u);
  EXPECT_EQ(wire::LoadLeS32(bytes), static_cast<std::int32_t>(0xFFFE1234u));
  // The same four bytes as in the little-endian check above, read with the high byte first.
  EXPECT_EQ(wire::LoadBe32(bytes + 4), 0x78563412u);
}

TEST(PacketFields, PointCountsAndEnds) {
  // A zero count of channels or blocks is refused as well, so a datagram that passes has at least
  // one point.
  EXPECT_FALSE(wire::PointCountFits(0, 40));
  EXPECT_FALSE(wire::PointCountFits(2, 0));
  EXPECT_TRUE(wire::PointCountFits(4, 128));   // 512
  EXPECT_FALSE(wire::PointCountFits(3, 171));  // 513
  UdpPacket pkt;
  pkt.packet_len = 100;
  // The end is an offset one past the last byte needed, so it may equal the packet length.
  EXPECT_TRUE(wire::EndFits(100, pkt));
  EXPECT_FALSE(wire::EndFits(101, pkt));
}

// Golden values: python3 -c "import calendar; print(calendar.timegm((2024,1,2,3,4,5)))" gives 1704164645, and
// 0x65937D25 == 1704164645.
TEST(PacketFields, SensorTimeUnderBothYearRules) {
  // A first byte of 0 switches to another form, where the last four bytes are seconds, high byte
  // first, and the second byte plays no part (0 and 9 give the same time). Otherwise the rules
  // differ in the year: 24 is 2024 under the first, 224 is 2024 under the second, and 124 is 2024
  // under both.
  const struct {
    std::uint8_t date[6];
    wire::YearRule rule;
    std::uint64_t expected;
  } cases[] = {
      {{24, 1, 2, 3, 4, 5}, wire::YearRule::kSince2000Below100, 1704164645000678u},
      {{124, 1, 2, 3, 4, 5}, wire::YearRule::kSince2000Below100, 1704164645000678u},
      {{124, 1, 2, 3, 4, 5}, wire::YearRule::kSince1900Above200, 1704164645000678u},
      {{224, 1, 2, 3, 4, 5}, wire::YearRule::kSince1900Above200, 1704164645000678u},
      {{0, 0, 0x65, 0x93, 0x7D, 0x25}, wire::YearRule::kSince2000Below100, 1704164645000678u},
      {{0, 9, 0x65, 0x93, 0x7D, 0x25}, wire::YearRule::kSince1900Above200, 1704164645000678u},
      // 2000-02-29 00:00:00 (timegm 951782400), 1970-01-01, month 13 of 2023 = January 2024 (1704067200).
      {{100, 2, 29, 0, 0, 0}, wire::YearRule::kSince1900Above200, 951782400000678u},
      {{70, 1, 1, 0, 0, 0}, wire::YearRule::kSince1900Above200, 678u},
      {{23, 13, 1, 0, 0, 0}, wire::YearRule::kSince2000Below100, 1704067200000678u},
      // Before the epoch: no unsigned time.
      {{69, 12, 31, 0, 0, 0}, wire::YearRule::kSince1900Above200, 0u},
  };
  for (const auto& c : cases) {
    // The casts make a failure print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(wire::SensorTimestamp(c.date, 678, c.rule), c.expected) << int(c.date[0]) << "-" << int(c.date[1]);
  }
}

TEST(AngleIndex, FloorModNeverNegative) {
  const struct {
    // The fraction is cut towards zero before the wrap: -0.5 becomes 0, not the last step, while
    // -36001 becomes -1 after one turn and so 35999. The largest case leaves 11,647.
    double angle;
    std::int64_t steps;
    std::int64_t expected;
  } cases[] = {
      {0.0, kAngleSteps, 0},         {35999.9, kAngleSteps, 35999}, {36000.0, kAngleSteps, 0},
      {-1.0, kAngleSteps, 35999},    {-0.5, kAngleSteps, 0},        {-36001.0, kAngleSteps, 35999},
      {-72000.0, kAngleSteps, 0},    {-9216001.0, kFineAngleSteps, kFineAngleSteps - 1},
      {2147483647.0, kAngleSteps, 2147483647 % 36000},
  };
  for (const auto& c : cases) {
    // -7 can be no index, so a call that reported success without writing one would show.
    std::int64_t index = -7;
    ASSERT_TRUE(AngleIndex(c.angle, c.steps, &index)) << c.angle;
    EXPECT_EQ(index, c.expected) << c.angle;
  }
}

TEST(AngleIndex, AngleWithoutIntegerPartGivesNoIndex) {
  // The part before the point has to lie inside the 32-bit range. 2147483647 still gives an index
  // in the test above, one more does not, and neither do infinities or NaN.
  for (double angle : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 2147483648.0, -2147483648.0, 1e300}) {
    std::int64_t index = -7;
    EXPECT_FALSE(AngleIndex(angle, kAngleSteps, &index)) << angle;
    // A refused angle leaves the caller's variable as it was.
    EXPECT_EQ(index, -7);
  }
}

TEST(AngleTables, EntriesAreSinAndCosOfTheirStep) {
  const AngleTable& coarse = CoarseAngleTable();
  ASSERT_EQ(coarse.size(), 36000u);
  // Quarter and half turns, their neighbours and the last entry, where a table shifted by one step
  // would show best.
  for (std::size_t i : {0u, 1u, 4500u, 9000u, 17999u, 18000u, 27001u, 35999u}) {
    const double angle = 2.0 * M_PI * static_cast<double>(i) / 36000.0;
    EXPECT_NEAR(coarse.sin()[i], std::sin(angle), 1e-7) << i;
    EXPECT_NEAR(coarse.cos()[i], std::cos(angle), 1e-7) << i;
  }
  const AngleTable& fine = FineAngleTable();
  ASSERT_EQ(fine.size(), 9216000u);
  for (std::size_t i : {0u, 1u, 2304000u, 2304001u, 4608000u, 6912000u, 9215999u, 1234567u}) {
    const double angle = 2.0 * M_PI * static_cast<double>(i) / 9216000.0;
    EXPECT_NEAR(fine.sin()[i], std::sin(angle), 1e-7) << i;
    EXPECT_NEAR(fine.cos()[i], std::cos(angle), 1e-7) << i;
  }
  EXPECT_EQ(&fine, &FineAngleTable());  // built once, shared
}

TEST(TextFields, LinesFieldsAndNumbers) {
  const std::string text = "a,b\r\n\n1, -2.5 ,x\nlast";
  text::LineReader lines(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string_view line;
  std::vector<std::string> seen;
  while (lines.Next(&line)) seen.emplace_back(line);
  // The carriage return is dropped with the line feed, an empty line is kept as a line, and the
  // last line counts without a line end.
  EXPECT_EQ(seen, (std::vector<std::string>{"a,b", "", "1, -2.5 ,x", "last"}));
  const auto fields = text::SplitFields("1, -2.5 ,x,");
  // The comma at the end opens a fourth, empty field, which ParseInt refuses below.
  ASSERT_EQ(fields.size(), 4u);
  long long id = 0;
  double value = 0;
  EXPECT_TRUE(text::ParseInt(fields[0], &id));
  EXPECT_EQ(id, 1);
  // This field still has its spaces on both sides, and they do not disturb the number.
  EXPECT_TRUE(text::ParseDouble(fields[1], &value));
  EXPECT_DOUBLE_EQ(value, -2.5);
  EXPECT_FALSE(text::ParseDouble(fields[2], &value));
  EXPECT_FALSE(text::ParseInt(fields[3], &id));
  // The whole field has to be a number; digits followed by letters are not read as 12.
  EXPECT_FALSE(text::ParseInt("12abc", &id));
  // A leading plus sign is accepted, which std::from_chars alone would refuse.
  EXPECT_TRUE(text::ParseDouble("+1e2", &value));
  EXPECT_DOUBLE_EQ(value, 100.0);
}

}  // namespace
}  // namespace korva::lidar
