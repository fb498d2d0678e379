#include "can/periodic_loop.h"

namespace can {

LoopTimePoint NextDeadline(LoopTimePoint deadline, LoopTimePoint now, std::chrono::milliseconds period) {
  // Within the tolerance the cadence stays on its own deadlines (the mean rate is exactly 1 / period); beyond it,
  // deadline + period may already be near or past, and sleeping until then would send twice in a row.
  if (now - deadline > kLateTolerance) return now + period;
  return deadline + period;
}

}  // namespace can
