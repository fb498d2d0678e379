// Where the gateway writes its console messages ("start listening...", "May have packet Loss! ", the torque line,
// ...). The program writes to standard output through its line queue (console_lines/line_queue.h): a message never
// waits for the reader, and one that the full queue cannot take is dropped and counted there. Tests capture the
// lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace can {

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` as one piece (callers pass whole lines). Called from several threads at once.
  virtual void Print(std::string_view text) = 0;
};

// Standard output, through its line queue.
Console& StandardOutput();

// perror(what), through standard error's line queue: "<what>: <the text of errno>\n". Keeps errno.
void QueueError(const char* what);

// Console lines the process dropped so far (standard output and standard error together).
[[nodiscard]] std::uint64_t DroppedConsoleLines();

}  // namespace can
