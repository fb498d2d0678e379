// Lines of collected program output, for tests that count what a program said.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// The number of lines of `text` that contain `part` (a last line without a newline counts too).
inline std::size_t LinesContaining(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// The number of lines of `text`.
inline std::size_t LineCount(const std::string& text) { return LinesContaining(text, ""); }

}  // namespace test_support
