// Helpers of the media stand-in's tests: a fresh stand-in per test, NV12 patterns, files, and ffmpeg/ffprobe
// run as child processes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mpe/mpe_sys.h"
#include "nv12_pattern.h"
#include "plat/media_test.h"
#include "test_support/child_process.h"

namespace media_fixture {

// One call of a sequence and the result it must give.
struct Step {
  const char* what;
  std::function<std::int32_t()> call;
  std::int32_t expected;
};

// Runs the steps in order; name_of names a result code in a failure's message.
inline void RunSteps(const std::vector<Step>& steps, const char* (*name_of)(std::int32_t)) {
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(), step.expected) << step.what << " (" << name_of(step.expected) << " expected)";
  }
}

// Every test starts from the state at process start, with the media system initialised once.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::media_test::Reset();
    ASSERT_EQ(mpe_sys_init(), MPE_OK);
  }
  void TearDown() override { plat::media_test::Reset(); }
};

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ToolRun {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs ffmpeg or ffprobe (their paths come from the build) and waits for it, at most two minutes.
inline ToolRun RunTool(const std::string& tool, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), tool == "ffmpeg" ? FFMPEG_PROGRAM : FFPROBE_PROGRAM);
  test_support::ChildProcess child(arguments, {}, test_support::ErrorStream::kSeparate);
  ToolRun run;
  run.status = child.Wait(std::chrono::minutes(2));
  run.output = child.Output();
  run.errors = child.Errors();
  return run;
}

// Mean absolute difference of two byte sequences of equal length.
inline double MeanAbsoluteDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

}  // namespace media_fixture
