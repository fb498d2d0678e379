// Test hooks of the visualization channel's regular-file sink. Set them before the first frame.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <functional>

namespace plat::visual::testing {

// Called instead of writev for every write of the regular-file sink, on its writer thread: it may write less,
// fail with an errno of its choice (-1 and errno set) or block. An empty function restores writev.
using FileWrite = std::function<ssize_t(int fd, const iovec* parts, int count)>;
void SetFileWrite(FileWrite write);

// How long a sink that failed waits before it is tried again (kRetryInterval by default).
void SetRetryInterval(std::chrono::milliseconds interval);

}  // namespace plat::visual::testing
