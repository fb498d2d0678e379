// Path questions of a program: where its executable lies, absolute paths, its data directory.
// Stateless; callable from any thread. Failures are logged (context "VIZS") and give "".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace common {

// Directory of the running executable, without a trailing "/"; "" on failure.
std::string GetExecutablePath();

// Canonical absolute form of an existing path; "" on failure.
std::string RelativePathToAbsolutePath(const std::string& path);

// GetExecutablePath() + "/../data/" + name (not made canonical).
std::string GetDataFilePath(const std::string& name);

// Steady clock now: whole seconds and the nanoseconds within that second, both cut to 32 bits.
std::pair<std::uint32_t, std::uint32_t> GetSteadyTimestamp();

}  // namespace common
