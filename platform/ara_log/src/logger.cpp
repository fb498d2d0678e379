/*
 * Collects the text of one log message and passes it to detail::Emit when the stream object ends.
 * Logger::Stream decides once, at the start, whether the level is wanted: if not, the stream gets
 * a null logger, and its appending operators and Flush do nothing. A later change of level does
 * not affect a stream already begun.
 */
#include "ara/log/logger.h"

#include <cinttypes>
#include <cstdio>

#include "log_output.h"

namespace ara::log {

Logger::Logger(std::string_view context_id, std::string_view description, LogLevel level)
    : context_id_(context_id), description_(description), level_(level) {}

// Both limits must admit the level: a kWarn logger refuses kInfo whatever the application allows,
// and then ApplicationLevel's lock is not taken.
bool Logger::IsEnabled(LogLevel level) const noexcept {
  if (level == LogLevel::kOff) {
    return false;
  }
  return level <= Level() && level <= detail::ApplicationLevel();
}

LogStream Logger::Stream(LogLevel level, const char* file, const char* function, int line) const noexcept {
  return LogStream(IsEnabled(level) ? this : nullptr, level, file, function, line);
}

// A null file becomes an empty string, since std::string cannot be built from null; function_
// stays a plain pointer, so its text must outlive the stream.
LogStream::LogStream(const Logger* logger, LogLevel level, const char* file, const char* function, int line) noexcept
    : logger_(logger), level_(level), file_(file != nullptr ? file : ""), function_(function), line_(line) {}

LogStream::LogStream(LogStream&& other) noexcept
    : logger_(other.logger_),
      level_(other.level_),
      file_(std::move(other.file_)),
      function_(other.function_),
      line_(other.line_),
      message_(std::move(other.message_)) {
  // Otherwise the moved-from stream would emit a second record from its destructor.
  other.logger_ = nullptr;
}

LogStream::~LogStream() { Flush(); }

void LogStream::Flush() noexcept {
  if (logger_ == nullptr) {
    return;
  }
  detail::Emit(*logger_, level_, file_.c_str(), function_, line_, message_);
  message_.clear();
}

LogStream& LogStream::WithLocation(std::string_view file, int line) {
  if (logger_ != nullptr) {
    file_ = std::string(file);
    line_ = line;
  }
  return *this;
}

LogStream& LogStream::operator<<(std::string_view text) {
  if (logger_ != nullptr) {
    message_.append(text);
  }
  return *this;
}

LogStream& LogStream::operator<<(float value) { return *this << static_cast<double>(value); }

LogStream& LogStream::operator<<(double value) {
  if (logger_ != nullptr) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", value);
    message_ += buf;
  }
  return *this;
}

LogStream& LogStream::operator<<(const void* pointer) {
  if (logger_ != nullptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", pointer);
    message_ += buf;
  }
  return *this;
}

LogStream& LogStream::Signed(long long value) {
  if (logger_ != nullptr) {
    message_ += std::to_string(value);
  }
  return *this;
}

LogStream& LogStream::Unsigned(unsigned long long value) {
  if (logger_ != nullptr) {
    message_ += std::to_string(value);
  }
  return *this;
}

LogStream& LogStream::Hex(unsigned long long value, int digits) {
  if (logger_ != nullptr) {
    char buf[24];
    // digits is a minimum width, filled with zeros: 0xAB with 4 gives 0x00ab.
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, value);
    message_ += buf;
  }
  return *this;
}

}  // namespace ara::log
