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

// The pid that holds the daemon's lock, read from the kernel's lock list (the `locks` text of /proc/locks, the
// lock file's device and inode: the list holds the locks of every file system, whose inode numbers repeat); 0 when
// no process holds it.
pid_t LockHolder(const std::string& locks, dev_t device, unsigned long inode);

// Starts the watch over the daemon that holds kDaemonLockFile now (its line goes to `log`); false when none does
// (then nothing is watched). Later calls return what the first one did; the watch runs until the process ends.
bool WatchSharedMemoryDaemon(ara::log::Logger& log);

}  // namespace ara::com::internal::dds
