// Test hook: forgets that the buffer HAL was initialised, so that a test can start again after resetting the
// HAL stand-in. Not for programs.
#pragma once

namespace mbuf_module_testing {

void ForgetHalInitialised();

}  // namespace mbuf_module_testing
