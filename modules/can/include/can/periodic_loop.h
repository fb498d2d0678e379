// The pacing of the gateway's periodic loops (send and publish, every 50 ms): absolute deadlines on the steady
// clock, so the cadence keeps its rate whatever each cycle's work took, and no burst after a late cycle.
#pragma once

#include <atomic>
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

// The cycles a loop that began at `first` has skipped once `cycles` have run and the next is due at `next`: the
// deadlines of its first cadence (first + period, first + 2 periods, ... up to `next`) beyond the cycles that ran.
// Late cycles move the cadence on by their lateness, and what they move it by adds up: 15 ms late every cycle skips
// 3 cycles in 13, though no two cycles lie two periods apart.
[[nodiscard]] std::uint64_t SkippedCycles(LoopTimePoint first, LoopTimePoint next, std::uint64_t cycles,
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
// it or the clock's sleep ends the loop. On the calling thread. `skipped`, when given, holds SkippedCycles after
// every cycle (read on any thread).
template <typename Cycle>
void RunPeriodically(LoopClock& clock, LoopTimePoint first, std::chrono::milliseconds period, Cycle&& cycle,
                     std::atomic<std::uint64_t>* skipped = nullptr) {
  LoopTimePoint deadline = first;
  std::uint64_t cycles = 0;
  while (clock.SleepUntil(deadline) && cycle()) {
    ++cycles;
    deadline = NextDeadline(deadline, clock.Now(), period);
    if (skipped != nullptr) skipped->store(SkippedCycles(first, deadline, cycles, period));
  }
}

}  // namespace can
