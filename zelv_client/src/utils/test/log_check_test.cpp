// Logger: condition checks and the crash-signal handler (each in a child process).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "console_lines/line_queue.h"
#include "zelv_utils/log.h"

// This name stands before the line number in each log line written from here, as the patterns
// below expect.
ZELV_LOG_FILE_NAME("test_log_check");

namespace zelvar {
namespace {

class LogDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for each child instead of continuing from a
  // bare fork, so code before EXPECT_EXIT runs in the child too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int checked_value(int value) {
  ZELV_CHECK(value % 2 == 0, "odd value %d", value);
  return value / 2;
}

// The level is set inside the child, so the parent keeps its own. Level 0 must hold back neither
// the FATAL line nor the CRITI line with the message.
TEST_F(LogDeathTest, FailedCheckLogsBothLinesWhateverTheLevelAndAborts) {
  EXPECT_EQ(checked_value(4), 2);
  EXPECT_EXIT(
      {
        set_log_level(0);
        checked_value(7);
      },
      ::testing::KilledBySignal(SIGABRT),
      "\\[FATAL\\] [0-9]+ test_log_check:[0-9]+ @@@@@@@!!!!@@@@@@@ condition check failed: \\(value % 2 == 0\\)\n"
      "[-0-9]+ [0-9:.]+ \\[CRITI\\] [0-9]+ test_log_check:[0-9]+ odd value 7\n");
}

TEST_F(LogDeathTest, CheckWithExplicitFileName) {
  EXPECT_EXIT(ZELV_CHECK_AT("config", 1 + 1 == 3, "NULL config point"), ::testing::KilledBySignal(SIGABRT),
              "config:[0-9]+ @@@@@@@!!!!@@@@@@@ condition check failed: \\(1 \\+ 1 == 3\\)\n.*config:[0-9]+ NULL "
              "config point\n");
}

// The leading ^ demands that the signal line is the first output. The child ends by SIGABRT, not
// by the signal raised.
TEST_F(LogDeathTest, SegmentationFaultIsLoggedThenAborts) {
  EXPECT_EXIT(
      {
        ZelvLog::setup_sig_handler();
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[ERROR\\] [0-9]+ log:[0-9]+ pid=[0-9]+: got "
      "signal 11\n");
}

// Uses write() because stdio may not be called in a signal handler.
void saved_fpe_handler(int signal_number, siginfo_t*, void*) {
  const char text[] = "saved handler ran\n";
  (void)!write(2, text, sizeof(text) - 1);
  (void)signal_number;
}

// The SIGFPE handler has to be installed before setup_sig_handler(), which saves the one it finds.
// Both handlers return, so raise() returns too, and exit code 7 proves that the child went on.
TEST_F(LogDeathTest, OtherSignalsChainToTheSavedHandler) {
  EXPECT_EXIT(
      {
        struct sigaction previous {};
        previous.sa_sigaction = &saved_fpe_handler;
        previous.sa_flags = SA_SIGINFO;
        sigemptyset(&previous.sa_mask);
        sigaction(SIGFPE, &previous, nullptr);
        set_logs(2, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);  // both streams to stderr
        ZelvLog::setup_sig_handler();
        // The handler writes directly; the queued line goes first.
        console::FlushAll(std::chrono::seconds(20));
        raise(SIGFPE);
        _exit(7);
      },
      ::testing::ExitedWithCode(7),
      "setup_sig_handler ready\n.*pid=[0-9]+: got signal 8\nsaved handler ran\n.*\\[ INFO\\] [0-9]+ log:[0-9]+ done "
      "signal 8\n");
}

// SIG_DFL is no function to chain to, so the handler aborts after its line. Signal 7 is SIGBUS in
// the usual Linux numbering.
TEST_F(LogDeathTest, SignalWithoutSavedHandlerFunctionAborts) {
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);
        ZelvLog::setup_sig_handler();
        raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGABRT), "pid=[0-9]+: got signal 7\n");
}

// Level 1 suppresses the ERROR line: the $ allows nothing after the marker. The abort still
// follows.
TEST_F(LogDeathTest, SignalLineFollowsTheLevel) {
  EXPECT_EXIT(
      {
        set_log_level(1);
        ZelvLog::setup_sig_handler();
        const char marker[] = "before\n";
        (void)!write(2, marker, sizeof(marker) - 1);
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGABRT), "before\n$");
}

// log_signal() is called directly and not from a handler, so the child neither aborts nor chains
// and exits with 0.
TEST_F(LogDeathTest, LogSignalWritesTheErrorLineOnly) {
  EXPECT_EXIT(
      {
        ZelvLog::log_signal(SIGUSR1);
        console::FlushAll(std::chrono::seconds(20));  // _exit skips the flush at the end
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[ERROR\\] [0-9]+ log:[0-9]+ pid=[0-9]+: got signal 10\n");
}

}  // namespace
}  // namespace zelvar
