// The Zelvar library's logger in a fuzz target: every line is formatted (the formatting reads the input's texts
// too) and then dropped, unless FUZZ_VERBOSE is set in the environment.
#pragma once

#include <cstdlib>

#include "zelv_utils/log.h"

namespace fuzz_support {

inline void QuietZelvLog() {
  zelvar::set_log_level(9);
  if (std::getenv("FUZZ_VERBOSE") != nullptr) return;
  zelvar::set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
}

}  // namespace fuzz_support
