#include "can/periodic_loop.h"

namespace can {

LoopTimePoint NextDeadline(LoopTimePoint deadline, LoopTimePoint now, std::chrono::milliseconds period) {
  // Within the tolerance the cadence stays on its own deadlines (the mean rate is exactly 1 / period); beyond it,
  // deadline + period may already be near or past, and sleeping until then would send twice in a row.
  if (now - deadline > kLateTolerance) return now + period;
  return deadline + period;
}

std::uint64_t SkippedCycles(LoopTimePoint first, LoopTimePoint next, std::uint64_t cycles,
                            std::chrono::milliseconds period) {
  // The deadlines are never earlier than the first cadence's (NextDeadline only moves them on), so `due` is at least
  // `cycles`.
  const auto periods = (next - first) / period;
  const auto due = periods > 0 ? static_cast<std::uint64_t>(periods) : 0;
  return due > cycles ? due - cycles : 0;
}

}  // namespace can
