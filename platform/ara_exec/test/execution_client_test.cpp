/*
 * Checks the state report against a datagram socket bound in the test process itself, then without
 * NOTIFY_SOCKET, then with a path where no socket exists. The tests share the process environment,
 * so each one sets or clears the variable for itself.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ara/exec/execution_client.h"

namespace {

using ara::exec::ExecutionClient;
using ara::exec::ExecutionState;

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = "/tmp/ara_exec_notify_" + std::to_string(getpid());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed addr supplies the terminator,
    // which copy does not write.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // bind fails when the path already exists, for example after a run that ended before the
    // destructor.
    unlink(path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Receive gives up after two seconds and returns an empty string, so a missing message fails
    // the comparison instead of hanging the test.
    timeval timeout{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Receive() {
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ExecutionClient, StatesReachTheNotifySocket) {
  NotifySocket manager;
  ExecutionClient client;
  EXPECT_TRUE(client.ReportExecutionState(ExecutionState::kRunning).HasValue());
  EXPECT_EQ(manager.Receive(), "READY=1");
  EXPECT_TRUE(client.ReportExecutionState(ExecutionState::kTerminating).HasValue());
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
}

TEST(ExecutionClient, WithoutServiceManagerOnlyLogs) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(ExecutionClient().ReportExecutionState(ExecutionState::kRunning).HasValue());
}

TEST(ExecutionClient, UnreachableSocketIsAnError) {
  setenv("NOTIFY_SOCKET", "/tmp/ara_exec_no_such_socket", 1);
  const auto result = ExecutionClient().ReportExecutionState(ExecutionState::kRunning);
  // Cleared before the assertions, because a failing ASSERT_FALSE returns at once and would leave
  // the variable set for later tests.
  unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(result.HasValue());
  EXPECT_EQ(result.Error().Value(), static_cast<int>(ara::exec::ExecErrc::kCommunicationError));
}

}  // namespace
