/*
 * Finds paths from the location of the running executable rather than the working directory, so
 * the data directory is the same wherever the program is started. GetDataFilePath builds on
 * GetExecutablePath; the steady timestamp is independent of both.
 */
#include "system_utils/system_utils.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "ara/log/logging.h"

namespace common {
namespace {

constexpr std::size_t kPathBufferSize = 4096;

ara::log::Logger& Log() { return ara::log::CreateLogger("VIZS", "SystemHelper", ara::log::LogLevel::kVerbose); }

}  // namespace

std::string GetExecutablePath() {
  // readlink adds no terminator and cuts a longer path without an error.
  std::array<char, kPathBufferSize> buffer{};
  // At most size - 1 bytes, so the zero-filled buffer stays terminated.
  if (readlink("/proc/self/exe", buffer.data(), buffer.size() - 1) == -1) {
    Log().LogError() << "Failed to obtain the program execution path.";
    return "";
  }
  const std::string path(buffer.data());
  const auto slash = path.rfind('/');
  // "/opt/app/bin/tool" gives "/opt/app/bin"; an executable directly under "/" gives "".
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string RelativePathToAbsolutePath(const std::string& path) {
  std::array<char, kPathBufferSize> buffer{};
  static_assert(kPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
  if (realpath(path.c_str(), buffer.data()) == nullptr) {
    Log().LogError() << "Failed to obtain the absolute path.";
    return "";
  }
  return std::string(buffer.data());
}

std::string GetDataFilePath(const std::string& name) { return GetExecutablePath() + "/../data/" + name; }

// 5250000000 ns gives {5, 250000000}. The second part stays below 10^9 and so fits 32 bits; the
// seconds would wrap only after 2^32 of them, about 136 years.
std::pair<std::uint32_t, std::uint32_t> GetSteadyTimestamp() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return {static_cast<std::uint32_t>(ns / 1000000000), static_cast<std::uint32_t>(ns % 1000000000)};
}

}  // namespace common
