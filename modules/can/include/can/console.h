// Where the gateway writes its console messages ("start listening...", "May have packet Loss! ", the torque line,
// ...). The program writes to standard output; tests capture the lines.
#pragma once

#include <string_view>

namespace can {

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` as one piece (callers pass whole lines). Called from several threads at once.
  virtual void Print(std::string_view text) = 0;
};

// Standard output, flushed after every message.
Console& StandardOutput();

}  // namespace can
