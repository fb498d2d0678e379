// Client statistics with an injected clock: rate-line and full-print periods, the rate text, the last-stats copy
// and the slow-read warning, whose mode status is never asked for on the adding thread.
#include <gtest/gtest.h>

#include <thread>

#include "client_stats.h"
#include "stage_fakes.h"

namespace zelvar::stage_test {
namespace {

// Drives the statistics with a clock that the tests set by hand, so periods of seconds or minutes
// pass without waiting. Each add first moves the clock and then reports a packet, and it is inside
// that call that a rate line, a full print or a slow-read warning may come due. The mode status is
// fetched on another thread, so the setup waits for the first refresh before anything is added.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats = std::make_unique<ClientStats>(&client, [this] { return now.load(); });
    stats->wait_for_refresh();
  }
  void add_at(uint64_t ms, uint32_t kind = kStatsRead, uint64_t first = 1, uint64_t second = 1000) {
    now = ms;
    stats->add(kind, first, second, 0, 0);
  }
  std::string last() {
    char buf[ResourceStats::kStatsTextSize];
    stats->get_last_stats(buf, sizeof(buf));
    return buf;
  }

  FakeClient client;
  std::atomic<uint64_t> now{100000};
  std::unique_ptr<ClientStats> stats;
};

TEST_F(StatsTest, RateLinePeriods) {
  LogLines log;
  add_at(100000 + 2500);
  EXPECT_EQ(stats->rate_lines(), 0u);
  // The period has to be exceeded, not just reached: 2500 ms gives no line, 2501 ms does. Later
  // lines need more than 50000 ms since the previous one.
  add_at(100000 + 2501);
  EXPECT_EQ(stats->rate_lines(), 1u);
  EXPECT_EQ(log.count("#RESOURCE_STATS#"), 1u);
  add_at(100000 + 2501 + 50000);
  EXPECT_EQ(stats->rate_lines(), 1u);
  add_at(100000 + 2501 + 50001);
  EXPECT_EQ(stats->rate_lines(), 2u);
  EXPECT_TRUE(log.has(6, "fake pid="));
}

TEST_F(StatsTest, FullPrintPeriods) {
  add_at(100000 + 10000);
  EXPECT_EQ(client.print_stats_calls.load(), 0u);
  // The same strict comparison with longer periods: over 10000 ms for the first print, then over
  // 120000 ms since the last.
  add_at(100000 + 10001);
  EXPECT_EQ(client.print_stats_calls.load(), 1u);
  add_at(100000 + 10001 + 120000);
  EXPECT_EQ(client.print_stats_calls.load(), 1u);
  add_at(100000 + 10001 + 120001);
  EXPECT_EQ(client.print_stats_calls.load(), 2u);
  EXPECT_EQ(stats->full_prints(), 2u);
}

TEST_F(StatsTest, PointEntryShowsFramesAndPointRate) {
  add_at(100000 + 2501, kStatsPoint, 1, 5000);
  const std::string text = last();
  // Each pair is increase/total, with K as 1024 cut to whole numbers: 5000 points give 4K. The
  // rate, about 0.002M/s, rounds to 0.00.
  EXPECT_NE(text.find(" <POINT> frames=1/1, points=4K/4K, point-rate=0.00M/s, ref_intensity_sum = 0, "
                      "ref_count_total = 0;"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(" <READ> packets=0/0, bytes=0K/0K, bandwidth=0.00M/s;"), 0u) << text;
  // The next line shows increases since this one.
  add_at(100000 + 2501 + 50001, kStatsPoint, 1, 2000000000);
  // 2000000000 / 1024 is 1953125K, and the total of 2000005000 gives 1953129K. The rate counts M
  // as 10^6: 2000M over 50.001 s is 40.00.
  EXPECT_NE(last().find(" <POINT> frames=1/2, points=1953125K/1953129K, point-rate=40.00M/s"), std::string::npos)
      << last();
}

TEST_F(StatsTest, LastStatsIsCutToTheBuffer) {
  add_at(100000 + 2501);
  char small[10];
  stats->get_last_stats(small, sizeof(small));
  // Nine characters fit, as the tenth byte holds the terminator.
  EXPECT_EQ(std::string(small), last().substr(0, 9));
}

TEST_F(StatsTest, SlowReadWarningUsesTheRefreshedModeStatus) {
  LogLines log;
  // The count is static and shared by all instances in the process, so only its change is
  // compared.
  const uint32_t before = ResourceStats::slow_read_count();
  add_at(100000 + 2501, kStatsRead, 1, 1000);  // 1000 bytes in 2.5 s
  EXPECT_EQ(ResourceStats::slow_read_count(), before + 1);
  EXPECT_EQ(log.count("<READ> bandwidth too low: "), 1u);
  stats->wait_for_refresh();
  std::lock_guard<std::mutex> lock(client.mutex_);
  ASSERT_FALSE(client.mode_status_threads.empty());
  // This thread made the add call, so its id must not be among those that asked for the mode.
  for (const auto& id : client.mode_status_threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(StatsTest, NoSlowReadWarningOutsideStreamingModes) {
  FakeClient idle;
  idle.fake_mode = 1;
  ClientStats idle_stats(&idle, [this] { return now.load(); });
  // The mode has to be known before the add, or the missing warning would prove nothing about mode
  // 1.
  idle_stats.wait_for_refresh();
  const uint32_t before = ResourceStats::slow_read_count();
  now = 100000 + 2501;
  idle_stats.add(kStatsRead, 1, 10, 0, 0);
  EXPECT_EQ(ResourceStats::slow_read_count(), before);
}

TEST_F(StatsTest, CountersAdd) {
  add_at(100001, kStatsStatus, 1, 674);
  add_at(100002, kStatsStatus, 1, 674);
  EXPECT_EQ(stats->counter(kStatsStatus, 0), 2u);
  EXPECT_EQ(stats->counter(kStatsStatus, 1), 1348u);
}

TEST(StatsDeathTest, KindFiveIsABrokenInvariant) {
  // Runs the child as a fresh start of the test binary rather than a bare fork, which matters
  // because the statistics use a second thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeClient client;
        ClientStats stats(&client);
        stats.add(5, 1, 1, 0, 0);
      },
      "type < PACKET_TYPE_MAX");
}

}  // namespace
}  // namespace zelvar::stage_test
