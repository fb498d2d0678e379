/*
 * Checks both clock functions against readings taken straight from the host's clock_gettime, and
 * the failures of a bad id and a null pointer.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "plat/platform_clock.h"

namespace {

TEST(PlatformClock, Id100ReadsTheWallClock) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  timespec platform{};
  ASSERT_EQ(plat::ClockGetTime(plat::kPlatformClockId, &platform), 0);
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  // Only whole seconds are compared: between 10.9 s and 11.1 s both 10 and 11 pass.
  EXPECT_GE(platform.tv_sec, before.tv_sec);
  EXPECT_LE(platform.tv_sec, after.tv_sec);

  const plat::PlatformTime now = plat::ReadPlatformClock();
  EXPECT_GE(now.sec, static_cast<std::int32_t>(before.tv_sec));
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1000000000);
}

TEST(PlatformClock, OtherIdsPassThroughAndBadIdsFail) {
  timespec ts{};
  EXPECT_EQ(plat::ClockGetTime(CLOCK_MONOTONIC, &ts), 0);
  // Cleared so that the EINVAL below can only come from the next call.
  errno = 0;
  EXPECT_EQ(plat::ClockGetTime(12345, &ts), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plat::ClockGetTime(plat::kPlatformClockId, nullptr), -1);
}

}  // namespace
