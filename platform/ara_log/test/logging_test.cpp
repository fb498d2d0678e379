/*
 * Drives the logging library through its public calls and checks what comes out at the far end:
 * records handed to a sink, lines on standard output, or text in a log file. Settings, sink and
 * loggers belong to the whole process, so they carry over from test to test. Tests that depend on
 * the settings therefore call InitLogging first, and a context id used twice gets the logger, with
 * the level, of its first creation.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ara/log/logging.h"
#include "ara/log/sink.h"
#include "console_lines/line_queue.h"
#include "test_support/scratch_dir.h"

extern ara::log::Logger* g_static_init_logger;

namespace {

using ara::log::LogLevel;
using ara::log::LogMode;
using ara::log::LogRecord;

// Diverts records into a vector while it lives; Emit returns after calling a sink, so nothing
// reaches the console or a file meanwhile. The sink holds this object's address, so the destructor
// has to remove it before records is gone.
class CapturedLines {
 public:
  CapturedLines() {
    ara::log::SetLogSink([this](const LogRecord& r) { records.push_back(r); });
  }
  ~CapturedLines() { ara::log::SetLogSink({}); }
  std::vector<LogRecord> records;
};

// Runs f with standard output redirected into a temporary file and returns what it wrote (once the standard
// output's queue has written it).
template <typename F>
std::string CaptureStdout(F f) {
  // Empties stdio's buffer and the queue first, so that earlier output goes to the real standard
  // output and not into the captured text.
  std::fflush(stdout);
  EXPECT_TRUE(console::Out().Flush(std::chrono::seconds(20)));
  char path[] = "/tmp/ara_log_stdout_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  // The queue writes to the descriptor number, not to a particular file, so replacing what the
  // number refers to redirects its writer thread too.
  dup2(fd, STDOUT_FILENO);
  f();
  std::fflush(stdout);
  // The line is written by another thread: it must be out before the old descriptor returns, or it
  // would miss the temporary file.
  EXPECT_TRUE(console::Out().Flush(std::chrono::seconds(20)));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(AraLog, RecordCarriesLevelContextFileFunctionAndLine) {
  ara::log::InitLogging("TEST", "unit test", LogLevel::kVerbose, LogMode::kConsole);
  ara::log::Logger& logger = ara::log::CreateLogger("CTXA", "first", LogLevel::kVerbose);
  CapturedLines lines;
  // The log statement must stay directly below this line, with nothing in between, or the expected
  // line number is off.
  const int line = __LINE__ + 1;
  logger.LogError() << "value " << 42 << ' ' << -3 << ' ' << 1.5 << ' ' << ara::log::HexFormat(std::uint16_t{0xAB});
  ASSERT_EQ(lines.records.size(), 1u);
  const LogRecord& r = lines.records[0];
  EXPECT_EQ(r.level, LogLevel::kError);
  EXPECT_EQ(r.app_id, "TEST");
  EXPECT_EQ(r.context_id, "CTXA");
  EXPECT_EQ(r.file, "logging_test.cpp");
  // GoogleTest puts the body of a test into a method named TestBody; a search also accepts a
  // longer signature around that name.
  EXPECT_NE(r.function.find("TestBody"), std::string::npos);
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.message, "value 42 -3 1.5 0x00ab");
}

TEST(AraLog, LevelsFilterByContextAndApplication) {
  ara::log::InitLogging("TEST", "unit test", LogLevel::kInfo, LogMode::kConsole);
  ara::log::Logger& warn_only = ara::log::CreateLogger("CTXW", "warn", LogLevel::kWarn);
  ara::log::Logger& verbose = ara::log::CreateLogger("CTXV", "verbose", LogLevel::kVerbose);
  CapturedLines lines;
  warn_only.LogInfo() << "dropped by context";
  warn_only.LogWarn() << "kept";
  verbose.LogDebug() << "dropped by application";
  verbose.LogInfo() << "kept too";
  ASSERT_EQ(lines.records.size(), 2u);
  EXPECT_EQ(lines.records[0].message, "kept");
  EXPECT_EQ(lines.records[1].message, "kept too");
  EXPECT_FALSE(verbose.IsEnabled(LogLevel::kDebug));
  EXPECT_TRUE(verbose.IsEnabled(LogLevel::kFatal));
}

TEST(AraLog, EnvironmentLevelReplacesTheApplicationLevel) {
  ara::log::Logger& verbose = ara::log::CreateLogger("CTXV", "verbose", LogLevel::kVerbose);
  struct Case {
    const char* value;
    bool debug_shown;
  };
  // "loud" names no level, so the kInfo passed to InitLogging stands: debug is hidden and info
  // shown. "error" hides both.
  for (const Case c : {Case{"debug", true}, Case{"error", false}, Case{"loud", false}}) {
    ::setenv("ARA_LOG_LEVEL", c.value, 1);
    // The variable is read only inside InitLogging, so it has to be set before this call.
    ara::log::InitLogging("TEST", "unit test", LogLevel::kInfo, LogMode::kConsole);
    EXPECT_EQ(verbose.IsEnabled(LogLevel::kDebug), c.debug_shown) << c.value;
    EXPECT_EQ(verbose.IsEnabled(LogLevel::kInfo), std::string(c.value) != "error") << c.value;
  }
  ::unsetenv("ARA_LOG_LEVEL");
  // Removing the variable changes nothing by itself; this call works the level out again.
  ara::log::InitLogging("TEST", "unit test", LogLevel::kInfo, LogMode::kConsole);
  EXPECT_FALSE(verbose.IsEnabled(LogLevel::kDebug));
}

TEST(AraLog, StaticInitLoggerIsTheRegisteredOne) {
  ASSERT_NE(g_static_init_logger, nullptr);
  // The context id is already registered, so CreateLogger returns the existing logger and ignores
  // the new description.
  EXPECT_EQ(g_static_init_logger, &ara::log::CreateLogger("SINI", "other description"));
  EXPECT_EQ(g_static_init_logger->Description(), "created during static init");
}

TEST(AraLog, SameContextFromManyThreadsGivesOneLogger) {
  std::vector<ara::log::Logger*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element and the vector keeps its size, so seen needs no
    // lock; it is read after the joins.
    threads.emplace_back([&seen, i] { seen[i] = &ara::log::CreateLogger("RACE", "race"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<ara::log::Logger*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(AraLog, ConsoleLineGoesToStandardOutput) {
  // With kConsole set, the remote fallback stays off and the line is written once.
  ara::log::InitLogging("CONS", "console", LogLevel::kVerbose, LogMode::kConsole | LogMode::kRemote);
  ara::log::Logger& logger = ara::log::CreateLogger("CTXC", "console", LogLevel::kVerbose);
  const std::string out = CaptureStdout([&] { logger.LogFatal() << "going down"; });
  // The line starts with a time stamp, so the test looks for the parts after it.
  EXPECT_NE(out.find(" CONS CTXC [fatal] logging_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find(": going down\n"), std::string::npos) << out;
  // Remote alone has no collector and falls back to the console.
  ara::log::InitLogging("REMO", "remote", LogLevel::kVerbose, LogMode::kRemote);
  const std::string remote = CaptureStdout([&] { logger.LogInfo() << "via fallback"; });
  EXPECT_NE(remote.find("via fallback"), std::string::npos) << remote;
}

// Standard output a full pipe that nobody reads: logging goes on at once, the lines the queue cannot hold are
// dropped and counted, and once the pipe is read again the count is said.
TEST(AraLog, AStalledStandardOutputNeverHoldsUpALoggingThread) {
  ara::log::InitLogging("STAL", "stalled", LogLevel::kVerbose, LogMode::kConsole);
  ara::log::Logger& logger = ara::log::CreateLogger("CTXS", "stalled", LogLevel::kVerbose);
  std::fflush(stdout);
  ASSERT_TRUE(console::Out().Flush(std::chrono::seconds(20)));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // A smaller pipe fills sooner; the result is ignored because the loop below fills a pipe of
  // whatever size.
  static_cast<void>(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096));
  const int flags = fcntl(pipe_fds[1], F_GETFL);
  // Non-blocking only while filling, so that the loop ends at a full pipe. Blocking mode is
  // restored before the pipe becomes standard output, so the queue's writer then stalls inside
  // write.
  fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK);
  while (write(pipe_fds[1], "F\n", 2) == 2) {
  }
  fcntl(pipe_fds[1], F_SETFL, flags);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);

  // The counter runs for the whole process, so only its growth belongs to this test.
  const std::uint64_t dropped_before = console::Out().Dropped();
  // Nothing is asserted while standard output is the pipe: a failure line would wait for the reader too.
  const int lines = static_cast<int>(console::kMaxQueuedLines) * 4;
  for (int i = 0; i < lines; ++i) logger.LogInfo() << "line " << i;
  // Taken before the reader starts: the writer is still stuck, so no drop has been reported yet
  // and a single DroppedLine will carry this whole number.
  const std::uint64_t dropped = console::Out().Dropped() - dropped_before;

  std::string text;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  });
  // Flush also waits for the drop count to be said, so that line is in the pipe before standard
  // output is switched back.
  const bool flushed = console::Out().Flush(std::chrono::seconds(20));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // With descriptor 1 restored above, this closes the last write end. Only then does read return 0
  // and the reader end; joining earlier would hang.
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);

  EXPECT_TRUE(flushed);
  // The batch being written and the queue hold kMaxQueuedLines each.
  EXPECT_GE(dropped, static_cast<std::uint64_t>(lines) - 2 * console::kMaxQueuedLines);
  EXPECT_NE(text.find(console::DroppedLine(dropped)), std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  // The first line met an empty queue, so it was kept.
  EXPECT_NE(text.find(": line 0\n"), std::string::npos);
}

TEST(AraLog, FileModeAppendsToTheApplicationFile) {
  const test_support::ScratchDir dir("ara_log_dir");
  ASSERT_FALSE(dir.path().empty());
  // The file name comes from the application id: FILEAPP gives FILEAPP.log in the given directory.
  ara::log::InitLogging("FILEAPP", "file", LogLevel::kVerbose, LogMode::kFile, dir.path());
  // The temporary stream ends with this statement, so its line is written before the next
  // InitLogging closes the file.
  ara::log::CreateLogger("CTXF", "file", LogLevel::kVerbose).LogWarn() << "into the file";
  ara::log::InitLogging("TEST", "unit test", LogLevel::kVerbose, LogMode::kConsole);  // closes the file
  const std::string path = dir.File("FILEAPP.log");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("FILEAPP CTXF [warn]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("into the file"), std::string::npos);
}

TEST(AraLog, MovedStreamWritesOnce) {
  ara::log::InitLogging("TEST", "unit test", LogLevel::kVerbose, LogMode::kConsole);
  CapturedLines lines;
  {
    ara::log::LogStream first = ara::log::CreateLogger("CTXM", "move", LogLevel::kVerbose).LogInfo();
    first << "a";
    // The text "a" and the logger move to second, which alone emits when the scope closes; the
    // assertions come after that.
    ara::log::LogStream second(std::move(first));
    second << "b";
  }
  ASSERT_EQ(lines.records.size(), 1u);
  EXPECT_EQ(lines.records[0].message, "ab");
}

}  // namespace
