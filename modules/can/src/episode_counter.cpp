/*
 * Limits repeated console lines: Add sums occurrences and returns the sum at once the first time,
 * later at most once per kReportInterval, otherwise 0.
 */
#include "can/episode_counter.h"

namespace can {

LoopTimePoint SteadyNow() { return std::chrono::steady_clock::now(); }

std::uint64_t EpisodeCounter::Add(std::uint64_t n, LoopTimePoint now) {
  unsaid_ += n;
  if (unsaid_ == 0 || (said_ && now - last_line_ < kReportInterval)) return 0;
  said_ = true;
  last_line_ = now;
  const std::uint64_t due = unsaid_;
  unsaid_ = 0;
  return due;
}

std::string Counted(std::uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace can
