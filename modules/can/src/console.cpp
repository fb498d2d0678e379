/*
 * Passes console text to the output and error line queues, ignoring the result of each write, and
 * sums the lines both dropped.
 */
#include "can/console.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "console_lines/line_queue.h"

namespace can {
namespace {

class StandardOutputConsole final : public Console {
 public:
  void Print(std::string_view text) override { static_cast<void>(console::Out().Write(text)); }
};

}  // namespace

Console& StandardOutput() {
  static StandardOutputConsole console;
  return console;
}

void QueueError(const char* what) {
  // Saved first because the calls below may change errno, then restored for the caller.
  const int saved = errno;
  static_cast<void>(console::Printf(console::Err(), "%s: %s\n", what, std::strerror(saved)));
  errno = saved;
}

std::uint64_t DroppedConsoleLines() { return console::Out().Dropped() + console::Err().Dropped(); }

}  // namespace can
