/*
 * Reads CLOCK_MONOTONIC, which setting the wall clock does not move, as microseconds or
 * milliseconds; a failed read gives 0.
 */
#include "korva/lidar/clock.h"

#include <time.h>

namespace korva::lidar {

namespace {
bool ReadMonotonic(timespec* now) { return clock_gettime(CLOCK_MONOTONIC, now) == 0; }
}  // namespace

std::int64_t GetMonotonicMicros64() {
  timespec now{};
  if (!ReadMonotonic(&now)) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Keeps the low 32 bits, so it wraps after about 71.6 minutes; use unsigned differences.
std::uint32_t GetMonotonicMicros() { return static_cast<std::uint32_t>(GetMonotonicMicros64()); }

std::uint32_t GetMonotonicMillis() {
  timespec now{};
  if (!ReadMonotonic(&now)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

}  // namespace korva::lidar
