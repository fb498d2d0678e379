// The system's limit on socket receive buffers (net.core.rmem_max), raised at start so that the library's
// 262144000-byte request is granted. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korva_server {

constexpr std::uint64_t kReceiveBufferLimit = 562144000;
constexpr const char* kReceiveBufferLimitPath = "/proc/sys/net/core/rmem_max";
// Names another file in place of kReceiveBufferLimitPath (tests and demos point it at a file of their own).
constexpr const char* kReceiveBufferLimitPathVariable = "KORVA_RMEM_MAX_PATH";

enum class LimitResult {
  kRaised,        // the limit was smaller and now is kReceiveBufferLimit
  kLeft,          // the limit was kReceiveBufferLimit or more: left as it was
  kReadFailed,    // the current value could not be read: nothing written
  kWriteFailed,   // the write was refused (no privilege): the limit stays
};

// The value of KORVA_RMEM_MAX_PATH when set and not empty, else kReceiveBufferLimitPath.
std::string ReceiveBufferLimitPath();

// Reads the limit at `path` and writes kReceiveBufferLimit there only when it is smaller (no shell, no file is
// created). A read or write failure prints one line on standard error; a raise prints one on standard output.
LimitResult RaiseReceiveBufferLimit(const std::string& path);

}  // namespace korva_server
