// The library's file logger: the file it creates or empties, the lines it writes, filters and hands on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korva/lidar/driver_settings.h"
#include "korva/lidar/sdk_logger.h"
#include "test_support/captured_output.h"
#include "test_support/scratch_dir.h"

namespace korva::lidar {
namespace {

// A missing file also reads as an empty string, so comparing with "" proves that a file was
// emptied only when it is known to exist.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture for each test, so no mask, callback or file carries over to the
// next one. logger_ is declared after scratch_ and is therefore destroyed first, while its
// directory still exists.
class SdkLoggerTest : public testing::Test {
 protected:
  test_support::ScratchDir scratch_{"korva_logger"};
  SdkLogger logger_;
};

TEST_F(SdkLoggerTest, StartEmptiesTheFileAndWritesQueuedLinesUpToTheStop) {
  const std::string path = scratch_.Write("korva.log", "left from an earlier run\n");
  logger_.SetFileName(path);
  logger_.SetOutputMask(kLogToFile);
  // Two level bits pass; the four messages below try each of them, one bit outside the mask, and a
  // mix of inside and outside.
  logger_.SetLevelMask(kLogInfo | kLogError);
  test_support::CaptureStdout();
  logger_.Start();
  EXPECT_EQ(test_support::CapturedStdout(), "logger start to run\n");
  ASSERT_TRUE(logger_.started());
  // Start itself truncates: the old line is gone before any message has been logged.
  EXPECT_EQ(ReadAll(path), "");

  logger_.LogMessage(kLogInfo, "lidar.cpp", 12, "Init", "frame %d\n", 7);
  logger_.LogMessage(kLogError, "lidar.cpp", 13, "Init", "error %s\n", "here");
  logger_.LogMessage(kLogDebug, "lidar.cpp", 14, "Init", "filtered\n");            // its bit is not in the mask
  logger_.LogMessage(kLogInfo | kLogDebug, "lidar.cpp", 15, "Init", "filtered\n");  // one bit outside is enough
  logger_.Stop();
  // Stop returns after the queued lines are written, so the file can be read without waiting for
  // it.
  EXPECT_EQ(logger_.pending(), 0u);
  const std::string text = ReadAll(path);
  // regex_match has to cover the whole text, so a filtered line or a leftover of the earlier run
  // would fail it. The line breaks inside the raw string match the newlines that the messages
  // carry.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[INFO\]\[0x[0-9a-f]{4,}\]\[lidar\.cpp:12 Init\]frame 7
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[ERROR\]\[0x[0-9a-f]{4,}\]\[lidar\.cpp:13 Init\]error here
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(SdkLoggerTest, StandardOutputCallbackAndTheMessageLimit) {
  logger_.SetOutputMask(kLogToStdout);
  logger_.SetLevelMask(kLogWarning);
  test_support::CaptureStdout();
  // The finds below bracket the cut: a run of kLogMessageSize - 1 characters right after the
  // header, and nowhere a run one longer.
  logger_.LogMessage(kLogWarning, "f.cpp", 1, "F", "%s", std::string(400, 'x').c_str());
  const std::string out = test_support::CapturedStdout();
  EXPECT_NE(out.find("[WARNING]"), std::string::npos);
  EXPECT_NE(out.find("[f.cpp:1 F]" + std::string(kLogMessageSize - 1, 'x')), std::string::npos);
  EXPECT_EQ(out.find(std::string(kLogMessageSize, 'x')), std::string::npos);

  std::vector<std::string> seen;
  // With a callback set, the line goes there instead of to standard output, although kLogToStdout
  // is still in the mask. The "4" expected below is kLogWarning as a number.
  logger_.SetLineCallback([&](int level, const char* file, int line, const char* function, const char* message) {
    seen.push_back(std::to_string(level) + " " + file + ":" + std::to_string(line) + " " + function + " " + message);
  });
  test_support::CaptureStdout();
  logger_.LogMessage(kLogWarning, "g.cpp", 2, "G", "only the callback");
  EXPECT_EQ(test_support::CapturedStdout(), "");
  EXPECT_EQ(seen, std::vector<std::string>{"4 g.cpp:2 G only the callback"});
}

TEST_F(SdkLoggerTest, LevelNames) {
  EXPECT_STREQ(SdkLogger::LevelName(kLogDebug), "DEBUG");
  EXPECT_STREQ(SdkLogger::LevelName(kLogInfo), "INFO");
  EXPECT_STREQ(SdkLogger::LevelName(kLogWarning), "WARNING");
  EXPECT_STREQ(SdkLogger::LevelName(kLogError), "ERROR");
  EXPECT_STREQ(SdkLogger::LevelName(kLogFatal), "FATAL");
  // 3 has two bits set, so it is no single level; such values fall back to DEBUG.
  EXPECT_STREQ(SdkLogger::LevelName(3), "DEBUG");
}

TEST_F(SdkLoggerTest, AnEmptyFileNameIsTheStartTimeInFourteenDigits) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 124 and 0 come out as 2024 and 01.
  local.tm_year = 124;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(SdkLogger::StartTimeFileName(local), "20240102030405.imserver.log");

  // Each test case runs in its own process: the working directory is this test's own.
  ASSERT_EQ(::chdir(scratch_.path().c_str()), 0);
  logger_.Start();
  // The generated name is relative, so the file lands in the working directory, which chdir has
  // just made the scratch directory.
  const std::string name = logger_.file_name();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}\.imserver\.log)"))) << name;
  EXPECT_TRUE(std::filesystem::exists(scratch_.File(name)));
  logger_.Stop();
}

TEST_F(SdkLoggerTest, AFileThatCannotBeOpenedLeavesTheLoggerIdle) {
  // Nothing creates the directory "missing", so the open fails. The message logged afterwards must
  // not be queued, since no writer would ever take it out.
  logger_.SetFileName(scratch_.File("missing/korva.log"));
  logger_.SetOutputMask(kLogToFile);
  logger_.SetLevelMask(kLogInfo);
  logger_.Start();
  EXPECT_FALSE(logger_.started());
  logger_.LogMessage(kLogInfo, "f.cpp", 1, "F", "dropped");
  EXPECT_EQ(logger_.pending(), 0u);
  logger_.Stop();
}

// A log file that stops taking lines (here a FIFO nobody reads): logging goes on at once, at most
// kMaxPendingLines wait, the rest is dropped and counted, and once the file takes lines again the count is
// written into it.
TEST_F(SdkLoggerTest, AFileThatStopsTakingLinesNeverHoldsUpTheLoggingThread) {
  const std::string fifo = scratch_.File("korva.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  logger_.SetFileName(fifo);
  logger_.SetOutputMask(kLogToFile);
  logger_.SetLevelMask(kLogInfo);
  test_support::CaptureStdout();
  logger_.Start();  // opened for reading and writing: no reader needed
  static_cast<void>(test_support::CapturedStdout());
  ASSERT_TRUE(logger_.started());
  // More than one queue's worth is needed, because the FIFO's own buffer takes some lines before
  // the writing stalls.
  const int lines = 4 * static_cast<int>(kMaxPendingLines);
  for (int i = 0; i < lines; ++i) logger_.LogMessage(kLogInfo, "f.cpp", 1, "F", "line %d\n", i);
  EXPECT_LE(logger_.pending(), kMaxPendingLines);
  // Nothing is logged after this point, so the count is final and can be compared with the text
  // read back.
  const std::uint64_t dropped = logger_.dropped();
  EXPECT_GT(dropped, 0u);

  std::string text;
  // Reading needs its own thread: Stop has to write the waiting lines, which cannot finish while
  // nobody empties the FIFO. `text` belongs to this thread until the join.
  std::thread reader([&] {
    std::ifstream in(fifo);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  });
  logger_.Stop();  // writes what waits; the reader then sees the end
  reader.join();
  EXPECT_NE(text.find(std::to_string(dropped) + " log lines dropped: the file did not take them in time\n"),
            std::string::npos);
  std::size_t written = 0;
  // The "]" that ends the line header keeps the drop notice out of this count.
  for (std::size_t at = text.find("]line "); at != std::string::npos; at = text.find("]line ", at + 1)) ++written;
  // Each message was either written or counted as dropped; none may vanish unseen.
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(lines));
}

}  // namespace
}  // namespace korva::lidar
