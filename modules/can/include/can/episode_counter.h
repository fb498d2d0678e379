// How often the gateway says a line about one kind of trouble (a datagram or record it does not apply, a refused
// command index): the first occurrence of an episode is said at once, and while the trouble goes on at most one
// line per kReportInterval follows, each with the occurrences since the line before. A flood of one fault thus
// gives one line a second, and every occurrence is still counted (the totals go on the program's last line).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "can/periodic_loop.h"

namespace can {

inline constexpr std::chrono::milliseconds kReportInterval{1000};

// Where the counters take their time from: the steady clock, or a test's.
using ReportClock = LoopTimePoint (*)();
[[nodiscard]] LoopTimePoint SteadyNow();

// One kind of trouble. Not locked: its owner's thread or lock.
class EpisodeCounter {
 public:
  // Counts `n` occurrences at `now`. Returns the number to say now (the occurrences since the last line, these
  // included), or 0 when no line is due.
  [[nodiscard]] std::uint64_t Add(std::uint64_t n, LoopTimePoint now);

 private:
  bool said_ = false;
  LoopTimePoint last_line_{};
  std::uint64_t unsaid_ = 0;
};

// "1 record", "2 records": `n` and the noun, with an "s" unless n is 1.
[[nodiscard]] std::string Counted(std::uint64_t n, const char* noun);

}  // namespace can
