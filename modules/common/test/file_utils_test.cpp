/*
 * Runs the file readers in common against real files on disk and checks both what they return and
 * the log lines they leave. The fixture redirects the process-wide log sink into a vector, so a
 * test can compare exact messages, their number and their order. Readers that take a path get
 * files from a scratch directory. The YAML reader takes only a name, so its fixture adds a step
 * that writes into the data directory next to the executable's own and cleans up there by itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ara/log/sink.h"
#include "file_utils/file_utils.h"
#include "system_utils/system_utils.h"
#include "test_support/scratch_dir.h"

namespace {

class FileUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ara::log::SetLogSink([this](const ara::log::LogRecord& r) { lines_.push_back(r.message); });
  }
  void TearDown() override {
    // The sink's lambda captures this, so it has to be removed before the fixture is destroyed; a
    // later log line would otherwise write into a dead vector.
    ara::log::SetLogSink({});
    for (const auto& f : files_) unlink(f.c_str());
  }
  // Compares whole lines; tests that know only the start of a message use rfind(prefix, 0) == 0
  // instead.
  bool Logged(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }

  test_support::ScratchDir scratch_{"file_utils"};
  std::vector<std::string> files_;  // written outside the scratch directory
  std::vector<std::string> lines_;
};

TEST_F(FileUtils, ReadFileGivesWholeContentAndReplacesOutput) {
  // The length is explicit because the content holds a NUL: 5 + 1 + 5 + 1 + 4 = 16 bytes. Without
  // it the string would end after the 11 bytes before the NUL.
  const std::string path = scratch_.Write("a.txt", std::string("line1\nline2\0tail", 16));
  std::string text = "old content";
  ASSERT_EQ(common::ReadFile(path, text), 0);
  EXPECT_EQ(text, std::string("line1\nline2\0tail", 16));
  // Starts with one element, so appending instead of replacing would show as 17 bytes.
  std::vector<char> bytes{'x'};
  ASSERT_EQ(common::ReadFile(path, bytes), 0);
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FileUtils, MissingFileLogsAndFails) {
  const std::string path = scratch_.path() + "/missing.txt";
  std::string text;
  EXPECT_EQ(common::ReadFile(path, text), 1);
  EXPECT_TRUE(Logged(path + " is not exist."));
  ASSERT_EQ(lines_.size(), 2u);  // the error and the copy hint
  EXPECT_EQ(lines_[1].rfind("Run the \"scp\" command to copy the data folder in the viz_sample directory to ", 0), 0u);
}

TEST_F(FileUtils, TooLongPathLogsBothLines) {
  // 5001 characters, more than the 4096 of PATH_MAX on Linux.
  const std::string path = "/" + std::string(5000, 'a');
  std::string text;
  EXPECT_EQ(common::ReadFile(path, text), 1);
  EXPECT_TRUE(Logged(path + " is too long."));
  EXPECT_TRUE(Logged(path + " is not exist."));
}

TEST_F(FileUtils, ReadErrorAfterOpenFailsWithoutPartialContent) {
  // A directory opens as a stream but every read fails (EISDIR).
  std::string text = "before";
  EXPECT_EQ(common::ReadFile(scratch_.path(), text), 1);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(Logged("read " + scratch_.path() + " failed."));
}

// One row of the JSON table. A null content leaves the file out, while "" creates an empty one,
// and the two end in different log lines.
struct JsonCase {
  const char* name;
  const char* content;  // null: no file
  bool null_value;
  const char* logged_prefix;  // a line starting with this (after the path is substituted), or "" for none
};

TEST_F(FileUtils, ReadJsonFileCases) {
  const JsonCase cases[] = {
      {"object.json", "{\"lidar_port\": 2368}", false, ""},
      {"empty_object.json", "{}", false, ""},
      {"empty.json", "", true, "The file is empty. The file is "},
      {"invalid.json", "{\"a\": ", true, "Failed to parse the json file. The file is "},
      {"missing.json", nullptr, true, "Failed to parse the json file. The file is "},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that the checks below see only this row's lines.
    lines_.clear();
    const std::string path = c.content != nullptr ? scratch_.Write(c.name, c.content) : scratch_.path() + "/" + c.name;
    const Json::Value value = common::ReadJsonFile(path);
    EXPECT_EQ(value.isNull(), c.null_value);
    if (*c.logged_prefix == '\0') {
      EXPECT_TRUE(lines_.empty());
    } else {
      ASSERT_FALSE(lines_.empty());
      // Looks at the last line because a missing file logs its read errors first and the parse
      // error after them.
      EXPECT_EQ(lines_.back().rfind(std::string(c.logged_prefix) + path, 0), 0u) << lines_.back();
    }
  }
  EXPECT_TRUE(common::ReadJsonFile(scratch_.Write("o.json", "{}")).isObject());
  EXPECT_EQ(common::ReadJsonFile(scratch_.Write("p.json", "{\"lidar_port\": 2368}"))["lidar_port"].asInt(), 2368);
}

TEST_F(FileUtils, MissingJsonFileLogsReadErrorsThenParseError) {
  const std::string path = scratch_.path() + "/none.json";
  common::ReadJsonFile(path);
  // The two lines of the failed read, then the parse error; the middle one is the copy hint.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], path + " is not exist.");
  EXPECT_EQ(lines_[2].rfind("Failed to parse the json file. The file is " + path, 0), 0u);
}

TEST_F(FileUtils, ReadBinaryDataFile) {
  EXPECT_EQ(common::ReadBinaryDataFile(scratch_.Write("b.bin", std::string("\x01\x02\x00\xff", 4))).size(), 4u);
  // Empty and missing files both give an empty vector, so the result alone does not tell them
  // apart.
  EXPECT_TRUE(common::ReadBinaryDataFile(scratch_.Write("e.bin", "")).empty());
  EXPECT_TRUE(Logged("The file is empty. The file is " + scratch_.path() + "/e.bin"));
  EXPECT_TRUE(common::ReadBinaryDataFile(scratch_.path() + "/nope.bin").empty());
}

// ReadYamlFile looks in <executable dir>/../data.
class YamlFile : public FileUtils {
 protected:
  void SetUp() override {
    FileUtils::SetUp();
    data_dir_ = common::GetExecutablePath() + "/../data";
    mkdir(data_dir_.c_str(), 0755);
  }
  // Returns the name, not the path, so that the call can be passed straight to ReadYamlFile. The
  // temporary stream closes at the end of its statement, which puts the content on disk before the
  // reader opens it.
  std::string WriteData(const std::string& name, const std::string& content) {
    const std::string path = data_dir_ + "/" + name;
    std::ofstream(path) << content;
    files_.push_back(path);
    return name;
  }
  std::string data_dir_;
};

TEST_F(YamlFile, LoadsFromTheDataDirectory) {
  // The process id keeps test processes that share the data directory from overwriting or
  // unlinking each other's file.
  const std::string name = "file_utils_ok_" + std::to_string(getpid()) + ".yaml";
  const YAML::Node node = common::ReadYamlFile(WriteData(name, "camera: 4\nsize: [1920, 1080]\n"));
  EXPECT_EQ(node["camera"].as<int>(), 4);
  EXPECT_EQ(node["size"][1].as<int>(), 1080);
}

TEST_F(YamlFile, MissingFileGivesEmptyNodeAndLines) {
  const YAML::Node node = common::ReadYamlFile("file_utils_missing.yaml");
  // Accepts an undefined node as well as a null one; only a node with a value fails.
  EXPECT_FALSE(node.IsDefined() && !node.IsNull());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "Failed to read the YAML file! The file path is " + common::GetExecutablePath() +
                           "/../data/file_utils_missing.yaml");
}

TEST_F(YamlFile, SyntaxErrorReachesTheCaller) {
  const std::string name = "file_utils_bad_" + std::to_string(getpid()) + ".yaml";
  // Unlike a missing file, broken syntax is not turned into an empty node: the parser's exception
  // passes through.
  EXPECT_THROW(common::ReadYamlFile(WriteData(name, "a: [1, 2\nb: }\n")), YAML::Exception);
}

}  // namespace
