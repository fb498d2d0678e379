/*
 * Answers the platform clock id from CLOCK_REALTIME and hands other ids to clock_gettime
 * unchanged; ReadPlatformClock goes through ClockGetTime and narrows the result to two 32-bit
 * fields.
 */
#include "plat/platform_clock.h"

#include <cerrno>

namespace plat {

int ClockGetTime(clockid_t clock_id, timespec* ts) noexcept {
  if (ts == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return clock_gettime(clock_id == kPlatformClockId ? CLOCK_REALTIME : clock_id, ts);
}

PlatformTime ReadPlatformClock() noexcept {
  timespec ts{};
  if (ClockGetTime(kPlatformClockId, &ts) != 0) {
    return {};
  }
  // The sample header holds signed 32-bit seconds.
  return {static_cast<std::int32_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

}  // namespace plat
