#include "can/periodic_loop.h"

namespace can {

LoopTimePoint NextDeadline(LoopTimePoint deadline, LoopTimePoint now, std::chrono::milliseconds period) {
  // Within the tolerance the cadence stays on its own deadlines (the mean rate is exactly 1 / period); beyond it,
  // deadline + period may already be near or past, and sleeping until then would send twice in a row.
  if (now - deadline > kLateTolerance) return now + period;
  return deadline + period;
}

std::uint64_t SkippedCycles(LoopTimePoint previous_start, LoopTimePoint start, std::chrono::milliseconds period) {
  const auto periods = (start - previous_start) / period;
  return periods > 1 ? static_cast<std::uint64_t>(periods - 1) : 0;
}

}  // namespace can
