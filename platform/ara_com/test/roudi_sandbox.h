// A private iceoryx world for one test case: a mount namespace with its own /tmp (RouDi's IPC sockets and locks)
// and /dev/shm (its memory segments), optionally with an iox-roudi running in it. Programs started through the
// sandbox see only that RouDi, so cases never share a RouDi, run beside any other RouDi of the machine (another
// test run's, or the machine's own), and leave nothing behind: the namespace's files go with its last process.
// What a case reads from the tree (the source and build trees, the working directory) is bound back in at its own
// path, so a checkout or build directory under /tmp or /dev/shm stays visible.
// Needs CAP_SYS_ADMIN (root) for the namespace; Available() says whether the sandbox could be made.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/child_process.h"

namespace ara_com_test {

using namespace std::chrono_literals;

class RouDiSandbox {
 public:
  // argv run in a new mount namespace with private /tmp and /dev/shm, the kept paths bound back in.
  static std::vector<std::string> InPrivateNamespace(const std::vector<std::string>& argv) {
    // The old /tmp and /dev/shm stay reachable through descriptors 3 and 4 until the kept paths are bound;
    // --no-canonicalize keeps mount from resolving /proc/self/fd/N to the path the fresh tmpfs now covers.
    static const char* const kScript =
        "exec 3</tmp 4</dev/shm && mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /dev/shm || exit 125\n"
        "while [ \"$1\" != -- ]; do\n"
        "  case \"$1\" in\n"
        "    /tmp/*) from=\"/proc/self/fd/3/${1#/tmp/}\" ;;\n"
        "    /dev/shm/*) from=\"/proc/self/fd/4/${1#/dev/shm/}\" ;;\n"
        "    *) shift; continue ;;\n"
        "  esac\n"
        "  mkdir -p \"$1\" && mount --no-canonicalize --bind \"$from\" \"$1\" || exit 125\n"
        "  shift\n"
        "done\n"
        "shift\n"
        "exec 3<&- 4<&-\n"
        "exec \"$@\"\n";
    std::vector<std::string> wrapped{UNSHARE_PROGRAM, "--mount", "--propagation", "private", "--",
                                     "/bin/sh",       "-c",      kScript,         "sandbox"};
    for (const std::string& path : KeptPaths()) wrapped.push_back(path);
    wrapped.push_back("--");
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

  // The paths a case may read that the private /tmp and /dev/shm would otherwise hide: the source and build
  // trees and the working directory.
  static std::vector<std::string> KeptPaths() {
    std::vector<std::string> paths{FE_SOURCE_DIR, FE_BINARY_DIR};
    std::error_code error;
    const auto working = std::filesystem::current_path(error);
    if (!error) paths.push_back(working.string());
    for (std::string& path : paths) {
      const auto canonical = std::filesystem::weakly_canonical(path, error);
      if (!error) path = canonical.string();
    }
    return paths;
  }

  // Starts iox-roudi with `config` (and `extra_arguments`) in its own namespace and waits, up to `ready_limit`, for
  // it to report that it takes clients: with large pools RouDi spends many seconds zeroing them first, and a
  // participant that registers before is refused.
  RouDiSandbox(const std::string& config, std::chrono::milliseconds ready_limit,
               const std::vector<std::string>& extra_arguments = {})
      : config_(config), extra_arguments_(extra_arguments) {
    std::vector<std::string> roudi{IOX_ROUDI, "-c", config, "-l", "info"};
    roudi.insert(roudi.end(), extra_arguments.begin(), extra_arguments.end());
    roudi_ = std::make_unique<test_support::ChildProcess>(InPrivateNamespace(roudi), test_support::Environment{},
                                                          test_support::ErrorStream::kWithOutput);
    ready_ = roudi_->Started() && roudi_->WaitForLine("RouDi is ready for clients", nullptr, ready_limit);
  }
  RouDiSandbox(const RouDiSandbox&) = delete;
  RouDiSandbox& operator=(const RouDiSandbox&) = delete;
  // A case that failed shows what its RouDi said.
  ~RouDiSandbox() {
    roudi_->Kill();
    if (::testing::Test::HasFailure()) std::cout << "iox-roudi of this case:\n" << roudi_->Output() << std::endl;
  }

  // Whether RouDi runs and takes clients; otherwise Log() says why.
  bool Ready() const { return ready_; }
  std::string Log() const { return roudi_->Output(); }
  // Reads RouDi's log until a line holds both texts; false at its end or after `limit`.
  bool WaitForLog(const std::string& text, const std::string& also, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !roudi_->WaitForLine(text, &line, left)) return false;
      if (line.find(also) != std::string::npos) return true;
    }
  }

  // Starts argv (absolute program path) in the RouDi's namespace.
  std::unique_ptr<test_support::ChildProcess> Start(
      const std::vector<std::string>& argv, const test_support::Environment& environment = {},
      test_support::ErrorStream errors = test_support::ErrorStream::kInherit) const {
    std::vector<std::string> entered{NSENTER_PROGRAM, "--target", std::to_string(roudi_->Pid()), "--mount", "--"};
    entered.insert(entered.end(), argv.begin(), argv.end());
    return std::make_unique<test_support::ChildProcess>(entered, environment, errors);
  }

  // Stops RouDi with SIGTERM. A RouDi that does not end within `limit`, or ends with another status than 0 (it
  // aborts at shutdown when a client died without deregistering and its monitor has not removed it yet), fails
  // the assertion with its log, and is killed.
  ::testing::AssertionResult Stop(std::chrono::milliseconds limit = 30s) {
    const int status = roudi_->Terminate(limit);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "iox-roudi did not stop cleanly (status " << status
                                         << ", -1: still running after " << limit.count() << " ms, killed):\n"
                                         << roudi_->Output();
  }

  // Kills RouDi (SIGKILL), or sends it SIGTERM without waiting for its end (a RouDi stopping its clients).
  void Kill() { roudi_->Kill(); }
  bool SendTerminate() { return ::kill(static_cast<pid_t>(roudi_->Pid()), SIGTERM) == 0; }

  // Starts a new RouDi, as the first one was, in the namespace of `inside` (a process of this sandbox that outlived
  // the first RouDi), and waits for it as the constructor does. The first one is killed if it still runs.
  bool Restart(const test_support::ChildProcess& inside, std::chrono::milliseconds ready_limit) {
    roudi_->Kill();
    std::vector<std::string> roudi{NSENTER_PROGRAM, "--target", std::to_string(inside.Pid()), "--mount", "--",
                                   IOX_ROUDI,       "-c",       config_,                        "-l",      "info"};
    roudi.insert(roudi.end(), extra_arguments_.begin(), extra_arguments_.end());
    roudi_ = std::make_unique<test_support::ChildProcess>(roudi, test_support::Environment{},
                                                          test_support::ErrorStream::kWithOutput);
    ready_ = roudi_->Started() && roudi_->WaitForLine("RouDi is ready for clients", nullptr, ready_limit);
    return ready_;
  }

  // Whether a sandbox can be made here (a mount namespace needs CAP_SYS_ADMIN).
  static bool Available() {
    test_support::ChildProcess probe(InPrivateNamespace({"/bin/true"}), {}, test_support::ErrorStream::kWithOutput);
    return probe.Wait(30s) == 0;
  }

  // The iox-roudi processes that share this process's /tmp and /dev/shm: the machine's own RouDi, or one left
  // behind by an earlier test. The sandboxes never use them.
  static std::vector<int> RouDisOutsideSandboxes() {
    std::vector<int> pids;
    const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      if (!comm || !std::getline(comm, name) || name != "iox-roudi") continue;
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "ns" / "mnt", error) == own) {
        pids.push_back(std::stoi(entry.path().filename().string()));
      }
    }
    return pids;
  }

 private:
  const std::string config_;
  const std::vector<std::string> extra_arguments_;
  std::unique_ptr<test_support::ChildProcess> roudi_;
  bool ready_ = false;
};

}  // namespace ara_com_test
