// calder_right or calder_left as a child process, on the test's own DDS domain, in a directory of the test's own: its working directory (the
// library's log file goes there) and its receive-buffer limit file (never the system's).
#pragma once

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "isolated_at_start.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"

namespace korva_server_test {

// A complete configuration on loopback; `extra` is added to the object as it stands (", \"key\": value").
// `udp_port` 0: the server binds a port of the kernel's choice and says which.
inline std::string CalderConfig(const std::string& device, std::uint16_t ktc_port, const std::string& correction,
                                const std::string& extra = "", std::uint16_t udp_port = 0) {
  return "{\"correction_file_path\": \"" + correction + "\", \"device_ip_address\": \"" + device +
         "\", \"host_ip_address\": \"127.0.0.1\", \"multicast_ip_address\": \"\", \"ktc_port\": " +
         std::to_string(ktc_port) + ", \"udp_port\": " + std::to_string(udp_port) + extra + "}";
}

// How long a line of the server may take: a bound against a hang, not the event waited for. A sanitizer build
// starting (process, middleware, library) on a loaded 2-core machine can take far longer than it does here.
inline constexpr std::chrono::seconds kLineGuard{60};

class CalderProcess {
 public:
  // Runs `program config.json` in `scratch` with the limit file at `rmem_max_value`.
  CalderProcess(const std::string& program, const test_support::ScratchDir& scratch, const std::string& config,
                const std::string& rmem_max_value = "4194304")
      : rmem_path_(scratch.Write("rmem_max", rmem_max_value + "\n")),
        child_({program, scratch.Write("config.json", config)}, {{"KORVA_RMEM_MAX_PATH", rmem_path_}},
               test_support::ErrorStream::kWithOutput, scratch.path()) {}

  bool WaitForLine(const std::string& text, std::string* line = nullptr,
                   std::chrono::milliseconds limit = kLineGuard) {
    return child_.WaitForLine(text, line, limit);
  }

  // The UDP port the server bound for udp_port 0 (its line), 0 when it did not say.
  std::uint16_t BoundUdpPort() {
    std::string line;
    if (!WaitForLine("bound UDP port", &line)) return 0;
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("bound UDP port ([0-9]+)"))) return 0;
    return static_cast<std::uint16_t>(std::stoul(match[1].str()));
  }

  test_support::ChildProcess& child() { return child_; }
  const std::string& rmem_path() const { return rmem_path_; }

 private:
  std::string rmem_path_;
  test_support::ChildProcess child_;
};

}  // namespace korva_server_test
