// The platform clock that stamps service samples. Its id (100) is not a Linux clock; on this host
// it reads CLOCK_REALTIME.
#pragma once

#include <time.h>

#include <cstdint>

namespace plat {

constexpr clockid_t kPlatformClockId = 100;

struct PlatformTime {
  std::int32_t sec = 0;
  std::int32_t nsec = 0;
};

// clock_gettime that also knows kPlatformClockId. Returns 0, or -1 with errno set (ts untouched).
int ClockGetTime(clockid_t clock_id, timespec* ts) noexcept;

// The platform clock now; never uninitialised (zero if the host clock cannot be read).
PlatformTime ReadPlatformClock() noexcept;

}  // namespace plat
