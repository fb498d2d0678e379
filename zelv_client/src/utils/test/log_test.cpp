// Logger: line layout, level routing to the two console descriptors, level tests, message handling, callback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "zelv_utils/log.h"

// Logs through the ZLOG macros, log_message and ZelvLog, then compares the bytes that reach the
// captured output and error streams with the expected text. Most tests follow one path: log, drain
// out_ or err_, and match the line. Each drain is expected to return just what was written since
// the previous one, so the order of logging and draining matters. Level, descriptors and callback
// are set through free or static functions, not on a logger object. The name given here is the one
// the ZLOG lines are expected to carry before their line number.
ZELV_LOG_FILE_NAME("test_log");

namespace zelvar {
namespace {

using testing::LogCaptureTest;

// Asks the kernel for the thread id directly, because that number, not a std::thread::id, is what
// the log line prints.
int this_tid() { return static_cast<int>(syscall(SYS_gettid)); }

std::string local_date_now() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof(text), "%Y-%m-%d", &local);
  return text;
}

using LogLineTest = LogCaptureTest;

TEST_F(LogLineTest, LineHoldsTimeTagThreadFileLineAndMessage) {
  // The date is read on both sides of the log call, so a run that crosses midnight still matches
  // one of the two.
  const std::string date_before = local_date_now();
  // This must stay directly above the log call, since the expected number is this line plus one.
  const int line = __LINE__ + 1;
  ZLOG_INFO("hello %d %s", 42, "world");
  const std::string date_after = local_date_now();

  // Kept in a named string because the match results hold iterators into it.
  const std::string out = out_.drain();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out, m,
      std::regex(R"(^(\d{4}-\d\d-\d\d) \d\d:\d\d:\d\d\.\d{3} \[ INFO\] (\d+) test_log:(\d+) hello 42 world\n$)")))
      << out;
  EXPECT_TRUE(m[1] == date_before || m[1] == date_after) << m[1];
  EXPECT_EQ(std::stoi(m[2]), this_tid());
  EXPECT_EQ(std::stoi(m[3]), line);
  EXPECT_EQ(err_.drain(), "");
}

TEST_F(LogLineTest, ThreadIdIsTheKernelIdOfTheLoggingThread) {
  int worker_tid = 0;
  std::thread worker([&] {
    worker_tid = this_tid();
    ZLOG_INFO("from worker");
  });
  // The join comes first: it makes worker_tid readable here without a race and ensures the line
  // has been logged.
  worker.join();
  std::smatch m;
  const std::string out = out_.drain();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[ INFO\] (\d+) test_log:\d+ from worker)"))) << out;
  EXPECT_EQ(std::stoi(m[1]), worker_tid);
  EXPECT_NE(worker_tid, this_tid());
}

// One expected routing: levels 0 to 5 go to the error stream, 6 to 9 to the output stream.
struct LevelRoute {
  int level;
  const char* tag;
  bool to_error_stream;
};

TEST_F(LogLineTest, EachLevelHasItsTagAndStream) {
  const LevelRoute routes[] = {
      {0, "[FATAL]", true}, {1, "[CRITI]", true},  {2, "[ERROR]", true},  {3, "[ TEMP]", true},  {4, "[ WARN]", true},
      {5, "[DEBUG]", true}, {6, "[ INFO]", false}, {7, "[TRACE]", false}, {8, "[DETAL]", false}, {9, "[     ]", false},
  };
  // Under the default level of 6 the rows for 7, 8 and 9 would be filtered out and write nothing.
  set_log_level(kLogLevelMax);
  for (const LevelRoute& route : routes) {
    SCOPED_TRACE(route.level);
    EXPECT_STREQ(log_level_tag(route.level), route.tag);
    ZLOG(route.level, "level line %d", route.level);
    // Both streams are drained in each round, which shows that the other one stayed silent and
    // leaves nothing over for the next row.
    const std::string out = out_.drain();
    const std::string err = err_.drain();
    const std::string& written = route.to_error_stream ? err : out;
    const std::string& silent = route.to_error_stream ? out : err;
    EXPECT_NE(written.find(std::string(" ") + route.tag + " "), std::string::npos) << written;
    EXPECT_NE(written.find("level line " + std::to_string(route.level) + "\n"), std::string::npos) << written;
    EXPECT_EQ(silent, "");
  }
}

TEST_F(LogLineTest, DefaultLevelWritesUpToInfo) {
  EXPECT_EQ(get_log_level(), 6);
  int evaluated = 0;
  // Counts how often an argument is evaluated. Only the info line passes level 6, so the count
  // ends at 1; if the filter ran after evaluation it would be 4.
  auto counted = [&evaluated] { return ++evaluated; };
  ZLOG_INFO("info %d", counted());
  ZLOG_TRACE("trace %d", counted());
  ZLOG_DETAL("detal %d", counted());
  ZLOG(kLogBlank, "blank %d", counted());
  EXPECT_EQ(evaluated, 1) << "arguments of filtered lines must not be evaluated";
  const std::string out = out_.drain();
  EXPECT_NE(out.find("info 1"), std::string::npos);
  EXPECT_EQ(out.find("trace"), std::string::npos);
  EXPECT_EQ(out.find("detal"), std::string::npos);
}

TEST_F(LogLineTest, LevelZeroWritesOnlyFatalLines) {
  // Level 0 is not "off": a line is written when its level is not above the set one, so level 0
  // lines still pass.
  set_log_level(0);
  ZLOG_FATAL("fatal line");
  ZLOG_CRITI("criti line");
  ZLOG_ERROR("error line");
  ZLOG_INFO("info line");
  const std::string err = err_.drain();
  EXPECT_NE(err.find("[FATAL]"), std::string::npos);
  EXPECT_EQ(err.find("criti line"), std::string::npos);
  EXPECT_EQ(err.find("error line"), std::string::npos);
  EXPECT_EQ(out_.drain(), "");
}

TEST_F(LogLineTest, OneTrailingNewlineIsRemoved) {
  // Just one newline is taken off before the logger adds its own, so "two newlines\n\n" still ends
  // in two: one from the message and one from the logger.
  struct Case {
    const char* message;
    const char* line_end;
  } cases[] = {
      {"plain", " X:5 plain\n"},
      {"one newline\n", " X:5 one newline\n"},
      {"two newlines\n\n", " X:5 two newlines\n\n"},
      {"", " X:5 \n"},
      {"\n", " X:5 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The newline arrives through the %s argument, so it has to be removed from the formatted
    // text, not from the format string.
    log_message(kLogInfo, true, "X", 5, "%s", c.message);
    const std::string out = out_.drain();
    ASSERT_GE(out.size(), strlen(c.line_end));
    EXPECT_EQ(out.substr(out.size() - strlen(c.line_end)), c.line_end);
    // find gives the first occurrence; when that is also the position at the very end, the text
    // occurs once.
    EXPECT_EQ(out.find(c.line_end), out.size() - strlen(c.line_end)) << "one line only";
  }
}

TEST_F(LogLineTest, LongMessageIsWrittenWhole) {
  const std::string message(20000, 'x');
  EXPECT_EQ(log_message(kLogInfo, true, "test_log", 1, "%s|end", message.c_str()), 0);
  const std::string out = out_.drain();
  EXPECT_NE(out.find(" test_log:1 " + message + "|end\n"), std::string::npos);
  // 12 is the length of " test_log:1 " and 5 that of "|end\n", so nothing may follow the message.
  EXPECT_EQ(out.size(), out.find(" test_log:1 ") + 12 + message.size() + 5);
}

TEST_F(LogLineTest, NegativeDescriptorTurnsAConsoleStreamOff) {
  set_logs(-1, err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  ZLOG_INFO("to nowhere");
  ZLOG_ERROR("to error stream");
  set_logs(out_.write_fd(), -1, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  ZLOG_ERROR("to nowhere either");
  ZLOG_INFO("to output stream");
  const std::string out = out_.drain();
  const std::string err = err_.drain();
  EXPECT_EQ(out.find("nowhere"), std::string::npos);
  EXPECT_EQ(err.find("nowhere"), std::string::npos);
  EXPECT_NE(out.find("to output stream"), std::string::npos);
  EXPECT_NE(err.find("to error stream"), std::string::npos);
}

TEST_F(LogLineTest, SourceBasenameDropsDirectories) {
  // Checked at compile time, so source_basename has to remain usable in constant expressions.
  static_assert(std::string_view(source_basename("/a/b/demo.cpp")) == "demo.cpp");
  static_assert(std::string_view(source_basename("demo.cpp")) == "demo.cpp");
  const int line = __LINE__ + 1;
  ZLOG_HERE(kLogInfo, "here");
  EXPECT_NE(out_.drain().find(" log_test.cpp:" + std::to_string(line) + " here\n"), std::string::npos);
}

// Holds copies of the texts, so the checks do not depend on the callback's pointers staying valid
// after it returns.
struct CallbackCall {
  void* context;
  int level;
  std::string time_text;
  std::string header;
  std::string message;
};

void record_call(void* context, int32_t level, const char* time_text, const char* header, const char* message) {
  auto* calls = static_cast<std::vector<CallbackCall>*>(context);
  calls->push_back({context, level, time_text, header, message});
}

TEST_F(LogLineTest, CallbackGetsLevelTimeHeaderAfterTagAndMessage) {
  std::vector<CallbackCall> calls;
  set_logs(out_.write_fd(), err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, &record_call, &calls, false);
  const int line = __LINE__ + 1;
  ZLOG_WARN("careful %s\n", "now");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].context, &calls);
  EXPECT_EQ(calls[0].level, kLogWarn);
  EXPECT_TRUE(std::regex_match(calls[0].time_text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
      << calls[0].time_text;
  // The header starts with the space after the tag; the tag itself is not part of it.
  EXPECT_EQ(calls[0].header, " " + std::to_string(this_tid()) + " test_log:" + std::to_string(line));
  EXPECT_EQ(calls[0].message, "careful now");
  // The console line carries the same texts.
  EXPECT_NE(err_.drain().find(calls[0].time_text + " [ WARN]" + calls[0].header + " careful now\n"), std::string::npos);

  ZelvLog::set_log_callback(nullptr, nullptr);
  ZLOG_WARN("not seen by the callback");
  EXPECT_EQ(calls.size(), 1u);
  ZelvLog::set_log_callback(&record_call, &calls);
  ZLOG_INFO("seen again");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].level, kLogInfo);
}

TEST_F(LogLineTest, WriteRecordToFdWritesSixPiecesOrFails) {
  char time_text[] = "2024-01-02 03:04:05.006";
  char header[] = "[ INFO] 7 f:9";
  char message[] = "msg";
  const LogRecord record{kLogInfo, time_text, 23, header, 7, 13, message, 3};
  // Time, space, header, space, message and newline: 23 + 1 + 13 + 1 + 3 + 1 = 42 bytes.
  EXPECT_EQ(ZelvLog::write_record_to_fd(out_.write_fd(), record), 23 + 1 + 13 + 1 + 3 + 1);
  EXPECT_EQ(out_.drain(), "2024-01-02 03:04:05.006 [ INFO] 7 f:9 msg\n");
  EXPECT_EQ(ZelvLog::write_record_to_fd(-5, record), -1);
}

// A console reader that stops reading (a full pipe): the logging thread goes on at once, the lines the queue
// cannot hold are dropped and counted, and once the pipe is read again the count is said there.
TEST_F(LogLineTest, AStalledConsoleNeverHoldsUpTheLoggingThread) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The result is ignored because the fill loop below works with whatever capacity the pipe has.
  static_cast<void>(fcntl(fds[1], F_SETPIPE_SZ, 4096));
  const int flags = fcntl(fds[1], F_GETFL);
  // Non-blocking only while filling: with no reader yet, the write that finds the pipe full must
  // fail and end the loop instead of hanging.
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  while (write(fds[1], "F\n", 2) == 2) {
  }
  // Back to blocking, so that whoever writes the queued lines really stalls on the full pipe.
  fcntl(fds[1], F_SETFL, flags);
  set_logs(fds[1], err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  console::LineQueue& queue = console::QueueFor(fds[1]);
  // The counter may already hold earlier drops, so only the difference is judged.
  const std::uint64_t dropped_before = queue.Dropped();
  // With N as kMaxQueuedLines, 4N lines are logged and at most 2N can be held, so at least 2N must
  // be dropped.
  const int lines = 4 * static_cast<int>(console::kMaxQueuedLines);
  for (int i = 0; i < lines; ++i) ZLOG_INFO("line %d", i);
  const std::uint64_t dropped = queue.Dropped() - dropped_before;
  // The batch being written and the queue hold kMaxQueuedLines each.
  EXPECT_GE(dropped, static_cast<std::uint64_t>(lines) - 2 * console::kMaxQueuedLines);

  std::string text;
  // Started only after all lines are logged, so the pipe stays full throughout the loop above.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  });
  // Has to come before the descriptor is closed, or queued lines and the dropped count might not
  // reach the reader.
  EXPECT_TRUE(queue.Flush(std::chrono::seconds(20)));
  set_logs(out_.write_fd(), err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  // Closing the last write end makes read return 0, which ends the reader; text is examined only
  // after the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_NE(text.find(console::DroppedLine(dropped)), std::string::npos);
  EXPECT_NE(text.find(" line 0\n"), std::string::npos);
}

TEST(FdPrintfTest, WritesFormattedTextAndCutsAt4095) {
  testing::CapturePipe pipe;
  EXPECT_EQ(ZelvLog::fd_printf(pipe.write_fd(), "GET /%s HTTP/1.1\r\n", "x"), 17);
  EXPECT_EQ(pipe.drain(), "GET /x HTTP/1.1\r\n");
  const std::string long_text(5000, 'a');
  // The result is the number of bytes written after the cut, not the 5000 that snprintf would
  // report.
  EXPECT_EQ(ZelvLog::fd_printf(pipe.write_fd(), "%s", long_text.c_str()), 4095);
  EXPECT_EQ(pipe.drain(), long_text.substr(0, 4095));
}

}  // namespace
}  // namespace zelvar
