#include "can/console.h"

#include <cstdio>

namespace can {
namespace {

class StandardOutputConsole final : public Console {
 public:
  void Print(std::string_view text) override {
    // One locked stdio call per message, so lines of different threads do not interleave.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

Console& StandardOutput() {
  static StandardOutputConsole console;
  return console;
}

}  // namespace can
