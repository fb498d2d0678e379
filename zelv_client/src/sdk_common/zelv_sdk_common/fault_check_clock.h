// Clock of the fault checks: milliseconds of CLOCK_MONOTONIC_RAW, replaceable in tests.
#pragma once

#include <cstdint>

namespace zelvar {

using FaultCheckClock = uint64_t (*)();

uint64_t monotonic_raw_ms();

// Milliseconds from `then` to `now`, both of the clock; 0 when `then` is the later one.
inline uint64_t age_ms(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace zelvar
