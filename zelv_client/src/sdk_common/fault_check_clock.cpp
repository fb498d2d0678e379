#include "zelv_sdk_common/fault_check_clock.h"

#include <time.h>

namespace zelvar {

uint64_t monotonic_raw_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace zelvar
