/*
 * Raises a number kept in a file, by default the system's receive buffer limit, to
 * kReceiveBufferLimit. The path comes from an environment variable or, when that is empty, from a
 * built-in default. The current number is read first, and the file is written only when that
 * number is smaller, so a higher limit set by someone else stays. A failed read or write is
 * printed and returned as a result, not thrown, which lets the caller go on with the old limit.
 */
#include "korva_server/receive_buffer_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config_check/config_check.h"

namespace korva_server {

std::string ReceiveBufferLimitPath() {
  const std::string path = common::GetEnv(kReceiveBufferLimitPathVariable);
  return path.empty() ? kReceiveBufferLimitPath : path;
}

LimitResult RaiseReceiveBufferLimit(const std::string& path) {
  std::uint64_t current = 0;
  {
    // The inner scope closes the reader before the same file is opened for writing.
    std::ifstream file(path);
    if (!(file >> current)) {
      std::fprintf(stderr, "rmem_max: cannot read %s; the receive buffer limit is left as it is\n", path.c_str());
      return LimitResult::kReadFailed;
    }
  }
  if (current >= kReceiveBufferLimit) return LimitResult::kLeft;
  // Not truncated before the write: a refused write leaves the value as it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string text = std::to_string(kReceiveBufferLimit) + "\n";
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, because ftruncate and close may change errno before the message uses it.
  const int error = errno;
  if (written && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    // Tolerated: a longer old text is cut off where that is possible; /proc files need no truncation.
  }
  if (fd >= 0) ::close(fd);
  if (!written) {
    std::fprintf(stderr, "rmem_max: cannot raise %s from %llu to %llu: %s; the limit stays\n", path.c_str(),
                 static_cast<unsigned long long>(current), static_cast<unsigned long long>(kReceiveBufferLimit),
                 std::strerror(error));
    return LimitResult::kWriteFailed;
  }
  std::printf("rmem_max: raised %s from %llu to %llu\n", path.c_str(), static_cast<unsigned long long>(current),
              static_cast<unsigned long long>(kReceiveBufferLimit));
  return LimitResult::kRaised;
}

}  // namespace korva_server
