// The command line of a benchmark program with a main of its own: --help and -h print its usage on standard output
// and exit 0 before anything starts; an argument it does not take is named, with the usage, on standard error
// (exit status 2).
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test_support {

// True when an argument is --help or -h.
inline bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// The whole of `text` as a finite number above 0 (a whole one when `whole`); false for anything else.
inline bool PositiveNumber(const char* text, double* value, bool whole = false) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed <= 0) return false;
  if (whole && parsed != std::floor(parsed)) return false;
  *value = parsed;
  return true;
}

// The line for a bad argument, then the usage, on standard error; returns the exit status 2.
inline int BadArgument(const char* program, const char* arg, const char* why, const char* usage) {
  std::fprintf(stderr, "%s: %s: %s\n%s", program, arg, why, usage);
  return 2;
}

}  // namespace test_support
