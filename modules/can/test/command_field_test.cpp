// The command values and their encoding into frame 0xA1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "can/can_command.h"
#include "gateway_test_support.h"

namespace can {
namespace {

using can_test::Bits;
using Data = std::array<std::uint8_t, kFrameSize>;

// The frame starts out all zero, so bits that no signal covers read as 0 in the comparisons.
// EXPECT is used because the ASSERT macros need a function returning void; after a failure the
// caller still gets the frame as it stands.
Data Encode(const CommandValues& values) {
  Data data{};
  EXPECT_EQ(EncodeCommandValues(values, data), 0);
  return data;
}

// Bits [start, start + length) of the little-endian frame word.
std::uint64_t Field(const Data& data, unsigned start, unsigned length) {
  // Byte i is shifted to bits 8i and up, so a signal crossing a byte boundary comes out in one
  // piece. With bytes 3 and 4 at 0x58 and 0x1B, start 24 and length 15 give 0x1B58 = 7000. The
  // length has to stay below 64, or the shift in the mask is undefined; 15 is the longest used
  // here.
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < data.size(); ++i) word |= std::uint64_t{data[i]} << (8 * i);
  return (word >> start) & ((std::uint64_t{1} << length) - 1);
}

TEST(CommandField, InitialFrameCarriesOnlyTheSteeringOffset) {
  // Command 7 at 0 is sent with its offset, (0 + 700) x 10 = 7000 = 0x1B58, which lands low byte
  // first in bytes 3 and 4.
  EXPECT_EQ(Encode(CommandValues{}), (Data{0x00, 0x00, 0x00, 0x58, 0x1B, 0x00, 0x00, 0x00}));
}

// Each signal is filled to its highest sendable value, so one that spills into its neighbour or
// sits at the wrong bit changes a byte. Byte 0 holds commands 0 to 3 (1, 2, 1 and 4 bits) and
// becomes 0xFF. Command 7 at 700.0 is raw 14000 = 0x36B0: 0xB0 in byte 3, and 0x36 in byte 4 with
// command 8 on top as bit 39, giving 0xB6. Commands 10 to 12 fill the five low bits of byte 6,
// 0x1F.
TEST(CommandField, AllThirteenValuesPackTogether) {
  CommandValues values;
  const struct {
    std::uint8_t index;
    std::uint64_t value;
  } samples[] = {{0, 1},           {1, 3},          {2, 1},           {3, 15},          {4, Bits(12.7)},
                 {5, 1},           {6, Bits(8.0)},  {7, Bits(700.0)}, {8, 1},           {9, Bits(25.5)},
                 {10, 1},          {11, 3},         {12, 3}};
  for (const auto& sample : samples) {
    // The index goes through int because a uint8_t would be streamed as a character.
    ASSERT_EQ(SetCommandField(sample.index, sample.value, values), CommandUpdate::kSet) << int{sample.index};
  }
  // Command 4 at 12.7, the top of its range, is held as a float just below it and goes out as raw 126 (0xFE with
  // command 5 above it); 12.75 would lie outside the range.
  EXPECT_EQ(Encode(values), (Data{0xFF, 0xFE, 0xA0, 0xB0, 0xB6, 0xFF, 0x1F, 0x00}));
}

// Two cuts happen in turn: setting keeps 0x34 of 0x1234, then encoding keeps the low four bits of
// that, 4. Command 3 therefore accepts values that the other integer commands would refuse.
TEST(CommandField, TheCounterKeepsTheLowByteAndThePackerMasksIt) {
  CommandValues values;
  ASSERT_EQ(SetCommandField(3, 0x1234, values), CommandUpdate::kSet);
  EXPECT_EQ(values.value[3], 0x34);
  EXPECT_EQ(Field(Encode(values), 4, 4), 4u);  // a rolling counter wraps in its 4 bits
  // 16 fits the held byte but needs a fifth bit, so the frame carries 0, the step a counter takes
  // after 15.
  ASSERT_EQ(SetCommandField(3, 16, values), CommandUpdate::kSet);
  EXPECT_EQ(Field(Encode(values), 4, 4), 0u);
}

// The other uint8 commands take only what their signal can carry: the largest such value is sent as it is, the next
// one (and one that only its low byte would make fit) is refused and the previous value kept.
TEST(CommandField, Uint8CommandsThatDoNotFitTheirSignalAreRefused) {
  const struct {
    std::uint8_t index;
    unsigned start, length;
  } commands[] = {{0, 0, 1}, {1, 1, 2}, {2, 3, 1}, {5, 15, 1}, {8, 39, 1}, {10, 48, 1}, {11, 49, 2}, {12, 51, 2}};
  for (const auto& c : commands) {
    // A signal of n bits carries at most 2^n - 1: 1 for one bit, 3 for two.
    const std::uint64_t largest = (std::uint64_t{1} << c.length) - 1;
    EXPECT_EQ(CommandRawLimit(c.index), largest) << int{c.index};
    CommandValues values;
    ASSERT_EQ(SetCommandField(c.index, largest, values), CommandUpdate::kSet) << int{c.index};
    const Data before = Encode(values);
    EXPECT_EQ(Field(before, c.start, c.length), largest) << int{c.index};
    // If the value were narrowed to a byte before the check, 0x100 would pass as 0 and the last
    // one as the largest value itself. That last one would leave the held value and the frame
    // looking right, so only the returned status can tell it was refused.
    for (const std::uint64_t value :
         {largest + 1, std::uint64_t{0x100}, std::uint64_t{0xFFFFFFFFFFFFFF00ull} | largest}) {
      EXPECT_EQ(SetCommandField(c.index, value, values), CommandUpdate::kOutOfRange) << int{c.index} << " " << value;
      EXPECT_EQ(values.value[c.index], static_cast<float>(largest)) << int{c.index} << " " << value;
      EXPECT_EQ(Encode(values), before) << int{c.index} << " " << value;
    }
  }
}

TEST(CommandField, FloatCommandsAreRoundedToFloat) {
  CommandValues values;
  // -12.5 has an exact float form, so the equality below needs no tolerance.
  ASSERT_EQ(SetCommandField(7, Bits(-12.5), values), CommandUpdate::kSet);
  EXPECT_EQ(values.value[7], -12.5f);
  EXPECT_EQ(Field(Encode(values), 24, 15), 6875u);  // (-12.5 + 700) x 10

  ASSERT_EQ(SetCommandField(4, Bits(12.7), values), CommandUpdate::kSet);
  // The nearest float to 12.7 lies slightly below it. Dividing by the step of 0.1 gives just under
  // 127, and the encoder truncates instead of rounding, hence raw 126 below.
  EXPECT_EQ(static_cast<double>(values.value[4]), 12.69999980926513671875);
  EXPECT_EQ(Field(Encode(values), 8, 7), 126u);  // not 127
}

TEST(CommandField, UnknownIndexChangesNothing) {
  CommandValues values;
  // Command 1 is moved off its initial 0 first, so that a reset of the values would show up as
  // well as a stray write.
  ASSERT_EQ(SetCommandField(1, 2, values), CommandUpdate::kSet);
  const CommandValues before = values;
  // 13 is the first index past the thirteen commands 0 to 12, and 255 is the last one a uint8_t
  // can hold.
  EXPECT_EQ(SetCommandField(13, 1, values), CommandUpdate::kUnknownIndex);
  EXPECT_EQ(SetCommandField(255, Bits(1.0), values), CommandUpdate::kUnknownIndex);
  EXPECT_EQ(values.value, before.value);
}

struct RefusedCase {
  std::string name;
  std::uint8_t index;
  double value;
  CommandUpdate update;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CommandFieldRefused : public testing::TestWithParam<RefusedCase> {};

// A refused value keeps the previous command instead of turning into a clamped or wrapped one.
TEST_P(CommandFieldRefused, KeepsThePreviousValue) {
  const RefusedCase& c = GetParam();
  CommandValues values;
  // 1.0 lies within the ranges of all four float commands used in the cases (4, 6, 7 and 9), is
  // exact as a float and differs from the initial 0, so both a reset and an overwrite would be
  // noticed.
  ASSERT_EQ(SetCommandField(c.index, Bits(1.0), values), CommandUpdate::kSet);
  const Data before = Encode(values);
  EXPECT_EQ(SetCommandField(c.index, Bits(c.value), values), c.update);
  EXPECT_EQ(values.value[c.index], 1.0f);
  EXPECT_EQ(Encode(values), before);
}

// The values sit around the ends of each range because truncation alone would hide some of them:
// 12.75 / 0.1 is 127.5, which cuts to 127 and still fits 7 bits. 1e300 is finite as a double, so
// it counts as out of range even though no float can hold it. The names become part of the test
// names and have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandFieldRefused,
    testing::Values(RefusedCase{"steering_nan", 7, std::nan(""), CommandUpdate::kNotFinite},
                    RefusedCase{"steering_infinite", 7, std::numeric_limits<double>::infinity(),
                                CommandUpdate::kNotFinite},
                    RefusedCase{"torque_minus_infinite", 9, -std::numeric_limits<double>::infinity(),
                                CommandUpdate::kNotFinite},
                    RefusedCase{"steering_below_range", 7, -800.0, CommandUpdate::kOutOfRange},
                    RefusedCase{"steering_just_below_range", 7, -700.2, CommandUpdate::kOutOfRange},
                    RefusedCase{"steering_just_above_range", 7, 700.2, CommandUpdate::kOutOfRange},
                    // Within the last step beyond an end: checked before the step cuts it back into the range.
                    RefusedCase{"steering_a_tenth_above_range", 7, 700.1, CommandUpdate::kOutOfRange},
                    RefusedCase{"steering_half_a_step_above_range", 7, 700.05, CommandUpdate::kOutOfRange},
                    RefusedCase{"steering_half_a_step_below_range", 7, -700.05, CommandUpdate::kOutOfRange},
                    RefusedCase{"speed_a_step_under_zero", 4, -0.05, CommandUpdate::kOutOfRange},
                    RefusedCase{"speed_above_its_last_step", 4, 12.75, CommandUpdate::kOutOfRange},
                    RefusedCase{"brake_a_step_under_zero", 6, -0.01, CommandUpdate::kOutOfRange},
                    RefusedCase{"torque_a_step_above_range", 9, 25.55, CommandUpdate::kOutOfRange},
                    RefusedCase{"speed_negative", 4, -0.5, CommandUpdate::kOutOfRange},
                    RefusedCase{"speed_above_7_bits", 4, 13.0, CommandUpdate::kOutOfRange},
                    RefusedCase{"brake_above_maximum", 6, 8.05, CommandUpdate::kOutOfRange},
                    RefusedCase{"torque_above_8_bits", 9, 25.6, CommandUpdate::kOutOfRange},
                    RefusedCase{"torque_negative", 9, -1.0, CommandUpdate::kOutOfRange},
                    RefusedCase{"beyond_float_range", 6, 1e300, CommandUpdate::kOutOfRange}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(CommandField, RangeEdgesAreAccepted) {
  const struct {
    std::uint8_t index;
    double value;
    unsigned start, length;
    std::uint64_t raw;
  } edges[] = {
      {7, -700.0, 24, 15, 0},    {7, 700.0, 24, 15, 14000}, {4, 0.0, 8, 7, 0},     {4, 12.7, 8, 7, 126},
      {6, 8.0, 16, 8, 160},      {9, 25.5, 40, 8, 255},     {9, 0.0, 40, 8, 0},    {6, -0.0, 16, 8, 0},
      // Inside the range, the signal's own truncation, as for every other value.
      {7, 699.95, 24, 15, 13999}, {7, -699.95, 24, 15, 0},
  };
  // Both ends belong to the range, and -0.0 compares equal to 0.0, so it passes the lower bound.
  // Inside the range the raw value is cut down: (699.95 + 700) x 10 = 13999.5 is sent as 13999,
  // and -699.95 gives 0.5, sent as 0.
  for (const auto& edge : edges) {
    CommandValues values;
    ASSERT_EQ(SetCommandField(edge.index, Bits(edge.value), values), CommandUpdate::kSet)
        << int{edge.index} << " " << edge.value;
    EXPECT_EQ(Field(Encode(values), edge.start, edge.length), edge.raw) << int{edge.index} << " " << edge.value;
  }
}

TEST(CommandField, FloatRangesAreTheSignalsPhysicalRanges) {
  const struct {
    std::size_t index;
    double lowest, highest;
  } ranges[] = {{4, 0.0, 12.7}, {6, 0.0, 8.0}, {7, -700.0, 700.0}, {9, 0.0, 25.5}};
  for (const auto& r : ranges) {
    // The comparison allows a few units in the last place, since a product such as 127 x 0.1 need
    // not equal the literal 12.7 bit for bit.
    EXPECT_DOUBLE_EQ(FloatCommandRange(r.index).lowest, r.lowest) << r.index;
    EXPECT_DOUBLE_EQ(FloatCommandRange(r.index).highest, r.highest) << r.index;
  }
}

TEST(CommandField, RawLimitsFollowTheSignals) {
  EXPECT_EQ(CommandRawLimit(4), 127u);
  // The limit comes from the physical maximum here, not the field width: 160 x 0.05 = 8.0, while
  // the 8 bits could hold 255. Command 7 likewise stops at 14000, although 15 bits reach 32767.
  EXPECT_EQ(CommandRawLimit(6), 160u);
  EXPECT_EQ(CommandRawLimit(7), 14000u);
  EXPECT_EQ(CommandRawLimit(9), 255u);  // "any raw value" is bounded by the 8 bits
}

TEST(CanCommand, ApplyReportsTheHeldValue) {
  CanCommand command;
  AppliedCommand applied = command.Apply(9, Bits(12.3));
  EXPECT_EQ(applied.update, CommandUpdate::kSet);
  EXPECT_EQ(applied.value, 12.3f);
  // After a refusal Apply returns the value still held, not the one it was given, so a caller can
  // report what stays in force.
  applied = command.Apply(9, Bits(std::nan("")));
  EXPECT_EQ(applied.update, CommandUpdate::kNotFinite);
  EXPECT_EQ(applied.value, 12.3f);
  EXPECT_EQ(command.Apply(200, 0).update, CommandUpdate::kUnknownIndex);

  Data data{};
  ASSERT_EQ(EncodeCommandFrame(command, data), 0);
  // The float nearest to 12.3 lies slightly above it, so truncation gives the full 123, unlike
  // 12.7, which loses a step.
  EXPECT_EQ(Field(data, 40, 8), 123u);
}

}  // namespace
}  // namespace can
