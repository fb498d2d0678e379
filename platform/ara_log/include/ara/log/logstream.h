// One log line under construction; it is written when the stream is destroyed (or flushed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "ara/log/common.h"

namespace ara::log {

class Logger;

// Hexadecimal rendering of an unsigned value ("0x" and two digits per byte).
struct LogHex8 { std::uint8_t value; };
struct LogHex16 { std::uint16_t value; };
struct LogHex32 { std::uint32_t value; };
struct LogHex64 { std::uint64_t value; };

constexpr LogHex8 HexFormat(std::uint8_t v) noexcept { return {v}; }
constexpr LogHex16 HexFormat(std::uint16_t v) noexcept { return {v}; }
constexpr LogHex32 HexFormat(std::uint32_t v) noexcept { return {v}; }
constexpr LogHex64 HexFormat(std::uint64_t v) noexcept { return {v}; }

class LogStream final {
 public:
  // A disabled stream (level above the logger's) formats nothing and writes nothing.
  LogStream(const Logger* logger, LogLevel level, const char* file, const char* function, int line) noexcept;
  LogStream(LogStream&& other) noexcept;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  LogStream& operator=(LogStream&&) = delete;
  ~LogStream();

  // Writes what was collected so far as one line and starts a new one.
  void Flush() noexcept;

  // Overrides the source location recorded at the call.
  LogStream& WithLocation(std::string_view file, int line);

  LogStream& operator<<(std::string_view text);
  LogStream& operator<<(const std::string& text) { return *this << std::string_view(text); }
  LogStream& operator<<(const char* text) { return *this << std::string_view(text != nullptr ? text : "(null)"); }
  LogStream& operator<<(char c) { return *this << std::string_view(&c, 1); }
  LogStream& operator<<(bool value) { return *this << std::string_view(value ? "true" : "false"); }
  LogStream& operator<<(float value);
  LogStream& operator<<(double value);
  LogStream& operator<<(const void* pointer);
  LogStream& operator<<(LogHex8 v) { return Hex(v.value, 2); }
  LogStream& operator<<(LogHex16 v) { return Hex(v.value, 4); }
  LogStream& operator<<(LogHex32 v) { return Hex(v.value, 8); }
  LogStream& operator<<(LogHex64 v) { return Hex(v.value, 16); }

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>, int> = 0>
  LogStream& operator<<(T value) {
    if constexpr (std::is_signed_v<T>) {
      return Signed(static_cast<long long>(value));
    } else {
      return Unsigned(static_cast<unsigned long long>(value));
    }
  }

  template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
  LogStream& operator<<(E value) {
    return *this << static_cast<std::underlying_type_t<E>>(value);
  }

  bool IsEnabled() const noexcept { return logger_ != nullptr; }

 private:
  LogStream& Signed(long long value);
  LogStream& Unsigned(unsigned long long value);
  LogStream& Hex(unsigned long long value, int digits);

  const Logger* logger_;  // null when the level is disabled
  LogLevel level_;
  std::string file_;
  const char* function_;
  int line_;
  std::string message_;
};

}  // namespace ara::log
