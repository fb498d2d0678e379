/*
 * Checks the path helpers against the build's binary directory and fixed paths, and two steady
 * clock readings for order.
 */
#include <gtest/gtest.h>

#include <string>

#include "system_utils/system_utils.h"

namespace {

TEST(SystemUtils, ExecutablePathIsTheTestBinaryDirectory) {
  EXPECT_EQ(common::GetExecutablePath(), common::RelativePathToAbsolutePath(TEST_BINARY_DIR));
  EXPECT_EQ(common::GetDataFilePath("x.yaml"), common::GetExecutablePath() + "/../data/x.yaml");
}

TEST(SystemUtils, AbsolutePath) {
  EXPECT_EQ(common::RelativePathToAbsolutePath("/usr/../usr/./bin"), "/usr/bin");
  // A path that does not exist gives an empty string, not a cleaned-up copy of the input.
  EXPECT_EQ(common::RelativePathToAbsolutePath("/no/such/dir"), "");
}

TEST(SystemUtils, SteadyTimestampMovesForwardWithNanosecondsInRange) {
  const auto a = common::GetSteadyTimestamp();
  const auto b = common::GetSteadyTimestamp();
  EXPECT_LT(a.second, 1000000000u);
  EXPECT_LT(b.second, 1000000000u);
  // Nanoseconds count only within the same second: {5, 999999999} then {6, 10} is forward.
  EXPECT_TRUE(b.first > a.first || (b.first == a.first && b.second >= a.second));
}

}  // namespace
