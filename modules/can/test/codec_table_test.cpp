// One set of checks over every message and signal of the codec table.
#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "codec_catalog.h"

namespace can::test {
namespace {

using Frame = std::array<std::uint8_t, 8>;

// Pins the size of the table: adding or removing a message or signal means changing the numbers
// here as well.
TEST(CodecCatalog, HoldsThe31MessagesWithUniqueIds) {
  const auto& catalog = Catalog();
  // ASSERT, because front() below must not be called on an empty vector.
  ASSERT_EQ(catalog.size(), 31u);
  std::set<std::uint32_t> ids;
  std::size_t signals = 0;
  for (const MessageInfo& message : catalog) {
    ids.insert(message.id);
    signals += message.signals.size();
  }
  // The set drops duplicates, so a size equal to the message count means that no id occurs twice.
  EXPECT_EQ(ids.size(), 31u);
  EXPECT_EQ(signals, 128u);
  EXPECT_EQ(catalog.front().id, 0xA1u);
  EXPECT_FALSE(catalog.front().received);
}

// The raw values every signal is tried with: 0, 1, the largest value of the field and one in the middle.
std::vector<std::uint32_t> SampleRaws(const SignalInfo& signal) {
  // The set removes values that coincide: a 1-bit field has max 1 and max / 2 + 1 = 1, which
  // leaves 0 and 1. For 8 bits the middle value is 128, the top bit alone.
  const std::uint32_t max = signal.FieldMax();
  std::set<std::uint32_t> raws{0u, 1u, max, max / 2 + 1};
  return {raws.begin(), raws.end()};
}

// Base of the three suites below. It reaches the current message through its catalog entry, and
// its Pack and Unpack helpers check the return codes, so the tests only have to compare values.
class MessageTest : public ::testing::TestWithParam<MessageInfo> {
 protected:
  const MessageInfo& message() const { return GetParam(); }

  // Clears all 64 bytes, so members that a test does not set read as 0.
  RawBuffer Zeroed() const {
    RawBuffer raw;
    std::memset(raw.bytes, 0, sizeof raw.bytes);
    return raw;
  }

  // Must only be used for messages that have a pack function, since the pointer is called without
  // a test.
  Frame Pack(const RawBuffer& raw) const {
    Frame frame{};
    EXPECT_EQ(message().pack(frame.data(), raw.bytes, frame.size()), 8);
    return frame;
  }

  RawBuffer Unpack(const Frame& frame) const {
    RawBuffer raw = Zeroed();
    std::memset(raw.bytes, 0xA5, message().raw_size);  // every member must be overwritten
    EXPECT_EQ(message().unpack(raw.bytes, frame.data(), frame.size()), 0);
    return raw;
  }

  // Bits that unpacking reads into `signal`: one data bit at a time.
  std::uint64_t BitsReadInto(const SignalInfo& signal) const {
    // Unpacks 64 frames with a single bit set and notes which of them make the signal non-zero.
    // Bit n of the result stands for bit n % 8 of byte n / 8. For IMU_ORI_gyroX, which fills bytes
    // 0 and 1 and the upper half of byte 2, the result is 0xF0FFFF.
    std::uint64_t bits = 0;
    for (unsigned bit = 0; bit < 64; ++bit) {
      Frame frame{};
      frame[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
      if (signal.get(Unpack(frame).bytes) != 0) bits |= std::uint64_t{1} << bit;
    }
    return bits;
  }
};

// A parameterised test runs for the messages its class is instantiated with at the end of the
// file, so the class chosen in TEST_P decides which messages a check covers.
class EveryMessage : public MessageTest {};
class PackableMessage : public MessageTest {};   // all but 0x100 and 0x101: these also encode and range-check
class ClearableMessage : public MessageTest {};  // 0xA1, 0xB1, 0xB2

TEST_P(PackableMessage, PackThenUnpackGivesEachMemberBack) {
  for (const SignalInfo& signal : message().signals) {
    for (std::uint32_t value : SampleRaws(signal)) {
      SCOPED_TRACE(std::string(signal.name) + " = " + std::to_string(value));
      RawBuffer raw = Zeroed();
      signal.set(raw.bytes, value);
      const RawBuffer back = Unpack(Pack(raw));
      for (const SignalInfo& other : message().signals) {
        // Both references point into the same signals vector, so comparing addresses finds the
        // signal that was set. All others must stay 0, which catches a value spilling into a
        // neighbour.
        EXPECT_EQ(other.get(back.bytes), &other == &signal ? value : 0u) << other.name;
      }
    }
  }
}

TEST_P(PackableMessage, AllMembersAtOnceRoundTrip) {
  for (int pattern = 0; pattern < 3; ++pattern) {
    RawBuffer raw = Zeroed();
    // The values come from fixed seeds, so a failure can be repeated. Unsigned arithmetic wraps
    // modulo 2^32 by definition, so the overflow here is harmless.
    std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(pattern + 1);
    for (const SignalInfo& signal : message().signals) {
      seed = seed * 1664525u + 1013904223u;
      // Pattern 0 sets all fields to ones, the other two use mixed bits. The mask keeps values
      // within the field, since packing would cut anything larger and the comparison would fail.
      signal.set(raw.bytes, pattern == 0 ? signal.FieldMax() : seed & signal.FieldMax());
    }
    const RawBuffer back = Unpack(Pack(raw));
    for (const SignalInfo& signal : message().signals) {
      EXPECT_EQ(signal.get(back.bytes), signal.get(raw.bytes)) << signal.name << " pattern " << pattern;
    }
  }
}

TEST_P(PackableMessage, PackKeepsOnlyTheSignalLength) {
  for (const SignalInfo& signal : message().signals) {
    RawBuffer raw = Zeroed();
    // For a 7-bit field in an 8-bit member this stores 0xFF and expects 0x7F back.
    signal.set(raw.bytes, signal.MemberMax());
    EXPECT_EQ(signal.get(Unpack(Pack(raw)).bytes), signal.FieldMax()) << signal.name;
  }
}

TEST_P(EveryMessage, NoTwoSignalsShareABit) {
  // Bits claimed by the signals handled so far, kept apart for the two directions because
  // decode-only messages have just the reading side.
  std::uint64_t packed_so_far = 0;
  std::uint64_t read_so_far = 0;
  for (const SignalInfo& signal : message().signals) {
    SCOPED_TRACE(signal.name);
    const std::uint64_t read = BitsReadInto(signal);
    // As many bits as the definition states: fewer would mean a bit is dropped, more that a
    // foreign bit is read.
    EXPECT_EQ(std::bitset<64>(read).count(), signal.def.length);
    EXPECT_EQ(read & read_so_far, 0u);
    read_so_far |= read;
    if (message().pack != nullptr) {
      RawBuffer raw = Zeroed();
      signal.set(raw.bytes, signal.FieldMax());
      const Frame frame = Pack(raw);
      std::uint64_t written = 0;
      // Puts byte i at bit 8 * i, the numbering BitsReadInto uses, so the two masks can be
      // compared whatever the byte order of the signal.
      for (std::size_t i = 0; i < frame.size(); ++i) written |= std::uint64_t{frame[i]} << (8 * i);
      EXPECT_EQ(written, read) << "pack writes where unpack reads";
      EXPECT_EQ(written & packed_so_far, 0u);
      packed_so_far |= written;
    }
  }
}

TEST_P(EveryMessage, DecodesAsRawTimesFactorPlusOffset) {
  for (const SignalInfo& signal : message().signals) {
    for (std::uint32_t raw : SampleRaws(signal)) {
      // Multiplies first and adds second, as the comparison is exact and another order of
      // operations could round differently.
      const double product = static_cast<double>(raw) * signal.def.factor;
      const double expected = product + signal.def.offset;
      EXPECT_EQ(signal.decode(raw), expected) << signal.name << " raw " << raw;
    }
  }
}

TEST_P(EveryMessage, SizeBelowEightIsRefusedAndAboveEightAccepted) {
  const Frame source{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  // Filled with a pattern and compared over all 64 bytes, so a refused call that writes even one
  // differing byte is noticed.
  RawBuffer untouched;
  std::memset(untouched.bytes, 0x5A, sizeof untouched.bytes);
  RawBuffer raw = untouched;
  EXPECT_EQ(message().unpack(raw.bytes, source.data(), 7), kInvalidSize);
  EXPECT_EQ(std::memcmp(raw.bytes, untouched.bytes, sizeof raw.bytes), 0);

  std::array<std::uint8_t, 64> long_source{};
  std::copy(source.begin(), source.end(), long_source.begin());
  std::fill(long_source.begin() + 8, long_source.end(), 0xFF);  // never read
  RawBuffer from_long = Zeroed();
  EXPECT_EQ(message().unpack(from_long.bytes, long_source.data(), long_source.size()), 0);
  const RawBuffer from_eight = Unpack(source);
  // Compared member by member, because the two buffers start from different fills and may differ
  // in bytes that belong to no member.
  for (const SignalInfo& signal : message().signals) {
    EXPECT_EQ(signal.get(from_long.bytes), signal.get(from_eight.bytes)) << signal.name;
  }

  // Decode-only messages end here, as the rest needs a pack function.
  if (message().pack == nullptr) return;
  std::array<std::uint8_t, 64> destination;
  destination.fill(0xEE);
  EXPECT_EQ(message().pack(destination.data(), from_eight.bytes, 7), kInvalidSize);
  for (std::uint8_t byte : destination) ASSERT_EQ(byte, 0xEE);
  EXPECT_EQ(message().pack(destination.data(), from_eight.bytes, destination.size()), 8);
  EXPECT_EQ(destination[8], 0xEE) << "only 8 bytes are written";
}

TEST_P(PackableMessage, EncodeClampsWhatNoRawValueHolds) {
  for (const SignalInfo& signal : message().signals) {
    ASSERT_NE(signal.encode, nullptr) << signal.name;
    SCOPED_TRACE(signal.name);
    // NaN fails every ordered comparison, so a plain lower and upper limit would let it through,
    // and converting it to an integer is undefined.
    EXPECT_EQ(signal.encode(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(signal.encode(-std::numeric_limits<double>::infinity()), 0u);
    // Far enough below zero to stay negative after any offset in the table is taken off.
    EXPECT_EQ(signal.encode(-1e12), 0u);
    // 2^32 and above become 0xFFFFFFFF, of which the member keeps its low bits.
    EXPECT_EQ(signal.encode(1e12), signal.MemberMax());
    EXPECT_EQ(signal.encode(std::numeric_limits<double>::infinity()), signal.MemberMax());
  }
}

TEST_P(PackableMessage, EncodeUndoesDecodeOfWholeRawValues) {
  // Exact where decode is exact: the unscaled signals.
  for (const SignalInfo& signal : message().signals) {
    for (std::uint32_t raw : SampleRaws(signal)) {
      // Scaled signals are left out because truncation can lose a step: on IMU_ORI_gyroX, 1.0
      // encodes to 623597, one below the exact 623598.
      if (signal.def.factor != 1.0 || signal.def.offset != 0.0) continue;
      EXPECT_EQ(signal.encode(signal.decode(raw)), raw) << signal.name;
    }
  }
}

TEST_P(PackableMessage, RangeCheckStopsAtTheRawMaximum) {
  for (const SignalInfo& signal : message().signals) {
    ASSERT_NE(signal.in_range, nullptr) << signal.name;
    SCOPED_TRACE(signal.name);
    EXPECT_TRUE(signal.in_range(0));
    // Marks a signal without an upper limit, so even the largest value of the member passes.
    if (signal.def.raw_max == kAnyRaw) {
      EXPECT_TRUE(signal.in_range(signal.MemberMax()));
    } else {
      EXPECT_TRUE(signal.in_range(static_cast<std::uint32_t>(signal.def.raw_max)));
      // Without this condition raw_max + 1 could be cut to the member's width: for 8 bits, 255 + 1
      // becomes 0, which is in range.
      if (signal.def.raw_max < signal.MemberMax()) {
        EXPECT_FALSE(signal.in_range(static_cast<std::uint32_t>(signal.def.raw_max + 1)));
        EXPECT_FALSE(signal.in_range(signal.MemberMax()));
      }
    }
  }
}

TEST_P(ClearableMessage, ClearFrameZeroesOrRefusesNull) {
  RawBuffer raw = Zeroed();
  // Sets the structure to ones, so a member that the clear function misses reads as non-zero.
  std::memset(raw.bytes, 0xFF, message().raw_size);
  EXPECT_EQ(message().clear(raw.bytes), 0);
  for (const SignalInfo& signal : message().signals) EXPECT_EQ(signal.get(raw.bytes), 0u) << signal.name;
  EXPECT_EQ(message().clear(nullptr), kNoFrame);
}

// GoogleTest uses this as the last part of the test name and accepts only unique names of letters,
// digits and underscores, so message names have to meet that.
std::string MessageName(const ::testing::TestParamInfo<MessageInfo>& info) { return info.param.name; }

// Copies the entries that keep accepts, in catalog order. The parameter is a plain function
// pointer, so the lambdas passed below cannot capture anything.
std::vector<MessageInfo> MessagesWith(bool (*keep)(const MessageInfo&)) {
  std::vector<MessageInfo> kept;
  for (const MessageInfo& message : Catalog()) {
    if (keep(message)) kept.push_back(message);
  }
  return kept;
}

INSTANTIATE_TEST_SUITE_P(Codec, EveryMessage, ::testing::ValuesIn(Catalog()), MessageName);
// Selecting on the pack pointer lets the tests of this suite call Pack without testing for
// nullptr. A message that gains a pack function joins the suite by itself.
INSTANTIATE_TEST_SUITE_P(Codec, PackableMessage,
                         ::testing::ValuesIn(MessagesWith([](const MessageInfo& m) { return m.pack != nullptr; })),
                         MessageName);
INSTANTIATE_TEST_SUITE_P(Codec, ClearableMessage,
                         ::testing::ValuesIn(MessagesWith([](const MessageInfo& m) { return m.clear != nullptr; })),
                         MessageName);

}  // namespace
}  // namespace can::test
