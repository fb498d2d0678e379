// A value or an error code, as the platform APIs return them.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace ara::core {

// Carries either a value or an error code out of a call, so that failure travels in the return
// value. Result<T> keeps both alternatives in one variant and tells them apart by index, while
// Result<void> has no value to store and uses a flag. Callers test HasValue() before Value() or
// Error(); asserts check that order in debug builds.
class ErrorCode final {
 public:
  ErrorCode(int value, std::string message) : value_(value), message_(std::move(message)) {}
  int Value() const noexcept { return value_; }
  const std::string& Message() const noexcept { return message_; }
  // Equality looks at the number alone: code 1 with message "a" equals code 1 with message "b".
  bool operator==(const ErrorCode& other) const noexcept { return value_ == other.value_; }

 private:
  int value_;
  std::string message_;
};

template <typename T>
class Result final {
 public:
  Result(T value) : data_(std::move(value)) {}            // NOLINT: implicit like the platform's
  Result(ErrorCode error) : data_(std::move(error)) {}    // NOLINT
  bool HasValue() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return HasValue(); }
  const T& Value() const& {
    assert(HasValue());
    // With asserts compiled out, std::get still throws std::bad_variant_access on an error result.
    return std::get<0>(data_);
  }
  T&& Value() && {
    assert(HasValue());
    return std::get<0>(std::move(data_));
  }
  const ErrorCode& Error() const& {
    assert(!HasValue());
    return std::get<1>(data_);
  }

 private:
  std::variant<T, ErrorCode> data_;
};

template <>
class Result<void> final {
 public:
  Result() = default;
  Result(ErrorCode error) : error_(std::move(error)), has_error_(true) {}  // NOLINT
  static Result FromValue() { return Result(); }
  bool HasValue() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return HasValue(); }
  const ErrorCode& Error() const& {
    assert(has_error_);
    return error_;
  }

 private:
  ErrorCode error_{0, ""};
  bool has_error_ = false;
};

}  // namespace ara::core
