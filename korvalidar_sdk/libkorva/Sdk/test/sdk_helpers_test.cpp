// The angle-file reader, the local-time text and the thread scheduling lines.
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <regex>
#include <string>
#include <utility>

#include "korva/lidar/sdk_helpers.h"
#include "korva/lidar/thread_scheduling.h"
#include "test_support/captured_output.h"
#include "test_support/scratch_dir.h"

namespace korva::lidar {
namespace {

// Id 2 comes twice and keeps its first pair (1.5, -0.25). The row "not,a,line" adds nothing but
// does not end the reading, since id 3 after it is still expected. The lone "4" does end it, so
// the well-formed row for id 5 must be absent.
TEST(SdkHelpers, AngleFileSkipsItsHeaderKeepsTheFirstEntryOfAnIdAndEndsAtAShortLine) {
  test_support::ScratchDir scratch("korva_angles");
  const std::string path = scratch.Write("angles.csv",
                                         "id,elevation,azimuth\n"
                                         "2,1.5,-0.25\n"
                                         "1,-3.0,0.5\n"
                                         "2,9.0,9.0\n"
                                         "not,a,line\n"
                                         "3,0.125,1\n"
                                         "4\n"
                                         "5,1.0,1.0\n");
  std::map<int, std::pair<float, float>> angles;
  ASSERT_EQ(LoadAngleFile(path, &angles), 0);
  // Each value is an exact binary fraction, so the maps can be compared with == and no tolerance.
  const std::map<int, std::pair<float, float>> expected = {{1, {-3.0f, 0.5f}}, {2, {1.5f, -0.25f}}, {3, {0.125f, 1.0f}}};
  EXPECT_EQ(angles, expected);

  test_support::CaptureStdout();
  EXPECT_EQ(LoadAngleFile(scratch.File("missing.csv"), &angles), 1);
  EXPECT_EQ(test_support::CapturedStdout(),
            "cannot open the angle file, please check: " + scratch.File("missing.csv") + "\n");
}

TEST(SdkHelpers, LocalTimeTextPutsAColonInTheZoneAndKnowsOnlyModeOne) {
  std::string text;
  ASSERT_EQ(LocalTimeText(1, &text), 0);
  // The whole text must match, with the colon that strftime's %z leaves out; digits stay open so
  // the test passes at any time and in any zone.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << text;
  // Filled beforehand, so a refused mode that clears or overwrites its output is noticed.
  std::string untouched = "kept";
  EXPECT_EQ(LocalTimeText(0, &untouched), -1);
  EXPECT_EQ(LocalTimeText(2, &untouched), -1);
  EXPECT_EQ(untouched, "kept");
}

TEST(SdkHelpers, ThreadSchedulingPrintsWhatWasAskedAndWhatHolds) {
  test_support::CaptureStdout();
  // On Linux SCHED_OTHER is policy 0 and takes only static priority 0, so this request needs no
  // privileges.
  SetThreadScheduling(SCHED_OTHER, 0);
  const std::string out = test_support::CapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("set thread [0-9]+, tid [0-9]+, policy 0 and priority 0\n"
                                               "get thead [0-9]+, tid [0-9]+, policy 0 and priority 0\n")))
      << out;
  test_support::CaptureStdout();
  ApplyThreadPriority(0);  // 0 leaves the scheduling alone
  EXPECT_EQ(test_support::CapturedStdout(), "");
}

}  // namespace
}  // namespace korva::lidar
