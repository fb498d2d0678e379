/*
 * Tests the runtime's start-up and shut-down calls, its run mode, forced failures and the call
 * record. The runtime's state is global to the process, so the fixture resets it around each test.
 * Long call sequences are written as tables of steps whose expected codes depend on the steps
 * before them; the shorter tests call the runtime directly.
 */
#include "acc/acc_runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "plat/media_test.h"
#include "test_support/scratch_dir.h"

namespace {

// Resetting on both sides means a test neither inherits state nor leaves any behind, even when an
// assertion ends it early.
class AccRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::media_test::Reset(); }
  void TearDown() override { plat::media_test::Reset(); }
};

using media_fixture::Step;

// Binds the shared runner to this API's error names. A failed step is reported and the next ones
// still run, so one wrong result can bring further failures after it.
void RunSteps(const std::vector<Step>& steps) { media_fixture::RunSteps(steps, accErrorName); }

// Walks the required nesting: init, then device, then context. Each level is tried before the one
// above it exists, and again after it has been undone.
TEST_F(AccRuntimeTest, CallsKeepTheirOrderAndRefuseWhatIsNotThere) {
  test_support::ScratchDir dir("acc_runtime");
  const std::string config = dir.Write("acc.json", "{}");
  // The lambdas capture these by reference, so a later step sees the handle that an earlier step
  // stored.
  accrtContext context = nullptr;
  accrtContext stale = nullptr;
  // Device 0 is set twice but reset once, and the second reset is refused: setting a device is not
  // counted. The context left in stale shows that a reset also destroys contexts nobody destroyed.
  RunSteps({
      {"set device before init", [] { return accrtSetDevice(0); }, ACC_ERROR_NOT_INITIALISED},
      {"context before init", [&] { return accrtCreateContext(&context, 0); }, ACC_ERROR_NOT_INITIALISED},
      {"reset before init", [] { return accrtResetDevice(0); }, ACC_ERROR_NOT_INITIALISED},
      {"finalize before init", [] { return accFinalize(); }, ACC_ERROR_NOT_INITIALISED},
      {"init with a missing file", [] { return accInit("/nonexistent/acc.json"); }, ACC_ERROR_CONFIG_FILE},
      {"init with a directory", [&] { return accInit(dir.path().c_str()); }, ACC_ERROR_CONFIG_FILE},
      {"init with a file", [&] { return accInit(config.c_str()); }, ACC_SUCCESS},
      {"init again", [] { return accInit(nullptr); }, ACC_ERROR_REPEAT_INITIALISE},
      {"device 1", [] { return accrtSetDevice(1); }, ACC_ERROR_INVALID_DEVICE},
      {"context before the device", [&] { return accrtCreateContext(&context, 0); }, ACC_ERROR_DEVICE_NOT_SET},
      {"reset before the device", [] { return accrtResetDevice(0); }, ACC_ERROR_DEVICE_NOT_SET},
      {"device 0", [] { return accrtSetDevice(0); }, ACC_SUCCESS},
      {"device 0 again", [] { return accrtSetDevice(0); }, ACC_SUCCESS},
      {"context into null", [] { return accrtCreateContext(nullptr, 0); }, ACC_ERROR_NULL_POINTER},
      {"context on device 1", [&] { return accrtCreateContext(&context, 1); }, ACC_ERROR_INVALID_DEVICE},
      {"context", [&] { return accrtCreateContext(&context, 0); }, ACC_SUCCESS},
      {"destroy it", [&] { return accrtDestroyContext(context); }, ACC_SUCCESS},
      {"destroy it again", [&] { return accrtDestroyContext(context); }, ACC_ERROR_UNKNOWN_CONTEXT},
      {"destroy null", [] { return accrtDestroyContext(nullptr); }, ACC_ERROR_UNKNOWN_CONTEXT},
      {"a context left to the reset", [&] { return accrtCreateContext(&stale, 0); }, ACC_SUCCESS},
      {"reset device 1", [] { return accrtResetDevice(1); }, ACC_ERROR_INVALID_DEVICE},
      {"reset", [] { return accrtResetDevice(0); }, ACC_SUCCESS},
      {"the reset destroyed the context", [&] { return accrtDestroyContext(stale); }, ACC_ERROR_UNKNOWN_CONTEXT},
      {"reset again", [] { return accrtResetDevice(0); }, ACC_ERROR_DEVICE_NOT_SET},
      {"finalize", [] { return accFinalize(); }, ACC_SUCCESS},
      {"finalize again", [] { return accFinalize(); }, ACC_ERROR_NOT_INITIALISED},
      {"init after finalize", [] { return accInit(nullptr); }, ACC_SUCCESS},
  });
}

TEST_F(AccRuntimeTest, RunModeIsDeviceUnlessHostIsSet) {
  // Starts as the opposite of the expected answer, so a call that succeeds without writing the
  // mode is caught.
  accrtRunMode mode = ACC_HOST;
  EXPECT_EQ(accrtGetRunMode(nullptr), ACC_ERROR_NULL_POINTER);
  ASSERT_EQ(accrtGetRunMode(&mode), ACC_SUCCESS);  // needs no accInit
  EXPECT_EQ(mode, ACC_DEVICE);
  // The override takes effect although the mode was already queried once.
  plat::media_test::SetRunMode(ACC_HOST);
  ASSERT_EQ(accrtGetRunMode(&mode), ACC_SUCCESS);
  EXPECT_EQ(mode, ACC_HOST);

  // Another process sets it through the environment, read at the first call.
  plat::media_test::Reset();
  ::setenv("PLAT_MEDIA_RUN_MODE", "host", 1);
  // Set to the other value again, otherwise the HOST left over from above would hide a missing
  // write.
  mode = ACC_DEVICE;
  const std::int32_t result = accrtGetRunMode(&mode);
  ::unsetenv("PLAT_MEDIA_RUN_MODE");
  // Checked only after the variable is removed: a failing ASSERT returns at once and would leave
  // it set for later tests.
  ASSERT_EQ(result, ACC_SUCCESS);
  EXPECT_EQ(mode, ACC_HOST);
}

// The arguments of FailNext are the call's name, the number of failures, the code to return and
// the number of normal calls to let through first.
TEST_F(AccRuntimeTest, ForcedFailuresComeOnceOrNTimesAfterNormalCallsAndChangeNothing) {
  // An unknown call name is refused, so a misspelt name in a test does not pass unnoticed.
  EXPECT_FALSE(plat::media_test::FailNext("accInitialise"));
  ASSERT_TRUE(plat::media_test::FailNext("accInit", 2));
  EXPECT_EQ(accInit(nullptr), ACC_ERROR_FORCED);
  EXPECT_EQ(accInit(nullptr), ACC_ERROR_FORCED);
  EXPECT_EQ(accInit(nullptr), ACC_SUCCESS);  // the failures changed nothing: this is the first init

  // One failure with code 0x1234 after one normal call: the three calls below give success,
  // 0x1234, success.
  ASSERT_TRUE(plat::media_test::FailNext("accrtSetDevice", 1, 0x1234, 1));
  EXPECT_EQ(accrtSetDevice(0), ACC_SUCCESS);
  EXPECT_EQ(accrtSetDevice(0), 0x1234);
  EXPECT_EQ(accrtSetDevice(0), ACC_SUCCESS);

  // With only a name given, a single failure with ACC_ERROR_FORCED is set up.
  ASSERT_TRUE(plat::media_test::FailNext("accrtCreateContext"));
  accrtContext context = nullptr;
  EXPECT_EQ(accrtCreateContext(&context, 0), ACC_ERROR_FORCED);
  // A forced failure must not touch the output argument.
  EXPECT_EQ(context, nullptr);
}

// The second call is made to fail on purpose, since refused calls must be recorded too.
TEST_F(AccRuntimeTest, EveryCallIsRecordedWithItsArgumentsAndResult) {
  ASSERT_EQ(accInit(nullptr), ACC_SUCCESS);
  EXPECT_EQ(accrtSetDevice(3), ACC_ERROR_INVALID_DEVICE);
  const auto calls = plat::media_test::Calls();
  // Asserted rather than expected, because the lines below index both entries. The exact count
  // also shows that the reset in SetUp emptied the record.
  ASSERT_EQ(calls.size(), 2u);
  // The whole line is compared here to pin the text format: call name, arguments, result.
  EXPECT_EQ(calls[0].Line(), "accInit config=null result=0");
  EXPECT_EQ(calls[1].call, "accrtSetDevice");
  EXPECT_EQ(plat::media_test::Argument(calls[1], "device"), "3");
  EXPECT_EQ(calls[1].result, ACC_ERROR_INVALID_DEVICE);
}

}  // namespace
