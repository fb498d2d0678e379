// `korva_lidar_sim ktc-server` as a child process on an ephemeral loopback port, for tests and benchmarks. Every
// wait is for one of its lines, bounded by a limit that only guards against a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace korva_ktc_testing {

// How long the emulator may take to start listening: a sanitizer build starting on a loaded 2-core machine can
// take far longer than it does here.
inline constexpr std::chrono::seconds kStartGuard{60};

class KtcEmulator {
 public:
  // Runs `program ktc-server args...` and waits for its "listening on 127.0.0.1:PORT" line.
  KtcEmulator(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit = kStartGuard)
      : child_(Command(program, args), {}, test_support::ErrorStream::kWithOutput) {
    std::string line;
    if (!WaitForLine("listening on", &line, limit)) return;
    std::smatch match;
    if (std::regex_search(line, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
      port_ = static_cast<std::uint16_t>(std::stoul(match[1].str()));
    }
  }

  // 0 when the emulator did not start listening.
  std::uint16_t port() const { return port_; }

  // Reads lines until one contains `text` (kept in `*line`); false at the end of the output or after `limit`.
  bool WaitForLine(const std::string& text, std::string* line = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return child_.WaitForLine(text, line, limit);
  }

  // A line on the emulator's standard input (its --gate waits for one per connection).
  bool WriteLine(const std::string& line) { return child_.WriteLine(line); }

  // Stops the emulator (SIGTERM) and returns all it printed.
  std::string Stop() {
    child_.Terminate();
    return child_.Output();
  }

  std::string Output() { return child_.Output(); }

 private:
  static std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program, "ktc-server"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  test_support::ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace korva_ktc_testing
