// calder_right as a child process: the exit status and the exact lines of each start-up error (also a UDP port
// another socket or another server holds), the receive-buffer limit in a file of the test's own, SIGTERM while
// the library waits for the LiDAR, and both with an output that nobody reads.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calder_process.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/scratch_dir.h"
#include "test_support/text_lines.h"
#include "test_support/wait_until.h"

namespace korva_server_test {
namespace {

const std::string kFileMissingLines =
    "json config file cannot be found\n"
    "there are 2 ways to provide json config file: 1- put it in CM_CONFIG_FILE_PATH directory. its name should be "
    "config.json. 2- provide complete path of it as argument. its name can be anything you want.\n";

struct Case {
  const char* name;
  std::vector<std::string> arguments;  // after the program
  test_support::Environment environment;
  std::string errors;  // the whole of standard error
  std::string output;  // a line of standard output
};

TEST(CalderProgram, StartUpErrorsGiveTheirLinesAndStatusOne) {
  test_support::ScratchDir scratch("calder_program");
  const std::string empty_dir = scratch.path();
  const std::string bad = scratch.Write("bad.json", R"({"correction_file_path": "c", "device_ip_address": "127.0.0.1",
      "host_ip_address": "127.0.0.1", "multicast_ip_address": "239.1.1.300", "ktc_port": 65536})");
  const std::string deployment = scratch.Write(
      "elsewhere.json",
      R"({ "ports": { "calder_right/calder_right/CalderRightPPort": {"service": "KorvaLeftLiDARService"} } })");
  const std::string good = scratch.Write("good.json", CalderConfig("127.0.0.1", 9347, "c.dat"));
  const std::vector<Case> cases = {
      {"no argument, no variable", {}, {{"CM_CONFIG_FILE_PATH", std::nullopt}},
       "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found\n",
       "No argument provided for json config file."},
      {"no argument, empty variable", {}, {{"CM_CONFIG_FILE_PATH", ""}},
       "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found\n",
       "No argument provided for json config file."},
      {"no config.json in the variable's directory", {}, {{"CM_CONFIG_FILE_PATH", empty_dir}}, kFileMissingLines,
       "json config path: " + empty_dir + "/config.json"},
      {"a missing file as argument", {scratch.File("none.json")}, {}, kFileMissingLines,
       "argument provided for json config file."},
      {"configuration errors", {bad}, {},
       " - Couldn't find: udp_port\n"
       " - multicast_ip_address: Failed to parse IP address\n"
       " - ktc_port: Failed to parse Ktc port\n",
       "json config path: " + bad},
      {"the port deployed for another service", {good}, {{"ARA_COM_DEPLOYMENT", deployment}},
       "The service port calder_right/calder_right/CalderRightPPort cannot be created: port "
       "\"calder_right/calder_right/CalderRightPPort\" is deployed for service KorvaLeftLiDARService, not "
       "KorvaRightLiDARService\n",
       "json config path: " + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {CALDER_RIGHT};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    test_support::Environment environment = c.environment;
    environment["KORVA_RMEM_MAX_PATH"] = scratch.Write("rmem_max", "4194304\n");
    test_support::ChildProcess program(argv, environment, test_support::ErrorStream::kSeparate, scratch.path());
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_EQ(program.Errors(), c.errors);
    EXPECT_NE(program.Output().find(c.output + "\n"), std::string::npos) << program.Output();
  }
}

TEST(CalderProgram, RaisesASmallerReceiveBufferLimitAndStopsOnSigtermWhileWaitingForTheLidar) {
  struct Limit {
    const char* before;
    const char* after;
  };
  for (const Limit& limit : {Limit{"4194304", "562144000"}, Limit{"900000000", "900000000"}}) {
    SCOPED_TRACE(limit.before);
    test_support::ScratchDir scratch("calder_program");
    // No LiDAR sends: the library waits for a first packet until the signal.
    CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", 9347, "c.dat"), limit.before);
    ASSERT_NE(calder.BoundUdpPort(), 0) << calder.child().Output();
    std::ifstream file(calder.rmem_path());
    std::string value;
    file >> value;
    EXPECT_EQ(value, limit.after);
    EXPECT_EQ(calder.child().Terminate(), 0) << calder.child().Output();
    const std::string output = calder.child().Output();
    EXPECT_NE(output.find("SIGTERM received, stopping @ calder_right/calder_right/CalderRightPPort\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("offering"), std::string::npos);  // nothing was offered before a first packet
    // The last line, also for a stop before the first packet; nothing came, so nothing was lost.
    const std::string last =
        "\nPublished 0 point-cloud samples (0 datagrams) @ calder_right/calder_right/CalderRightPPort\n";
    EXPECT_EQ(output.rfind(last), output.size() - last.size()) << output;
  }
}

// A UDP socket of the test's own holding a port of the kernel's choice, with `option` (0: none) set to 1.
class Holder {
 public:
  explicit Holder(int option) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || (option != 0 && ::setsockopt(fd_, SOL_SOCKET, option, &on, sizeof(on)) != 0) ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;  // 0: not bound
};

// The lines of a server that could not bind `port`: one names the port, one says the library did not start.
void ExpectPortHeldLines(const std::string& output, std::uint16_t port, const std::string& port_name) {
  const std::string shown = output.substr(0, 4096);  // a flood of lines is shown by its start
  EXPECT_EQ(test_support::LinesContaining(output, "UDP port " + std::to_string(port)), 1u) << shown;
  EXPECT_EQ(test_support::LinesContaining(output, "cannot be opened: bind failed"), 1u) << shown;
  EXPECT_EQ(test_support::LinesContaining(output, "The Korva library did not start (Init failed) @ " + port_name), 1u)
      << shown;
  EXPECT_LE(test_support::LineCount(output), 12u) << shown;
}

TEST(CalderProgram, AUdpPortHeldByAnotherSocketIsAStartUpErrorInOneLine) {
  // Also a holder that lets other sockets share the port: ours would then share it unseen.
  for (const int option : {0, SO_REUSEADDR}) {
    SCOPED_TRACE(option == 0 ? "plain holder" : "SO_REUSEADDR holder");
    test_support::ScratchDir scratch("calder_program");
    Holder held(option);
    ASSERT_NE(held.port(), 0);
    CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", 9347, "c.dat", "", held.port()));
    EXPECT_EQ(calder.child().Wait(), 1);
    ExpectPortHeldLines(calder.child().Output(), held.port(), "calder_right/calder_right/CalderRightPPort");
  }
}

TEST(CalderProgram, ASecondServerOnTheSamePortStopsAtStartAndTheFirstKeepsIt) {
  test_support::ScratchDir right_dir("calder_program");
  test_support::ScratchDir left_dir("calder_program");
  CalderProcess right(CALDER_RIGHT, right_dir, CalderConfig("127.0.0.1", 9347, "c.dat"));
  const std::uint16_t port = right.BoundUdpPort();
  ASSERT_NE(port, 0) << right.child().Output();
  CalderProcess left(CALDER_LEFT, left_dir, CalderConfig("127.0.0.1", 9347, "c.dat", "", port));
  EXPECT_EQ(left.child().Wait(), 1);
  ExpectPortHeldLines(left.child().Output(), port, "calder_left/calder_left/CalderLeftPPort");
  // The first still holds its port: a datagram sent there reaches it (and is refused: no layout).
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const char datagram[40] = {};
  EXPECT_EQ(::sendto(sender, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(sizeof(datagram)));
  ::close(sender);
  EXPECT_TRUE(right.WaitForLine("Packet with invaild delimiter")) << right.child().Output();
  EXPECT_EQ(right.child().Terminate(), 0);
  EXPECT_NE(right.child().Output().find("Not delivered: 1 datagram of no known layout @ "
                                        "calder_right/calder_right/CalderRightPPort\n"),
            std::string::npos)
      << right.child().Output();
}

// The inodes of the sockets process `pid` has open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return inodes;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  ::closedir(fds);
  return inodes;
}

// Whether one of those sockets is a UDP socket bound to `port` (/proc/net/udp and udp6: the local address's port
// in hexadecimal, the inode in the tenth column).
bool ProcessHoldsUdpPort(pid_t pid, std::uint16_t port) {
  const std::set<std::string> inodes = SocketInodes(pid);
  char local_port[8];
  std::snprintf(local_port, sizeof(local_port), ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> columns;
      for (std::string field; fields >> field;) columns.push_back(field);
      if (columns.size() < 10) continue;
      const std::string& local = columns[1];
      if (local.size() > 5 && local.compare(local.size() - 5, 5, local_port) == 0 && inodes.count(columns[9]) != 0) {
        return true;
      }
    }
  }
  return false;
}

// calder_right with standard output and standard error on a pipe that is full from the start and never read.
class HeldOutputCalder {
 public:
  HeldOutputCalder(const test_support::ScratchDir& scratch, const std::string& config) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // a small pipe, filled at once
    const int flags = ::fcntl(fds[1], F_GETFL);
    (void)::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(512, 'x');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    (void)::fcntl(fds[1], F_SETFL, flags);  // the server's writes would wait
    pid_ = test_support::Spawn({CALDER_RIGHT, scratch.Write("config.json", config)},
                               {{"KORVA_RMEM_MAX_PATH", scratch.Write("rmem_max", "4194304\n")}},
                               {{fds[1], STDOUT_FILENO}, {fds[1], STDERR_FILENO}}, scratch.path());
    ::close(fds[1]);
  }
  ~HeldOutputCalder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) ::close(read_);
  }
  HeldOutputCalder(const HeldOutputCalder&) = delete;
  HeldOutputCalder& operator=(const HeldOutputCalder&) = delete;

  bool Started() const { return pid_ > 0 && read_ >= 0; }
  // The exit status once the server ended by itself (128 + signal for a signal), -1 when it did not within the
  // bound.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = test_support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Terminate() { return ::kill(pid_, SIGTERM) == 0 ? Wait() : -1; }
  // Whether the server holds a UDP socket bound to `port`, read from /proc without touching the port: a probe
  // that binds it would make the server's own bind fail whenever the two meet.
  bool HoldsUdpPort(std::uint16_t port) const { return pid_ > 0 && ProcessHoldsUdpPort(pid_, port); }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
};

// A log collector that stopped reading: the lines are lost (the queues drop them), not the server's start-up
// error nor its stop.
TEST(CalderProgram, AnOutputNobodyReadsHoldsUpNeitherAStartUpErrorNorAStop) {
  {
    SCOPED_TRACE("a UDP port held by another socket");
    test_support::ScratchDir scratch("calder_program");
    Holder held(0);
    ASSERT_NE(held.port(), 0);
    HeldOutputCalder calder(scratch, CalderConfig("127.0.0.1", 9347, "c.dat", "", held.port()));
    ASSERT_TRUE(calder.Started());
    EXPECT_EQ(calder.Wait(), 1);
  }
  {
    SCOPED_TRACE("SIGTERM while waiting for the LiDAR");
    test_support::ScratchDir scratch("calder_program");
    const std::uint16_t port = test_support::FreeUdpPort();
    ASSERT_NE(port, 0);
    HeldOutputCalder calder(scratch, CalderConfig("127.0.0.1", 9347, "c.dat", "", port));
    ASSERT_TRUE(calder.Started());
    // The library has bound the data port: it waits for the LiDAR.
    ASSERT_TRUE(test_support::WaitUntil([&] { return calder.HoldsUdpPort(port); }, std::chrono::seconds(60)));
    EXPECT_EQ(calder.Terminate(), 0);
  }
}

}  // namespace
}  // namespace korva_server_test
