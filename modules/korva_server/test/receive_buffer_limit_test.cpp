// The receive-buffer limit on a file of the test's own (never the system's).
#include "korva_server/receive_buffer_limit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "test_support/captured_output.h"
#include "test_support/scratch_dir.h"

namespace korva_server {
namespace {

// Each test hands the code a small text file from a scratch directory, then checks the returned
// LimitResult and the first line left in that file. Read returns that line without its newline, or
// an empty string when the file cannot be opened. The last test covers only how the path is
// chosen.
std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

TEST(ReceiveBufferLimit, ASmallerLimitIsRaisedALargerOneLeftAlone) {
  test_support::ScratchDir scratch("korva_rmem");
  struct Case {
    const char* before;
    LimitResult result;
    const char* after;
  };
  // 4194304 is below 562144000 and is replaced by it; 900000000 is above and stays. The equal
  // value must report kLeft, so only a strictly smaller limit counts as raised.
  for (const Case& c : {Case{"4194304\n", LimitResult::kRaised, "562144000"},
                        Case{"900000000\n", LimitResult::kLeft, "900000000"},
                        Case{"562144000\n", LimitResult::kLeft, "562144000"}}) {
    SCOPED_TRACE(c.before);
    const std::string path = scratch.Write("rmem_max", c.before);
    EXPECT_EQ(RaiseReceiveBufferLimit(path), c.result);
    EXPECT_EQ(Read(path), c.after);
  }
}

TEST(ReceiveBufferLimit, AFailedReadOrWriteSaysSoInOneLine) {
  test_support::ScratchDir scratch("korva_rmem");
  test_support::CaptureStderr();
  EXPECT_EQ(RaiseReceiveBufferLimit(scratch.File("missing")), LimitResult::kReadFailed);
  // Text that is no number is a failed read, not a limit of 0 to be raised.
  EXPECT_EQ(RaiseReceiveBufferLimit(scratch.Write("garbage", "many\n")), LimitResult::kReadFailed);
  std::string errors = test_support::CapturedStderr();
  EXPECT_NE(errors.find("rmem_max: cannot read " + scratch.File("missing")), std::string::npos) << errors;

  // A write that is refused even for root: this process may write no byte to any file (its own limit only).
  const std::string path = scratch.Write("refused", "4194304\n");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit none = saved;
  // Only the soft limit drops to 0. The hard limit stays as saved, so the process may lift the
  // soft one again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  const LimitResult result = RaiseReceiveBufferLimit(path);  // its line cannot be captured: no file takes a byte
  // The limit is restored before the result is checked, so a failure report can reach a file
  // again.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(result, LimitResult::kWriteFailed);
  // The old text must survive: truncating the file before the refused write would leave it empty.
  EXPECT_EQ(Read(path), "4194304");
}

// The variable is changed in the test process itself, so it is unset first: a value inherited from
// the shell must not decide the default.
TEST(ReceiveBufferLimit, ThePathComesFromTheVariableWhenSet) {
  ::unsetenv(kReceiveBufferLimitPathVariable);
  EXPECT_EQ(ReceiveBufferLimitPath(), "/proc/sys/net/core/rmem_max");
  ::setenv(kReceiveBufferLimitPathVariable, "", 1);
  EXPECT_EQ(ReceiveBufferLimitPath(), "/proc/sys/net/core/rmem_max");
  ::setenv(kReceiveBufferLimitPathVariable, "/tmp/x/rmem_max", 1);
  EXPECT_EQ(ReceiveBufferLimitPath(), "/tmp/x/rmem_max");
}

}  // namespace
}  // namespace korva_server
