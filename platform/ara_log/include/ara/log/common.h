// Levels and output modes of the platform logger.
#pragma once

#include <cstdint>

namespace ara::log {

enum class LogLevel : std::uint8_t { kOff = 0, kFatal, kError, kWarn, kInfo, kDebug, kVerbose };

// Output modes; combine with '|'. Remote has no collector here and falls back to the console.
enum class LogMode : std::uint8_t { kRemote = 0x01, kFile = 0x02, kConsole = 0x04 };

constexpr LogMode operator|(LogMode a, LogMode b) noexcept {
  return static_cast<LogMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr bool HasMode(LogMode set, LogMode mode) noexcept {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(mode)) != 0;
}

// "fatal", "error", ... as they appear in a line.
const char* ToString(LogLevel level) noexcept;

}  // namespace ara::log
