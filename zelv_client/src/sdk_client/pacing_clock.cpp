/*
 * Backs the pacing interface with the raw monotonic clock and nanosleep, and hands every caller
 * the same instance.
 */
#include "pacing_clock.h"

#include <errno.h>
#include <time.h>

namespace zelvar {
namespace {

class SystemPacingClock : public PacingClock {
 public:
  double now_us() override {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec)) / 1000.0;
  }
  void sleep_us(uint64_t us) override {
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(us / 1000000u);
    wait.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
    // nanosleep writes the unslept time back into wait, so a signal only resumes the remainder.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

PacingClock& system_pacing_clock() {
  static SystemPacingClock clock;
  return clock;
}

}  // namespace zelvar
