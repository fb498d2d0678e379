// Monotonic clocks of the library (CLOCK_MONOTONIC). Each returns 0 when the clock cannot be read.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace korva::lidar {

// Microseconds: seconds * 1,000,000 + nanoseconds / 1000. Stamps every decoded packet's host_timestamp.
std::int64_t GetMonotonicMicros64();
// The same, truncated to 32 bits (wraps after about 71.6 minutes): for elapsed-time checks, compared with
// unsigned subtraction.
std::uint32_t GetMonotonicMicros();
// Milliseconds: seconds * 1000 + nanoseconds / 1,000,000, truncated to 32 bits.
std::uint32_t GetMonotonicMillis();

// Host monotonic microseconds; GetMonotonicMicros64 unless a test injects its own.
using MicrosClock = std::function<std::int64_t()>;

}  // namespace korva::lidar
