// System utilities: addresses, files under $PWD, directory listing, time text, UDP binding, thread priority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "zelv_utils/utils.h"

namespace zelvar {
namespace {

using test_support::ScratchDir;
using testing::LogCaptureTest;

// Checks the system helpers against the real kernel, file system and environment, by return codes,
// errno and logged text. OpenFileTest puts a file where a relative name reaches it through $PWD
// but not through the current directory, and ScopedPwd changes that variable for one test. The UDP
// tests let the kernel pick a port and ask for its number with bound_port. Priority changes run on
// threads of their own, so the scheduling of the test thread stays as it was for later tests.
TEST(IsValidIpTest, Table) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"", 0},      {"0.0.0.0", 0},   {"eth0", 1}, {"127.0.0.1", 1}, {"192.168.1.200", 1}, {"256.1.1.1", 0},
      {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"eth1", 0}, {"::1", 0},       {"1.2.3.4 ", 0},      {"localhost", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_ip(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(is_valid_ip(nullptr), 0);
}

// Sets or clears $PWD for one test and restores it.
class ScopedPwd {
 public:
  explicit ScopedPwd(const std::optional<std::string>& value) {
    const char* old = getenv("PWD");
    // Copies the text, because a later setenv or unsetenv may invalidate what getenv returned.
    if (old != nullptr) saved_ = old;
    if (value) {
      // The 1 asks for overwriting; with 0 a variable that is already set would keep its old
      // value.
      setenv("PWD", value->c_str(), 1);
    } else {
      unsetenv("PWD");
    }
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests see the original
  // variable.
  ~ScopedPwd() {
    if (saved_) {
      setenv("PWD", saved_->c_str(), 1);
    } else {
      unsetenv("PWD");
    }
  }

 private:
  // Empty means that the variable was not set at the start, which is different from set to an
  // empty text; the destructor then clears it.
  std::optional<std::string> saved_;
};

class OpenFileTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    // Has to come first: it points the logger at the pipes that the tests drain.
    LogCaptureTest::SetUp();
    // A name unique to this process, so it cannot exist in the current directory or the root.
    unique_ = "zelv_open_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(pwd_.File(unique_).c_str(), 0755), 0);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(pwd_.File(unique_ + "/data.bin")) << "payload";
  }
  ScratchDir pwd_;
  std::string unique_;
};

TEST_F(OpenFileTest, RelativeNameIsFoundUnderPwd) {
  // Changes the variable but not the current directory, so the first attempt with the plain name
  // fails and the second one, with $PWD in front, succeeds.
  ScopedPwd pwd(pwd_.path());
  const std::string relative = unique_ + "/data.bin";
  const int fd = open_file(relative.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // One byte more than is read; the zero left at the end terminates the text for the comparison.
  char text[8] = {};
  EXPECT_EQ(read(fd, text, 7), 7);
  EXPECT_STREQ(text, "payload");
  EXPECT_EQ(close_fd(fd), 0);
  const std::string out = out_.drain();
  // The failed first attempt is reported on standard output, because the retry may still succeed.
  // Standard error is for the final failure, as the tests below show.
  EXPECT_NE(out.find("cannot open " + relative + "\n"), std::string::npos);
  EXPECT_NE(out.find("open " + pwd_.path() + "/" + relative + "\n"), std::string::npos);
}

TEST_F(OpenFileTest, ExistingFileOpensDirectly) {
  const std::string path = pwd_.File(unique_ + "/data.bin");
  // An absolute path is opened as it stands, so this test needs no particular $PWD.
  const int fd = open_file(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  close_fd(fd);
  EXPECT_NE(out_.drain().find(" open " + path + "\n"), std::string::npos);
}

TEST_F(OpenFileTest, MissingPwdGivesMinusThree) {
  ScopedPwd pwd(std::nullopt);
  // The plain name has failed by now and there is no directory to try next; -3 tells this apart
  // from the -1 of a file that is missing in both places.
  EXPECT_EQ(open_file((unique_ + "/data.bin").c_str(), O_RDONLY, 0), -3);
  EXPECT_NE(err_.drain().find("cannot get pwd, cannot open file\n"), std::string::npos);
}

TEST_F(OpenFileTest, MissingEverywhereGivesMinusOne) {
  ScopedPwd pwd(pwd_.path());
  EXPECT_EQ(open_file((unique_ + "/absent.bin").c_str(), O_RDONLY, 0), -1);
  EXPECT_NE(err_.drain().find("cannot open " + pwd_.path() + "/" + unique_ + "/absent.bin\n"), std::string::npos);
}

TEST_F(OpenFileTest, AbsolutePathIsNotRetriedUnderPwd) {
  ScopedPwd pwd(pwd_.path());
  // "/<unique>/data.bin" does not exist; "$PWD//<unique>/data.bin" would.
  EXPECT_EQ(open_file(("/" + unique_ + "/data.bin").c_str(), O_RDONLY, 0), -1);
}

TEST_F(OpenFileTest, CreateIsNotRetriedUnderPwd) {
  ScopedPwd pwd(pwd_.path());
  // The directory exists only under $PWD; a create must not land there.
  const std::string relative = unique_ + "/created.bin";
  // The parent directory is missing below the current directory, so the create fails there, and
  // O_CREAT rules out the second attempt.
  EXPECT_EQ(open_file(relative.c_str(), O_WRONLY | O_CREAT, 0644), -1);
  struct stat info {};
  EXPECT_NE(stat(pwd_.File(relative).c_str(), &info), 0);
}

TEST(ListDirFilesTest, AppendsMatchingEntriesWithSeparator) {
  ScratchDir dir;
  for (const char* name : {"a.log", "b.log", "c.txt"}) std::ofstream(dir.File(name)) << "x";
  // The entry already present must survive: results are appended and the vector is not cleared.
  std::vector<std::string> found = {"kept"};
  ASSERT_EQ(list_dir_files(dir.path(), ".log", found), 0);
  // Directory order is unspecified, so the new entries are sorted; the first element stays out of
  // the sort to prove that it kept its place.
  std::sort(found.begin() + 1, found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"kept", dir.File("a.log"), dir.File("b.log")}));

  std::vector<std::string> with_slash;
  // A path that already ends in a slash gets no second one. The filter "c." matches the start of
  // "c.txt", so it is not just a suffix.
  ASSERT_EQ(list_dir_files(dir.path() + "/", "c.", with_slash), 0);
  EXPECT_EQ(with_slash, std::vector<std::string>{dir.File("c.txt")});

  std::vector<std::string> everything;
  ASSERT_EQ(list_dir_files(dir.path(), "", everything), 0);
  EXPECT_EQ(everything.size(), 5u) << "three files, . and ..";

  std::vector<std::string> none;
  // A directory that cannot be opened gives -1 and leaves the vector untouched.
  EXPECT_EQ(list_dir_files(dir.File("missing"), "", none), -1);
  EXPECT_TRUE(none.empty());
}

TEST(GetTimeStringTest, FormatsLocalTime) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const std::string year = get_time_string("%Y");
  // tm_year counts from 1900. The second alternative covers a year that turns between reading the
  // clock above and formatting.
  EXPECT_TRUE(year == std::to_string(local.tm_year + 1900) || year == std::to_string(local.tm_year + 1901));
  EXPECT_EQ(get_time_string("plain"), "plain");
  // 79 characters come back whole and 80 give an empty string, not a shortened one, so a caller
  // must be ready for an empty result.
  EXPECT_EQ(get_time_string(std::string(79, 'x')).size(), 79u);
  EXPECT_EQ(get_time_string(std::string(80, 'x')), "");
}

// Gives the port in host byte order. The address starts zeroed, so a failed getsockname shows up
// as port 0, which the callers' checks can tell from a bound one.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

using BindUdpPortTest = LogCaptureTest;

TEST_F(BindUdpPortTest, EmptyOptionListGivesABoundSocket) {
  for (const UdpPortSharing sharing : {UdpPortSharing::kExclusive, UdpPortSharing::kShared}) {
    const int fd = bind_udp_port(0, {}, sharing);
    ASSERT_GE(fd, 0);
    EXPECT_GT(bound_port(fd), 0);
    // Starts at a value that neither branch expects, so a failed getsockopt cannot pass for 0 or
    // 1.
    int reuse = -1;
    socklen_t length = sizeof(reuse);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
    EXPECT_EQ(reuse, sharing == UdpPortSharing::kShared ? 1 : 0);
    close_fd(fd);
  }
}

// An exclusive port refuses every later bind, also one with SO_REUSEADDR; a shared one takes another shared bind
// but not an exclusive one.
TEST_F(BindUdpPortTest, AnExclusivePortHasOneSocket) {
  struct Case {
    UdpPortSharing first;
    UdpPortSharing second;
    bool second_binds;
  };
  // Linux lets UDP sockets share a port when all of them set SO_REUSEADDR; one socket without it
  // is enough to refuse the second bind.
  const Case cases[] = {
      {UdpPortSharing::kExclusive, UdpPortSharing::kExclusive, false},
      {UdpPortSharing::kExclusive, UdpPortSharing::kShared, false},
      {UdpPortSharing::kShared, UdpPortSharing::kExclusive, false},
      {UdpPortSharing::kShared, UdpPortSharing::kShared, true},
  };
  for (const Case& c : cases) {
    const int first = bind_udp_port(0, {}, c.first);
    ASSERT_GE(first, 0);
    const int port = bound_port(first);
    const int second = bind_udp_port(port, {}, c.second);
    // Read at once, before the checks can change errno. bind_udp_port has to leave the error of
    // the failed bind in place although it also logs it.
    const int error = errno;
    EXPECT_EQ(second >= 0, c.second_binds) << "port " << port;
    if (second < 0) {
      EXPECT_EQ(error, EADDRINUSE);
      EXPECT_NE(err_.drain().find("failed to bind to port:" + std::to_string(port)), std::string::npos);
    } else {
      close_fd(second);
    }
    close_fd(first);
  }
}

TEST_F(BindUdpPortTest, OptionsAreApplied) {
  // 262144 bytes. The kernel cuts the request to its limit before doubling it, so any limit from
  // 131072 upwards satisfies the check below.
  const int buffer = 256 * 1024;
  const int fd =
      bind_udp_port(0, {{SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer), "SO_RCVBUF"}}, UdpPortSharing::kExclusive);
  ASSERT_GE(fd, 0);
  int applied = 0;
  socklen_t length = sizeof(applied);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &applied, &length);
  EXPECT_GE(applied, buffer);  // the kernel doubles it, up to its limit
  close_fd(fd);
}

TEST_F(BindUdpPortTest, RejectedOptionClosesTheSocket) {
  const int value = 1;
  // dup returns the lowest free descriptor, so this number marks the next one to be handed out. If
  // the call below left its socket open, that number would be taken and the second dup would
  // return a higher one.
  const int fds_before = dup(0);
  close(fds_before);
  EXPECT_EQ(bind_udp_port(0, {{SOL_SOCKET, 0x7FFF, &value, sizeof(value), "BOGUS_OPTION"}}, UdpPortSharing::kExclusive),
            -1);
  const int fds_after = dup(0);
  close(fds_after);
  EXPECT_EQ(fds_after, fds_before) << "the socket was not closed";
  const std::string err = err_.drain();
  EXPECT_NE(err.find("setsockopt BOGUS_OPTION error 0\n"), std::string::npos) << err;
  EXPECT_NE(out_.drain().find(", BOGUS_OPTION\n"), std::string::npos);
}

TEST_F(BindUdpPortTest, PortInUseWithoutReuseFails) {
  // Made without bind_udp_port so that it lacks SO_REUSEADDR; even a shared bind must then fail.
  const int plain = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int port = bound_port(plain);
  EXPECT_EQ(bind_udp_port(port, {}, UdpPortSharing::kShared), -1);
  EXPECT_NE(err_.drain().find("failed to bind to port:" + std::to_string(port)), std::string::npos);
  close(plain);
  // Above 65535. Cut to 16 bits it would become 4464 and might bind to a port nobody asked for.
  EXPECT_EQ(bind_udp_port(70000, {}, UdpPortSharing::kExclusive), -1);
}

// What the worker thread saw: the return value of set_thread_priority, then the policy and static
// priority read back from the system.
struct Scheduling {
  int result;
  int policy;
  int priority;
};

// Runs set_thread_priority on a short-lived thread and reads back its scheduling.
Scheduling change_on_new_thread(int change) {
  Scheduling seen{};
  std::thread worker([&seen, change] {
    seen.result = set_thread_priority(change);
    sched_param param{};
    pthread_getschedparam(pthread_self(), &seen.policy, &param);
    seen.priority = param.sched_priority;
  });
  // Must come before the return: the thread writes through a reference to a local variable.
  worker.join();
  return seen;
}

TEST(ThreadPriorityTest, ZeroChangesNothing) {
  const Scheduling seen = change_on_new_thread(0);
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.policy, SCHED_OTHER);
  EXPECT_EQ(seen.priority, 0);
}

TEST(ThreadPriorityTest, NegativeMovesToIdle) {
  // SCHED_IDLE needs no special permission, and its static priority has to be 0.
  const Scheduling seen = change_on_new_thread(-1);
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.policy, SCHED_IDLE);
  EXPECT_EQ(seen.priority, 0);
}

TEST(ThreadPriorityTest, SettingSwitchesRealTimeOff) {
  set_rt_priority_enabled(false);
  EXPECT_FALSE(rt_priority_enabled());
  const Scheduling seen = change_on_new_thread(5);
  // The switch applies to the whole process, so it is turned on again before the checks. The
  // thread has already ended by then.
  set_rt_priority_enabled(true);
  // A positive change with the switch off still reports success and leaves the policy alone, so a
  // caller cannot tell from the result.
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.policy, SCHED_OTHER);
}

TEST(ThreadPriorityTest, EnvironmentSwitchesRealTimeOff) {
  const char* value = getenv("ZELV_DISABLE_RT_PRIORITY");
  // Runs just where the variable is exactly "1"; in such a run the SCHED_FIFO test below is
  // skipped.
  if (value == nullptr || std::string(value) != "1") GTEST_SKIP() << "ZELV_DISABLE_RT_PRIORITY=1 not set";
  EXPECT_FALSE(rt_priority_enabled());
  EXPECT_EQ(change_on_new_thread(1).policy, SCHED_OTHER);
}

// Real SCHED_FIFO on a thread that only reads its scheduling back and ends.
TEST(ThreadPriorityTest, PositiveRunsFifoCappedAt99) {
  if (!rt_priority_enabled()) GTEST_SKIP() << "real-time priorities are switched off";
  // 99 is the highest SCHED_FIFO priority on Linux, so a request for 200 must come back as 99.
  const struct {
    int change;
    int priority;
  } cases[] = {{1, 1}, {10, 10}, {98, 98}, {99, 99}, {200, 99}};
  for (const auto& c : cases) {
    const Scheduling seen = change_on_new_thread(c.change);
    // Without the privilege the change fails and the policy stays as it was; that is a property of
    // the machine, so the test is skipped. A failure with SCHED_FIFO in place still goes through
    // the checks.
    if (seen.result != 0 && seen.policy != SCHED_FIFO) GTEST_SKIP() << "no permission for SCHED_FIFO";
    EXPECT_EQ(seen.policy, SCHED_FIFO) << c.change;
    EXPECT_EQ(seen.priority, c.priority) << c.change;
  }
}

}  // namespace
}  // namespace zelvar
