// The watch over this machine's shared-memory daemon (iox-roudi) while the process uses shared memory.
//
// Samples over shared memory pass through the daemon's memory and registry: once it is gone (killed, crashed, or
// stopping), the process can exchange no sample with the programs on this machine, also not with those started
// against a new daemon, and nothing of iceoryx says so but a log line every keep-alive. The watch therefore ends
// the process: one line naming the daemon and what happened, then exit status 1, so that a supervisor restarts the
// program against the new daemon. A SIGTERM that the daemon sends (it stops its clients when it stops) is that
// loss, not the user's stop: it never reaches the program's own SIGTERM handling.
//
// The daemon also removes a program that gave no sign of life for kDaemonLimitMs (stopped, under a debugger, in a
// frozen cgroup, starved on a loaded machine), unless it runs with its monitor off (-m off): such a program then
// gets no sample more, and iceoryx aborts at its next send. The watch sees its own stall; after one the daemon
// might have acted on, it asks the daemon a question it answers only for a program it has not removed, and ends the
// process with a line and exit status 1 when the answer does not come, or when iceoryx aborts meanwhile.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "ara/log/logger.h"

namespace ara::com::internal::dds {

// The daemon's lock file: iox-roudi holds it (flock) while it runs.
inline constexpr const char* kDaemonLockFile = "/tmp/iox-unique-roudi.lock";
// The daemon's management memory, which every program on shared memory maps (a name in /dev/shm).
inline constexpr const char* kDaemonManagementMemory = "/iceoryx_mgmt";
// iceoryx 2.0's fixed times: a program's keep-alive period, and how long the daemon waits for one before it
// removes the program.
inline constexpr int kKeepAliveMs = 300;
inline constexpr int kDaemonLimitMs = 1500;

// The pid that holds the daemon's lock, read from the kernel's lock list (the `locks` text of /proc/locks, the
// lock file's device and inode: the list holds the locks of every file system, whose inode numbers repeat); 0 when
// no process holds it, or when its holder is in another pid namespace (the list shows only this namespace's).
pid_t LockHolder(const std::string& locks, dev_t device, unsigned long inode);

// Whether a process holds the lock of the open file `fd`, asked of the lock itself (a shared lock that the
// holder's exclusive one refuses), wherever the holder is; a lock that could be taken is given back at once.
enum class LockState { kHeld, kFree, kUnknown };
LockState ProbeLock(int fd);

// Whether a Cyclone DDS configuration (the text of CYCLONEDDS_URI: file:// names and XML, comma-separated, the
// later ones overriding the earlier) turns shared memory on.
bool EnablesSharedMemory(const std::string& configuration);

// Why a process started with `configuration` could not use shared memory although a daemon runs: the daemon's
// management memory cannot be mapped (this process sees another /dev/shm than the daemon, or may not open it);
// empty when it can, or when the configuration does not use shared memory or no daemon holds its lock here
// (then the participant's own time limit says so).
std::string SharedMemoryNotMappable(const std::string& configuration);

// Starts the watch over the daemon that holds kDaemonLockFile now (its line goes to `log`); false when none does
// (then nothing is watched). `ask` asks the daemon something it answers only for a program it has not removed;
// it returns once answered (whatever the answer) and may never return otherwise. Later calls return what the first
// one did; the watch runs until the process ends.
bool WatchSharedMemoryDaemon(ara::log::Logger& log, std::function<void()> ask);

}  // namespace ara::com::internal::dds
