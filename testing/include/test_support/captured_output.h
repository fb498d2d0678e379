// GoogleTest's in-process captures of standard output and standard error, for code that writes its console lines
// through the line queues (console_lines/line_queue.h): the lines reach the descriptor from the queue's writer
// thread, so a capture starts once what was queued before it is out, and ends once what was queued during it is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "console_lines/line_queue.h"

namespace test_support {

inline void CaptureStdout() {
  EXPECT_TRUE(console::FlushAll(std::chrono::seconds(20)));
  testing::internal::CaptureStdout();
}
inline std::string CapturedStdout() {
  EXPECT_TRUE(console::FlushAll(std::chrono::seconds(20)));
  return testing::internal::GetCapturedStdout();
}
inline void CaptureStderr() {
  EXPECT_TRUE(console::FlushAll(std::chrono::seconds(20)));
  testing::internal::CaptureStderr();
}
inline std::string CapturedStderr() {
  EXPECT_TRUE(console::FlushAll(std::chrono::seconds(20)));
  return testing::internal::GetCapturedStderr();
}

}  // namespace test_support
