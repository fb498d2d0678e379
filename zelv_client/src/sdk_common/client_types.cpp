// The default host-time callback.
#include <ctime>

#include "zelvar/zelv_client_types.h"

namespace zelvar {

double default_get_host_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds are joined in 64-bit integers, so nothing is rounded before the
  // conversion to double.
  const int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace zelvar
