#include "fe_check/check.h"

#include <gtest/gtest.h>

namespace {

TEST(FeCheck, PassingCheckEvaluatesItsConditionOnce) {
  int evaluated = 0;
  FE_CHECK(++evaluated == 1, "evaluated once");
  EXPECT_EQ(evaluated, 1);
}

// Holds in every build type, Release included: the check does not depend on NDEBUG.
TEST(FeCheckDeathTest, FailedCheckNamesConditionMessageAndPlaceThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int slot = -1;
  EXPECT_DEATH(FE_CHECK(slot >= 0, "slot outside the pool"),
               "check failed: \\(slot >= 0\\) slot outside the pool at .*check_test.cpp:[0-9]+ in TestBody");
}

}  // namespace
