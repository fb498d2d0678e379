// Test helpers: the logger's two console descriptors captured with pipes, and a scratch directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "console_lines/line_queue.h"
#include "test_support/scratch_dir.h"
#include "zelv_utils/log.h"

namespace zelvar::testing {

class CapturePipe {
 public:
  CapturePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);  // room for long lines
  }
  ~CapturePipe() {
    close(read_fd_);
    close(write_fd_);
  }
  CapturePipe(const CapturePipe&) = delete;
  CapturePipe& operator=(const CapturePipe&) = delete;

  int write_fd() const { return write_fd_; }
  // Everything written so far (the logger's lines once their queue has written them).
  std::string drain() {
    EXPECT_TRUE(console::QueueFor(write_fd_).Flush(std::chrono::seconds(20)));
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(read_fd_, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Points the logger's standard output and standard error at two pipes; restores the console afterwards.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_level(kDefaultLogLevel);
    set_logs(out_.write_fd(), err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  }
  void TearDown() override {
    set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
    ZelvLog::close_log_files();
    set_log_level(kDefaultLogLevel);
  }

  CapturePipe out_;
  CapturePipe err_;
};

}  // namespace zelvar::testing
