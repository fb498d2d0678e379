// Test hooks of the visualization channel's file sink. Set them before the first frame.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <functional>

namespace plat::visual::testing {

// Called instead of writev for every write to a regular file, on the writer thread: it may write less, fail with
// an errno of its choice (-1 and errno set) or block. An empty function restores writev.
using FileWrite = std::function<ssize_t(int fd, const iovec* parts, int count)>;
void SetFileWrite(FileWrite write);

// Called instead of fdatasync for every sync of a regular file, on the writer thread: 0, or -1 with errno set. An
// empty function restores fdatasync.
using FileSync = std::function<int(int fd)>;
void SetFileSync(FileSync sync);

// How long a sink that failed waits before it is tried again (kRetryInterval by default).
void SetRetryInterval(std::chrono::milliseconds interval);

// The longest a written frame waits for its sync (kSyncInterval by default; 0: a sync after every record).
void SetSyncInterval(std::chrono::milliseconds interval);

// How long Close waits for the write in flight and the last sync (kStopFinishBound by default).
void SetStopFinishBound(std::chrono::milliseconds bound);

// Called by Close, on its thread, once the queue is done with and it begins to wait for the write in flight and
// the last sync.
void SetStopObserver(std::function<void()> observer);

}  // namespace plat::visual::testing
