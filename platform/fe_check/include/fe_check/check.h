// Always-on check of a caller's bug, in every build type (assert vanishes with NDEBUG, this does not).
//
//   FE_CHECK(slot >= 0 && slot < size, "GetSample: slot outside the pool");
//
// A failed check writes one line to standard error,
//   "check failed: (<condition>) <message> at <file>:<line> in <function>"
// and ends the process with abort(). The condition is evaluated exactly once. For what the network, a device or
// a file can do, return an error instead.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fe_check {

[[noreturn]] inline void Failed(const char* condition, const char* message, const char* file, int line,
                                const char* function) noexcept {
  std::fprintf(stderr, "check failed: (%s) %s at %s:%d in %s\n", condition, message, file, line, function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fe_check

#define FE_CHECK(condition, message)                                           \
  do {                                                                         \
    if (__builtin_expect(!(condition), 0)) {                                   \
      ::fe_check::Failed(#condition, (message), __FILE__, __LINE__, __func__); \
    }                                                                          \
  } while (0)
