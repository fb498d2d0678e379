// Included by a test program whose middleware use may start before any fixture runs (static objects, servers
// started in a test body): isolates it (isolation.h) while the program starts.
#pragma once

#include "isolation.h"

namespace ara_com_test {

[[maybe_unused]] inline const bool kIsolatedAtStart = [] {
  IsolateMiddleware();
  return true;
}();

}  // namespace ara_com_test
