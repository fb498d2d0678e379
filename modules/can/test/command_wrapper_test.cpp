// The SWC2CAN data wrappers: samples into the gateway's command values, and their console lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "can/service_ports.h"
#include "gateway_test_support.h"

namespace can {
namespace {

using can_test::Bits;

// The sample pointer takes ownership of the new SWC2CAN. The value is the raw 64-bit field:
// integer commands pass their number as it is, float commands the bit pattern of a double through
// Bits.
ara::com::SamplePtr<const SWC2CAN> Sample(std::uint8_t index, std::uint64_t value) {
  return ara::com::SamplePtr<const SWC2CAN>(new SWC2CAN{index, value});
}

// The wrappers' clock, moved on by the tests: episodes do not depend on how fast the machine is.
std::atomic<std::int64_t> g_now_ms{0};
// The wrappers take the address of a plain function, which cannot carry state, so the time lives
// in a global and runs on from one test to the next.
LoopTimePoint TestNow() { return LoopTimePoint(std::chrono::milliseconds(g_now_ms.load())); }

class CommandWrapper : public testing::Test {
 protected:
  void SetUp() override { g_now_ms += 10000; }  // no episode of an earlier test goes on

  // The console has to be declared before the two wrappers, whose initialisers take it. GoogleTest
  // builds a new fixture for each test, so captured lines, counts and command values start fresh
  // while the clock does not.
  can_test::CapturedConsole console_;
  Lat2CAN_SubDataWrapper lateral_{console_, &TestNow};
  Long2CAN_SubDataWrapper longitudinal_{console_, &TestNow};
  CanCommand command_;
};

TEST_F(CommandWrapper, SampleBeforeTheTargetIsSetChangesNothingAndIsCounted) {
  lateral_.OnData(Sample(9, Bits(12.0)));
  lateral_.OnData(Sample(7, Bits(-12.5)));
  EXPECT_EQ(command_.Snapshot().value, CommandValues{}.value);
  EXPECT_TRUE(console_.Lines().empty());
  // A sample without a target still counts as received, so received stays the sum of what was
  // applied and what was not.
  EXPECT_EQ(lateral_.Counts().received, 2u);
  EXPECT_EQ(lateral_.Counts().not_running, 2u);
}

TEST_F(CommandWrapper, BothSubscriptionsWriteTheSameCommandAndTheLastWins) {
  lateral_.SetTarget(&command_);
  longitudinal_.SetTarget(&command_);
  lateral_.OnData(Sample(7, Bits(-12.5)));
  longitudinal_.OnData(Sample(6, Bits(4.0)));
  // Command 7 now arrives through the other wrapper. Both write into the one CanCommand, so 30
  // replaces the -12.5 from the lateral side, and command 6 is left alone.
  longitudinal_.OnData(Sample(7, Bits(30.0)));
  const CommandValues values = command_.Snapshot();
  EXPECT_EQ(values.value[7], 30.0f);
  EXPECT_EQ(values.value[6], 4.0f);
  EXPECT_TRUE(console_.Lines().empty());  // only index 9 and refusals print
}

TEST_F(CommandWrapper, TorqueSamplePrintsTheNewValue) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(9, Bits(12.3)));
  longitudinal_.SetTarget(&command_);
  longitudinal_.OnData(Sample(9, Bits(25.5)));
  // Both wrappers print to the same console, so the lines stand in the order of the OnData calls.
  EXPECT_EQ(console_.Lines(),
            (std::vector<std::string>{"+++++OP torque in float: 12.3\n", "+++++OP torque in float: 25.5\n"}));
}

TEST_F(CommandWrapper, RefusedFloatCommandIsReportedAndTheOldValueKept) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(7, Bits(-12.5)));
  lateral_.OnData(Sample(7, Bits(std::numeric_limits<double>::quiet_NaN())));
  lateral_.OnData(Sample(7, Bits(-800.0)));
  lateral_.OnData(Sample(9, Bits(-1.0)));
  lateral_.OnData(Sample(7, Bits(700.1)));
  lateral_.OnData(Sample(4, Bits(-0.05)));
  // Command 7 keeps its one good value through three refusals; commands 9 and 4 were never set and
  // stay at the initial 0.
  EXPECT_EQ(command_.Snapshot().value[7], -12.5f);
  EXPECT_EQ(command_.Snapshot().value[9], 0.0f);
  EXPECT_EQ(command_.Snapshot().value[4], 0.0f);
  // One line per index in an episode: the -800 and the 700.1 steering commands are counted, not said.
  EXPECT_EQ(console_.Lines(),
            (std::vector<std::string>{
                "Refused command 7: nan (value is not finite), keeping -12.5 (1 since the last "
                "such line)\n",
                "Refused command 9: -1 (value out of range), keeping 0 (1 since the last such line)\n",
                "Refused command 4: -0.05 (value out of range), keeping 0 (1 since the last such "
                "line)\n",
            }));
  // The six samples add up: one applied (-12.5), one not finite (the NaN) and four out of range
  // (-800, -1, 700.1 and -0.05).
  const CommandCounts counts = lateral_.Counts();
  EXPECT_EQ(counts.received, 6u);
  EXPECT_EQ(counts.applied, 1u);
  EXPECT_EQ(counts.not_finite, 1u);
  EXPECT_EQ(counts.out_of_range, 4u);
  EXPECT_EQ(Describe(counts, kLat2CanPort),
            "Commands @ tarnis/tarnis/Lat2CANRPort: 6 received, 1 applied; not applied: 4 out of range, 1 not finite");
  // The missed part of the line appears only when its count is not zero, so it is set on a copy to
  // show the longer form.
  CommandCounts with_missed = counts;
  with_missed.missed = 3;
  EXPECT_EQ(Describe(with_missed, kLat2CanPort),
            "Commands @ tarnis/tarnis/Lat2CANRPort: 6 received, 3 missed, 1 applied; not applied: 4 out of range, 1 "
            "not finite");
}

// A steady stream of refused commands of one index says one line a second, with the refusals since the last one;
// each index has its episode of its own.
TEST_F(CommandWrapper, RefusalsOfOneIndexAreSaidOncePerEpisodeWithTheirCount) {
  // Index 6 is said at once with count 1. The next two, the -1 from the other wrapper and the one
  // at 999 ms are only counted; the 10.0 at 1000 ms opens the next line with 2 + 1 + 1 + 1 = 5.
  // The refusals of both wrappers thus run in one episode per index, and index 0 gets its own line
  // in between.
  lateral_.SetTarget(&command_);
  longitudinal_.SetTarget(&command_);
  for (int i = 0; i < 3; ++i) lateral_.OnData(Sample(6, Bits(9.0)));
  longitudinal_.OnData(Sample(6, Bits(-1.0)));
  longitudinal_.OnData(Sample(0, 5));
  g_now_ms += 999;
  lateral_.OnData(Sample(6, Bits(9.0)));
  g_now_ms += 1;
  lateral_.OnData(Sample(6, Bits(10.0)));
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{
                                  "Refused command 6: 9 (value out of range), keeping 0 (1 since the last such line)\n",
                                  "Refused command 0: 5 (value out of range), keeping 0 (1 since the last such line)\n",
                                  "Refused command 6: 10 (value out of range), keeping 0 (5 since the last such "
                                  "line)\n",
                              }));
  // The suppressed lines do not affect the counts: five refusals at the lateral wrapper and two at
  // the longitudinal one.
  EXPECT_EQ(lateral_.Counts().out_of_range + longitudinal_.Counts().out_of_range, 7u);
}

TEST_F(CommandWrapper, RefusedIntegerCommandIsReportedAsAnIntegerAndTheOldValueKept) {
  lateral_.SetTarget(&command_);
  longitudinal_.SetTarget(&command_);
  lateral_.OnData(Sample(0, 1));
  lateral_.OnData(Sample(0, 2));
  // Command 11 has two bits, so 3 is its largest value and 4 the first one refused. The line shows
  // the integer as received, not its bits read as a double.
  longitudinal_.OnData(Sample(11, 4));
  EXPECT_EQ(command_.Snapshot().value[0], 1.0f);
  EXPECT_EQ(command_.Snapshot().value[11], 0.0f);
  EXPECT_EQ(console_.Lines(),
            (std::vector<std::string>{
                "Refused command 0: 2 (value out of range), keeping 1 (1 since the last such line)\n",
                "Refused command 11: 4 (value out of range), keeping 0 (1 since the last such line)\n",
            }));
}

TEST_F(CommandWrapper, IndexAboveTwelveIsIgnoredSilently) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(13, 1));
  lateral_.OnData(Sample(255, Bits(1.0)));
  EXPECT_EQ(command_.Snapshot().value, CommandValues{}.value);
  EXPECT_TRUE(console_.Lines().empty());
  // The console says nothing about these samples, so this count is the only trace they leave.
  EXPECT_EQ(lateral_.Counts().unknown_index, 2u);
}

TEST_F(CommandWrapper, DetachedTargetStopsUpdates) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(1, 2));
  lateral_.SetTarget(nullptr);
  // 3 would be a valid value for command 1, so the 2 that remains shows that the detached target
  // alone kept it out.
  lateral_.OnData(Sample(1, 3));
  EXPECT_EQ(command_.Snapshot().value[1], 2.0f);
}

}  // namespace
}  // namespace can
