// The send loop on a real socket: command datagrams to a loopback receiver, paced by a stepped clock, so that a
// cycle can be made late by an exact amount and the send times are exact (no wall-clock timing).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "can/can_command.h"
#include "can/command_sender.h"
#include "can/datagram.h"
#include "gateway_test_support.h"

namespace can {
namespace {

using std::chrono::milliseconds;

struct LateCase {
  std::string name;
  std::map<std::size_t, milliseconds> late;  // wake number -> how late that wake is
  std::vector<long> gaps_ms;                 // between consecutive datagrams, in the loop's time
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class GatewaySend : public testing::TestWithParam<LateCase> {
 protected:
  void SetUp() override {
    Ipv4Endpoint local{"127.0.0.1", can_test::Address("127.0.0.1"), 0};
    Ipv4Endpoint peer{"127.0.0.1", can_test::Address("127.0.0.1"), receiver_.Port()};
    ASSERT_TRUE(sender_.Open(local, peer));
    thread_ = std::thread([this] { SendCommands(command_, sender_, clock_, console_); });
  }
  void TearDown() override {
    clock_.Close();
    if (thread_.joinable()) thread_.join();
  }

  can_test::LoopbackReceiver receiver_;
  CommandSender sender_;
  CanCommand command_;
  can_test::SteppedClock clock_;
  can_test::CapturedConsole console_;
  std::thread thread_;
};

// Each wake sends one datagram; the test reads the loop's time once that datagram has arrived, before it releases
// the next wake, so the time read is the datagram's send time.
TEST_P(GatewaySend, ALateCycleIsNeverFollowedByABurst) {
  const LateCase& c = GetParam();
  std::vector<can::LoopTimePoint> sent_at;
  std::vector<unsigned> sequences;
  for (std::size_t wake = 0; wake <= c.gaps_ms.size(); ++wake) {
    const auto late = c.late.find(wake);
    clock_.Release(late == c.late.end() ? milliseconds(0) : late->second);
    const std::vector<std::uint8_t> datagram = receiver_.Receive();
    ASSERT_EQ(datagram.size(), kCommandDatagramSize) << "wake " << wake;
    sent_at.push_back(clock_.Now());
    sequences.push_back((datagram[0] << 8) | datagram[1]);
  }
  std::vector<long> gaps_ms;
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    gaps_ms.push_back(static_cast<long>(std::chrono::duration_cast<milliseconds>(sent_at[i] - sent_at[i - 1]).count()));
    EXPECT_GE(gaps_ms.back(), 40) << "datagrams " << i - 1 << " and " << i;
    EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
  }
  EXPECT_EQ(gaps_ms, c.gaps_ms);
  EXPECT_TRUE(console_.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySend,
    testing::Values(
        // 20.0 per second: every deadline 50 ms after the one before, whatever each wake-up's jitter.
        LateCase{"on_time", {}, std::vector<long>(19, 50)},
        LateCase{"every_wake_3ms_late",
                 {{1, milliseconds(3)}, {2, milliseconds(3)}, {3, milliseconds(3)}, {4, milliseconds(3)},
                  {5, milliseconds(3)}},
                 {53, 50, 50, 50, 50, 47, 50}},
        // Within the tolerance the cadence stays: the next cycle comes sooner, never closer than 40 ms.
        LateCase{"late_10ms", {{3, milliseconds(10)}}, {50, 50, 60, 40, 50, 50}},
        // Late: a new cadence from the late cycle on, a whole period after it.
        LateCase{"late_11ms", {{3, milliseconds(11)}}, {50, 50, 61, 50, 50, 50}},
        LateCase{"late_70ms", {{3, milliseconds(70)}}, {50, 50, 120, 50, 50, 50}},
        LateCase{"late_120ms", {{3, milliseconds(120)}}, {50, 50, 170, 50, 50, 50}},
        LateCase{"late_70ms_twice", {{2, milliseconds(70)}, {3, milliseconds(70)}}, {50, 120, 120, 50, 50}},
        LateCase{"late_5s", {{3, milliseconds(5000)}}, {50, 50, 5050, 50, 50}}),
    [](const testing::TestParamInfo<LateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace can
