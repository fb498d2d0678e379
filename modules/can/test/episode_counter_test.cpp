// When the gateway says a line about one kind of trouble: at the first occurrence, then at most once per interval,
// each line with the occurrences since the one before.
#include "can/episode_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace can {
namespace {

using std::chrono::milliseconds;

TEST(EpisodeCounter, SaysTheFirstAtOnceThenOncePerIntervalWithTheCountSince) {
  const struct {
    int at_ms;
    std::uint64_t n;
    std::uint64_t said;
  } steps[] = {
      {0, 1, 1},     // first: at once
      {10, 1, 0},    // within the interval: counted
      {999, 3, 0},   //
      {1000, 1, 5},  // the interval is over: everything since the last line
      {1001, 0, 0},  // nothing new, nothing to say
      {5000, 0, 0},  //
      {5000, 2, 2},  // a later episode starts with a line at once
      {5001, 1, 0},  //
  };
  EpisodeCounter episode;
  for (const auto& step : steps) {
    EXPECT_EQ(episode.Add(step.n, LoopTimePoint(milliseconds(step.at_ms))), step.said) << step.at_ms;
  }
}

TEST(EpisodeCounter, CountedNamesOneOrMore) {
  EXPECT_EQ(Counted(1, "record"), "1 record");
  EXPECT_EQ(Counted(0, "record"), "0 records");
  EXPECT_EQ(Counted(12, "console line"), "12 console lines");
}

}  // namespace
}  // namespace can
