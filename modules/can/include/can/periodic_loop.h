// The pacing of the gateway's periodic loops (send and publish, every 50 ms): absolute deadlines on the steady
// clock, so the cadence keeps its rate whatever each cycle's work took, and no burst after a late cycle.
#pragma once

#include <chrono>
#include <cstdint>

#include "stop_signal/stop_signal.h"

namespace can {

using LoopTimePoint = std::chrono::steady_clock::time_point;

// A cycle whose work ends more than this after its deadline is late. On time, the next cycle follows at least a
// period minus this (40 ms of 50 ms) later.
inline constexpr std::chrono::milliseconds kLateTolerance{10};

// The deadline of the cycle after the one due at `deadline` whose work ended at `now`: deadline + period while the
// cycle was on time; for a late cycle a new cadence, now + period, so that it is never followed at once by a
// second cycle catching up.
[[nodiscard]] LoopTimePoint NextDeadline(LoopTimePoint deadline, LoopTimePoint now, std::chrono::milliseconds period);

// The cycles skipped between two cycles that started at `previous_start` and `start`: the deadlines that passed in
// between without a cycle of their own (whole periods beyond the first).
[[nodiscard]] std::uint64_t SkippedCycles(LoopTimePoint previous_start, LoopTimePoint start,
                                          std::chrono::milliseconds period);

// The time of one periodic loop. Used by that loop's thread only.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  [[nodiscard]] virtual LoopTimePoint Now() = 0;
  // Sleeps until `deadline` (at once when it has passed); false when the loop is to end.
  [[nodiscard]] virtual bool SleepUntil(LoopTimePoint deadline) = 0;
};

// The steady clock, with sleeps that `stop` cuts short. `stop` is not owned and must outlive the clock.
class SteadyLoopClock final : public LoopClock {
 public:
  explicit SteadyLoopClock(const common::StopSignal& stop) : stop_(stop) {}
  LoopTimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(LoopTimePoint deadline) override { return stop_.SleepUntil(deadline); }

 private:
  const common::StopSignal& stop_;
};

// Runs `cycle` (returning false to end the loop) at `first`, then once per period as NextDeadline paces it, until
// it or the clock's sleep ends the loop. On the calling thread.
template <typename Cycle>
void RunPeriodically(LoopClock& clock, LoopTimePoint first, std::chrono::milliseconds period, Cycle&& cycle) {
  LoopTimePoint deadline = first;
  while (clock.SleepUntil(deadline) && cycle()) {
    deadline = NextDeadline(deadline, clock.Now(), period);
  }
}

}  // namespace can
