// The stop request and the SIGTERM/SIGINT handling. Signal cases run in death-test children, so the test
// process keeps its own handling.
#include "stop_signal/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StopSignal, RequestIsSeenByEveryWaitAndStays) {
  common::StopSignal stop;
  EXPECT_FALSE(stop.IsRequested());
  EXPECT_TRUE(stop.SleepFor(1ms));
  stop.Request();
  stop.Request();
  EXPECT_TRUE(stop.IsRequested());
  EXPECT_FALSE(stop.SleepFor(10s));  // returns at once
  stop.Wait();                       // returns at once
  EXPECT_TRUE(stop.IsRequested());
}

TEST(StopSignal, RequestFromAnotherThreadEndsASleepAndAWait) {
  common::StopSignal stop;
  std::thread requester([&] { stop.Request(); });
  stop.Wait();
  EXPECT_FALSE(stop.SleepFor(60s));
  requester.join();
}

// Periodic loops sleep to absolute deadlines: a sleep never ends before its deadline, a deadline already past
// returns at once, and a stop ends the sleep.
TEST(StopSignal, SleepUntilEndsAtTheDeadlineOrAtTheStop) {
  common::StopSignal stop;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 30ms;
  EXPECT_TRUE(stop.SleepUntil(deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(stop.SleepUntil(start));  // past
  std::thread requester([&] { stop.Request(); });
  EXPECT_FALSE(stop.SleepUntil(std::chrono::steady_clock::now() + 60s));
  requester.join();
  EXPECT_FALSE(stop.SleepUntil(start));
}

// Exits 0 only when the signal requested the stop and was recorded, and nothing else happened to the process.
void RaiseOnceAndCheck(int signal_number) {
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) _exit(10);
  if (common::ReceivedStopSignal() != 0 || stop.IsRequested()) _exit(11);
  if (::raise(signal_number) != 0) _exit(12);
  if (!stop.IsRequested()) _exit(13);
  if (common::ReceivedStopSignal() != signal_number) _exit(14);
  _exit(0);
}

TEST(StopSignalDeathTest, FirstSigtermOrSigintOnlyRequestsTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaiseOnceAndCheck(SIGTERM), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RaiseOnceAndCheck(SIGINT), testing::ExitedWithCode(0), "");
}

// After the first signal any second SIGTERM or SIGINT ends the process with the signal's default action.
void RaiseTwice(int first, int second) {
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) _exit(10);
  ::raise(first);
  if (!stop.IsRequested()) _exit(13);
  ::raise(second);
  _exit(0);  // not reached
}

TEST(StopSignalDeathTest, SecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaiseTwice(SIGTERM, SIGTERM), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(RaiseTwice(SIGTERM, SIGINT), testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(RaiseTwice(SIGINT, SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

// A signal that reaches a thread of the program other than the waiting one still ends the wait.
void SignalFromAThread() {
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) _exit(10);
  std::thread sender([] { ::kill(::getpid(), SIGTERM); });
  if (stop.SleepFor(60s)) _exit(15);
  sender.join();
  _exit(common::ReceivedStopSignal() == SIGTERM ? 0 : 14);
}

TEST(StopSignalDeathTest, SignalToTheProcessEndsASleepOnAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalFromAThread(), testing::ExitedWithCode(0), "");
}

// A destroyed StopSignal gives the signals back their default action.
void SignalAfterTheStopIsGone() {
  {
    common::StopSignal stop;
    if (!common::InstallStopHandlers(stop)) _exit(10);
  }
  ::raise(SIGTERM);
  _exit(0);  // not reached
}

TEST(StopSignalDeathTest, DestroyedStopRestoresTheDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalAfterTheStopIsGone(), testing::KilledBySignal(SIGTERM), "");
}

// A program whose output refuses its writes goes on, also once the stop is gone: a write past the file-size limit
// fails with EFBIG (SIGXFSZ would end the process, exit status 153 from a shell), one into a pipe whose reader left
// with EPIPE (SIGPIPE, 141: a log reader that goes away).
enum class Refusal { kFileSizeLimit, kReaderGone };

void WriteToAnOutputThatRefuses(Refusal refusal) {
  {
    common::StopSignal stop;
    if (!common::InstallStopHandlers(stop)) _exit(10);
  }
  const char bytes[150] = {};
  if (refusal == Refusal::kReaderGone) {
    int ends[2];
    if (::pipe(ends) != 0) _exit(11);
    ::close(ends[0]);
    if (::write(ends[1], bytes, 1) != -1 || errno != EPIPE) _exit(14);
    _exit(0);
  }
  char path[] = "/tmp/stop_signal_fsize_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) _exit(11);
  ::unlink(path);
  const rlimit limit{100, 100};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(12);
  if (::write(fd, bytes, sizeof bytes) != 100) _exit(13);  // up to the limit
  if (::write(fd, bytes, 1) != -1 || errno != EFBIG) _exit(14);
  _exit(0);
}

TEST(StopSignalDeathTest, AnOutputThatRefusesItsWritesEndsNoProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Refusal refusal : {Refusal::kFileSizeLimit, Refusal::kReaderGone}) {
    SCOPED_TRACE(refusal == Refusal::kFileSizeLimit ? "file-size limit" : "reader gone");
    EXPECT_EXIT(WriteToAnOutputThatRefuses(refusal), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
