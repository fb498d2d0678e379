// The SWC2CAN data wrappers: samples into the gateway's command values, and their console lines.
#include <gtest/gtest.h>

#include <limits>

#include "can/service_ports.h"
#include "gateway_test_support.h"

namespace can {
namespace {

using can_test::Bits;

ara::com::SamplePtr<const SWC2CAN> Sample(std::uint8_t index, std::uint64_t value) {
  return ara::com::SamplePtr<const SWC2CAN>(new SWC2CAN{index, value});
}

class CommandWrapper : public testing::Test {
 protected:
  can_test::CapturedConsole console_;
  Lat2CAN_SubDataWrapper lateral_{console_};
  Long2CAN_SubDataWrapper longitudinal_{console_};
  CanCommand command_;
};

TEST_F(CommandWrapper, SampleBeforeTheTargetIsSetChangesNothing) {
  lateral_.OnData(Sample(9, Bits(12.0)));
  lateral_.OnData(Sample(7, Bits(-12.5)));
  EXPECT_EQ(command_.Snapshot().value, CommandValues{}.value);
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(CommandWrapper, BothSubscriptionsWriteTheSameCommandAndTheLastWins) {
  lateral_.SetTarget(&command_);
  longitudinal_.SetTarget(&command_);
  lateral_.OnData(Sample(7, Bits(-12.5)));
  longitudinal_.OnData(Sample(6, Bits(4.0)));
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
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"+++++OP torque in float: 12.3\n",
                                                        "+++++OP torque in float: 25.5\n"}));
}

TEST_F(CommandWrapper, RefusedFloatCommandIsReportedAndTheOldValueKept) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(7, Bits(-12.5)));
  lateral_.OnData(Sample(7, Bits(std::numeric_limits<double>::quiet_NaN())));
  lateral_.OnData(Sample(7, Bits(-800.0)));
  lateral_.OnData(Sample(9, Bits(-1.0)));
  EXPECT_EQ(command_.Snapshot().value[7], -12.5f);
  EXPECT_EQ(command_.Snapshot().value[9], 0.0f);
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{
                                  "Refused command 7: nan (value is not finite), keeping -12.5\n",
                                  "Refused command 7: -800 (value out of range), keeping -12.5\n",
                                  "Refused command 9: -1 (value out of range), keeping 0\n",
                              }));
}

TEST_F(CommandWrapper, RefusedIntegerCommandIsReportedAsAnIntegerAndTheOldValueKept) {
  lateral_.SetTarget(&command_);
  longitudinal_.SetTarget(&command_);
  lateral_.OnData(Sample(0, 1));
  lateral_.OnData(Sample(0, 2));
  longitudinal_.OnData(Sample(11, 4));
  EXPECT_EQ(command_.Snapshot().value[0], 1.0f);
  EXPECT_EQ(command_.Snapshot().value[11], 0.0f);
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{
                                  "Refused command 0: 2 (value out of range), keeping 1\n",
                                  "Refused command 11: 4 (value out of range), keeping 0\n",
                              }));
}

TEST_F(CommandWrapper, IndexAboveTwelveIsIgnoredSilently) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(13, 1));
  lateral_.OnData(Sample(255, Bits(1.0)));
  EXPECT_EQ(command_.Snapshot().value, CommandValues{}.value);
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(CommandWrapper, DetachedTargetStopsUpdates) {
  lateral_.SetTarget(&command_);
  lateral_.OnData(Sample(1, 2));
  lateral_.SetTarget(nullptr);
  lateral_.OnData(Sample(1, 3));
  EXPECT_EQ(command_.Snapshot().value[1], 2.0f);
}

}  // namespace
}  // namespace can
