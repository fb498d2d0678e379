#include "korva/lidar/clock.h"

#include <gtest/gtest.h>

namespace korva::lidar {
namespace {

// The 32-bit clocks are the 64-bit microsecond clock truncated (and scaled): a value read between two 64-bit
// readings lies between them, modulo 2^32.
TEST(ClockTest, ThirtyTwoBitClocksFollowTheSixtyFourBitOne) {
  const std::int64_t before = GetMonotonicMicros64();
  const std::uint32_t micros = GetMonotonicMicros();
  const std::uint32_t millis = GetMonotonicMillis();
  const std::int64_t after = GetMonotonicMicros64();
  ASSERT_GT(before, 0);
  ASSERT_GE(after, before);
  EXPECT_LE(static_cast<std::uint32_t>(micros - static_cast<std::uint32_t>(before)),
            static_cast<std::uint32_t>(after - before));
  EXPECT_LE(static_cast<std::uint32_t>(millis - static_cast<std::uint32_t>(before / 1000)),
            static_cast<std::uint32_t>(after / 1000 - before / 1000));
}

}  // namespace
}  // namespace korva::lidar
