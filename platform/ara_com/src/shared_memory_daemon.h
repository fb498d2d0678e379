// The watch over this machine's shared-memory daemon (iox-roudi) while the process uses shared memory.
//
// Samples over shared memory pass through the daemon's memory and registry: once it is gone (killed, crashed, or
// stopping), the process can exchange no sample with the programs on this machine, also not with those started
// against a new daemon, and nothing of iceoryx says so but a log line every keep-alive. The watch therefore ends
// the process: one line naming the daemon and what happened, then exit status 1, so that a supervisor restarts the
// program against the new daemon. A SIGTERM that the daemon sends (it stops its clients when it stops) is that
// loss, not the user's stop: it never reaches the program's own SIGTERM handling.
#pragma once

#include <sys/types.h>

#include <string>

#include "ara/log/logger.h"

namespace ara::com::internal::dds {

// The daemon's lock file: iox-roudi holds it (flock) while it runs.
inline constexpr const char* kDaemonLockFile = "/tmp/iox-unique-roudi.lock";

// A file as the kernel's lock list names it: "<major>:<minor>:<inode>" of its file system's device (hex) and inode.
std::string LockedFileId(dev_t device, ino_t inode);

// The pid that holds the daemon's lock, read from the kernel's lock list (the `locks` text of /proc/locks, the
// lock file's LockedFileId); 0 when no process holds it. The list is the machine's: another daemon's lock file in
// another mount namespace (its own /tmp) may have the same inode on another device.
pid_t LockHolder(const std::string& locks, const std::string& file_id);

// Starts the watch over the daemon that holds kDaemonLockFile now (its line goes to `log`); false when none does
// (then nothing is watched). Later calls return what the first one did; the watch runs until the process ends.
bool WatchSharedMemoryDaemon(ara::log::Logger& log);

}  // namespace ara::com::internal::dds
