// Path of a port of a program ("program/program/PortName"), the key by which a program names
// its provided and required service ports.
#pragma once

#include <string>

#include "ara/core/string_view.h"

namespace ara::core {

class InstanceSpecifier final {
 public:
  // Throws std::invalid_argument when the path is malformed: empty, starting or ending with "/",
  // an empty element ("a//b"), or a character other than letters, digits, '_' and '/'.
  explicit InstanceSpecifier(StringView path);

  // Same check without throwing.
  static bool IsValid(StringView path) noexcept;

  StringView ToString() const noexcept { return path_; }

  bool operator==(const InstanceSpecifier& other) const noexcept { return path_ == other.path_; }
  bool operator!=(const InstanceSpecifier& other) const noexcept { return path_ != other.path_; }
  bool operator<(const InstanceSpecifier& other) const noexcept { return path_ < other.path_; }

 private:
  String path_;
};

}  // namespace ara::core
