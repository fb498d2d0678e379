/*
 * Checks a port path in one pass over its characters; the constructor applies the same check and
 * throws when it fails.
 */
#include "ara/core/instance_specifier.h"

#include <cctype>
#include <stdexcept>

namespace ara::core {

bool InstanceSpecifier::IsValid(StringView path) noexcept {
  if (path.empty() || path.front() == '/' || path.back() == '/') {
    return false;
  }
  char previous = '\0';
  for (char c : path) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '/';
    // Looking at the previous character finds empty elements: in "a//b" the second '/' is refused.
    if (!allowed || (c == '/' && previous == '/')) {
      return false;
    }
    previous = c;
  }
  return true;
}

InstanceSpecifier::InstanceSpecifier(StringView path) : path_(path) {
  if (!IsValid(path)) {
    throw std::invalid_argument("malformed instance specifier: \"" + path_ + "\"");
  }
}

}  // namespace ara::core
