#include "shared_memory_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "console_lines/line_queue.h"

namespace ara::com::internal::dds {
namespace {

// How often the watch looks whether the daemon still runs (iceoryx's own keep-alive runs every 300 ms).
constexpr int kLookMs = 100;

// Read by the signal handler: lock-free atomics, this watch's handling of SIGTERM, written once before it is
// installed, and the handling SIGTERM had before, written before that and then only by the handler (SIGTERM is
// blocked while it runs).
std::atomic<pid_t> g_daemon{0};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_daemon_sent_sigterm{false};
struct sigaction g_watch {};
struct sigaction g_previous {};

extern "C" void OnTerminate(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t daemon = g_daemon.load();
  if (info != nullptr && info->si_code == SI_USER && daemon > 0 && info->si_pid == daemon) {
    g_daemon_sent_sigterm.store(true);
    const std::uint64_t one = 1;
    static_cast<void>(::write(g_wake_fd.load(), &one, sizeof one));
    errno = saved_errno;
    return;
  }
  // Anyone else's SIGTERM gets the handling the program had.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal_number, info, context);
  } else if (g_previous.sa_handler == SIG_DFL) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    static_cast<void>(::sigaction(SIGTERM, &action, nullptr));
    static_cast<void>(::raise(SIGTERM));  // blocked inside this handler: it ends the process once the handler returns
    errno = saved_errno;
    return;
  } else if (g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal_number);
  }
  // A program's stop handler may have changed SIGTERM's handling (it gives it back its default action, so that a
  // second SIGTERM ends the process): that is the handling of the next SIGTERM of anyone else, and this one stays in
  // front of it for the daemon's.
  struct sigaction now {};
  if (::sigaction(SIGTERM, nullptr, &now) == 0 &&
      ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != g_watch.sa_sigaction)) {
    g_previous = now;
    static_cast<void>(::sigaction(SIGTERM, &g_watch, nullptr));
  }
  errno = saved_errno;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

[[noreturn]] void Lost(ara::log::Logger& log, pid_t daemon, const char* what) {
  log.LogFatal() << "shared-memory daemon iox-roudi (pid " << daemon << ") " << what
                 << ": this program can exchange no more samples over shared memory; exiting with status 1, to be "
                    "started again against a new daemon";
  // The log's queues only: a stdio flush would wait for a stream that another thread holds (std::cin in getline).
  console::FlushAll();
  ::_exit(1);
}

void Watch(ara::log::Logger& log, pid_t daemon, int wake_fd) {
  for (;;) {
    pollfd entry{wake_fd, POLLIN, 0};
    static_cast<void>(::poll(&entry, 1, kLookMs));
    if (g_daemon_sent_sigterm.load()) Lost(log, daemon, "is stopping (it sent this program SIGTERM)");
    if (!Alive(daemon)) Lost(log, daemon, "is gone (killed, crashed or stopped)");
  }
}

bool StartWatch(ara::log::Logger& log) {
  struct stat lock_file {};
  if (::stat(kDaemonLockFile, &lock_file) != 0) {
    log.LogWarn() << "shared-memory daemon: " << kDaemonLockFile << " not found; its loss is not watched";
    return false;
  }
  std::ifstream file("/proc/locks");
  std::stringstream locks;
  locks << file.rdbuf();
  const pid_t daemon = LockHolder(locks.str(), lock_file.st_dev, static_cast<unsigned long>(lock_file.st_ino));
  if (daemon <= 0) {
    log.LogWarn() << "shared-memory daemon: no process holds " << kDaemonLockFile << "; its loss is not watched";
    return false;
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    log.LogWarn() << "shared-memory daemon iox-roudi (pid " << daemon << "): no eventfd; its loss is not watched";
    return false;
  }
  g_wake_fd.store(wake_fd);
  g_daemon.store(daemon);
  g_watch.sa_sigaction = &OnTerminate;
  g_watch.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&g_watch.sa_mask);
  sigaddset(&g_watch.sa_mask, SIGTERM);
  sigaddset(&g_watch.sa_mask, SIGINT);
  if (::sigaction(SIGTERM, &g_watch, &g_previous) != 0) {
    log.LogWarn() << "shared-memory daemon iox-roudi (pid " << daemon
                  << "): SIGTERM handler not installed; a stop of the daemon is taken for this program's";
  }
  std::thread([&log, daemon, wake_fd] { Watch(log, daemon, wake_fd); }).detach();
  return true;
}

}  // namespace

pid_t LockHolder(const std::string& locks, dev_t device, unsigned long inode) {
  // "1: FLOCK  ADVISORY  WRITE 4242 00:2f:1234 0 EOF"; a process waiting for the lock has "->" after the number.
  // The file is "<major>:<minor>:<inode>", the device numbers in hexadecimal, as the kernel prints them.
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(device), minor(device), inode);
  std::istringstream lines(locks);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    if (field.size() < 6 || field[1] == "->" || field[5] != id) continue;
    char* end = nullptr;
    const long pid = std::strtol(field[4].c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

bool WatchSharedMemoryDaemon(ara::log::Logger& log) {
  static std::once_flag once;
  static bool watching = false;
  std::call_once(once, [&log] { watching = StartWatch(log); });
  return watching;
}

}  // namespace ara::com::internal::dds
