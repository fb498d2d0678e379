// Clock of the fault checks: milliseconds of CLOCK_MONOTONIC_RAW, replaceable in tests.
#pragma once

#include <cstdint>

namespace zelvar {

using FaultCheckClock = uint64_t (*)();

uint64_t monotonic_raw_ms();

}  // namespace zelvar
