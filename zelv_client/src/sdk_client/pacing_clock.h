// The clock that paces file and capture replays: monotonic microseconds and a sleep. Tests inject a fake one.
#pragma once

#include <cstdint>

namespace zelvar {

class PacingClock {
 public:
  virtual ~PacingClock() = default;
  // Monotonic time in microseconds (CLOCK_MONOTONIC_RAW for the system clock).
  virtual double now_us() = 0;
  // Sleeps about `us` microseconds.
  virtual void sleep_us(uint64_t us) = 0;
};

// The process-wide system clock (stateless; any thread).
PacingClock& system_pacing_clock();

}  // namespace zelvar
