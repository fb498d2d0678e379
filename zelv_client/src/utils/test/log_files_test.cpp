// Logger: the two size-rotated log files, their rotation naming, and replacing them while other threads log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("test_log_files");

namespace zelvar {
namespace {

using testing::LogCaptureTest;
using test_support::ScratchDir;

// Sorted because readdir() promises no order and the tests compare with literal lists. Skipping
// names with a leading dot drops "." and "..". A directory that cannot be opened gives an empty
// list.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return names;
  while (const dirent* entry = readdir(handle)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(handle);
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of the statement, so the content is on disk
  // before the logger opens the file.
  std::ofstream(path, std::ios::binary) << content;
}

// Numbers of the "line N" messages in a file, in file order.
std::vector<int> line_numbers(const std::string& text) {
  std::vector<int> numbers;
  // The newline is part of the pattern, so a line cut off before its end is not counted.
  const std::regex pattern(R"(line (\d+)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  return numbers;
}

class LogFileTest : public LogCaptureTest {
 protected:
  void use_files(const std::string& first, uint32_t first_count, uint64_t first_max, const std::string& second = "",
                 uint32_t second_count = 0, uint64_t second_max = 0) {
    // The console streams stay on the capture descriptors, so only the file settings change
    // between calls.
    set_logs(out_.write_fd(), err_.write_fd(), first.c_str(), first_count, first_max, second.c_str(), second_count,
             second_max, nullptr, nullptr, false);
  }
  ScratchDir dir_;
};

TEST_F(LogFileTest, CountThreeKeepsTheFileAndTwoBackups) {
  const std::string name = dir_.File("zelv.log");
  // The count includes the file itself: 3 means zelv.log plus two backups, and anything older is
  // dropped.
  use_files(name, 3, 300);
  for (int i = 0; i < 40; ++i) ZLOG_INFO("line %d", i);

  EXPECT_EQ(dir_entries(dir_.path()), (std::vector<std::string>{"zelv.log", "zelv.log.1", "zelv.log.2"}));
  // Newest lines in the file itself, older ones in .1, the oldest kept in .2; each continues the one before.
  const std::vector<int> newest = line_numbers(read_file(name));
  const std::vector<int> older = line_numbers(read_file(name + ".1"));
  const std::vector<int> oldest = line_numbers(read_file(name + ".2"));
  ASSERT_FALSE(newest.empty());
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(oldest.empty());
  EXPECT_EQ(newest.back(), 39);
  // Consecutive numbers across the file boundary show that no line is lost or repeated by a
  // rotation.
  EXPECT_EQ(older.back() + 1, newest.front());
  EXPECT_EQ(oldest.back() + 1, older.front());
  // A backup is closed once it reached the size.
  struct stat info {};
  ASSERT_EQ(stat((name + ".1").c_str(), &info), 0);
  // The size is a threshold and not a cap: the line that crosses it is still written whole, so a
  // backup can be larger than 300 bytes.
  EXPECT_GE(info.st_size, 300);
}

TEST_F(LogFileTest, CountOneTruncatesTheFileWithoutBackup) {
  const std::string name = dir_.File("single.log");
  use_files(name, 1, 200);
  for (int i = 0; i < 20; ++i) ZLOG_INFO("line %d", i);
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"single.log"});
  const std::vector<int> kept = line_numbers(read_file(name));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 19);
  EXPECT_GT(kept.front(), 0);
}

TEST_F(LogFileTest, UnconfiguredFilesAreNeverCreated) {
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t max_size;
  } cases[] = {{"count0.log", 0, 1000}, {"size0.log", 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_files(dir_.File(c.name), c.count, c.max_size);
    ZLOG_ERROR("line 1");
    EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{});
    RotatingLogFile file(dir_.File(c.name), c.count, c.max_size);
    EXPECT_FALSE(file.configured());
    // -1 means not configured; a configured file that fails to open gives -2, as in the next test.
    EXPECT_EQ(file.open_or_rotate(), -1);
  }
}

TEST_F(LogFileTest, FileThatCannotBeOpenedLosesLinesAndIsRetried) {
  const std::string missing_dir = dir_.File("later");
  RotatingLogFile file(missing_dir + "/a.log", 2, 1000);
  EXPECT_EQ(file.open_or_rotate(), -2);
  use_files(missing_dir + "/a.log", 2, 1000);
  ZLOG_INFO("line 1");
  ASSERT_EQ(mkdir(missing_dir.c_str(), 0755), 0);
  ZLOG_INFO("line 2");
  EXPECT_EQ(line_numbers(read_file(missing_dir + "/a.log")), std::vector<int>{2});
}

TEST_F(LogFileTest, ExistingFullFileIsRotatedAtTheFirstLine) {
  const std::string name = dir_.File("old.log");
  const std::string old_content(500, 'o');
  write_file(name, old_content);
  // The size already on disk counts: 500 bytes are over the limit of 100, so the old content moves
  // to .1 before the first line is written.
  use_files(name, 2, 100);
  ZLOG_INFO("line 1");
  EXPECT_EQ(read_file(name + ".1"), old_content);
  EXPECT_EQ(line_numbers(read_file(name)), std::vector<int>{1});
}

TEST_F(LogFileTest, ExistingSmallFileIsAppendedTo) {
  const std::string name = dir_.File("small.log");
  write_file(name, "earlier\n");
  use_files(name, 2, 1000);
  ZLOG_INFO("line 1");
  const std::string text = read_file(name);
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the earlier line.
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_EQ(line_numbers(text), std::vector<int>{1});
}

TEST_F(LogFileTest, SecondFileTakesLevelsZeroToFiveOnly) {
  const std::string all = dir_.File("all.log");
  const std::string errors = dir_.File("errors.log");
  use_files(all, 2, 100000, errors, 2, 100000);
  // Without the highest level, the upper lines would be filtered out before they reach either
  // file.
  set_log_level(kLogLevelMax);
  // Each message carries its own level as its number, so the numbers found in a file are the
  // levels it accepted.
  for (int level = kLogLevelMin; level <= kLogLevelMax; ++level) ZLOG(level, "line %d", level);
  EXPECT_EQ(line_numbers(read_file(all)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(line_numbers(read_file(errors)), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // File lines have the console layout.
  const std::string text = read_file(all);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[FATAL\] \d+ test_log_files:\d+ line 0\n)")))
      << text;
}

TEST_F(LogFileTest, EmptyNameKeepsTheConfiguredFile) {
  const std::string name = dir_.File("kept.log");
  use_files(name, 2, 100000);
  ZLOG_INFO("line 1");
  // An empty name means "leave as is", not "turn off": the zeros beside it do not disable the
  // file. The null name in the next call acts the same way.
  use_files("", 0, 0);
  set_logs(out_.write_fd(), err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  ZLOG_INFO("line 2");
  EXPECT_EQ(line_numbers(read_file(name)), (std::vector<int>{1, 2}));
  ZelvLog::close_log_files();
  ZLOG_INFO("line 3");
  EXPECT_EQ(line_numbers(read_file(name)), (std::vector<int>{1, 2}));
}

// Replacing the files while other threads log: every line lands whole in one of the files, none is written
// through a deleted file (AddressSanitizer reports that).
TEST_F(LogFileTest, ReplacingFilesWhileOtherThreadsLog) {
  set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  constexpr int kThreads = 3;
  constexpr int kLinesPerThread = 400;
  std::atomic<int> running{kThreads};
  std::atomic<bool> go{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&running, &go, t] {
      while (!go.load()) std::this_thread::yield();  // the first files exist before the first line
      // The numbers are unique across threads: 0 to 399, 400 to 799 and 800 to 1199. A number seen
      // twice therefore means a line written twice.
      for (int i = 0; i < kLinesPerThread; ++i) ZLOG_WARN("line %d", t * kLinesPerThread + i);
      running.fetch_sub(1);
    });
  }
  int swaps = 0;
  // The body runs once before the condition is tested, so the first files are in place when go is
  // set. The cap of 200 bounds the swaps if the loggers are slow.
  do {
    // Four suffixes in turn make later swaps return to names used before, so files are reopened as
    // well as created.
    const std::string suffix = std::to_string(swaps % 4);
    // 1 MiB is far more than 1200 short lines need, so no size rotation mixes with the swaps.
    set_logs(-1, -1, dir_.File("first" + suffix).c_str(), 2, 1 << 20, dir_.File("second" + suffix).c_str(), 2, 1 << 20,
             nullptr, nullptr, false);
    ++swaps;
    go.store(true);
  } while (running.load() > 0 && swaps < 200);
  // All loggers must be done before the files are closed and read, or lines could still be on
  // their way.
  for (std::thread& logger : loggers) logger.join();
  ZelvLog::close_log_files();

  std::vector<int> seen;
  for (const std::string& entry : dir_entries(dir_.path())) {
    // The second file can take the same lines as the first, so reading both would show duplicates
    // that are no error.
    if (entry.rfind("first", 0) != 0) continue;
    const std::string text = read_file(dir_.File(entry));
    // A final newline shows that no line was cut off by a swap.
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    const std::vector<int> numbers = line_numbers(text);
    seen.insert(seen.end(), numbers.begin(), numbers.end());
  }
  // No line is in two files (a reopened file may start afresh).
  std::sort(seen.begin(), seen.end());
  // After sorting, equal numbers are neighbours, so one pass finds any duplicate.
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace zelvar
