#include "shared_memory_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "console_lines/line_queue.h"

namespace ara::com::internal::dds {
namespace {

// How often the watch looks whether the daemon still runs (iceoryx's own keep-alive runs every 300 ms).
constexpr int kLookMs = 100;
// A stall this long may have cost the process a keep-alive past the daemon's limit (the last one went out up to a
// keep-alive period before the stall).
constexpr std::int64_t kMayHaveRemovedMs = kDaemonLimitMs - kKeepAliveMs;
// How long the daemon may take to answer a program it has not removed.
constexpr std::int64_t kAnswerMs = 3000;
// How long a thread that aborted after a stall waits for the watch to end the process.
constexpr int kParkedMs = 5000;

std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Read by the signal handlers: lock-free atomics, this watch's handlings, written once before they are installed,
// and the handlings SIGTERM and SIGABRT had before, written before that and then only by the handlers (the signal
// is blocked while its handler runs).
std::atomic<pid_t> g_daemon{0};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_daemon_sent_sigterm{false};
std::atomic<std::int64_t> g_last_look_ns{0};
std::atomic<std::int64_t> g_stall_ms{0};          // the stall the daemon is being asked about; 0: none
std::atomic<std::int64_t> g_aborted_stall_ms{0};  // iceoryx aborted after a stall this long
struct sigaction g_watch {};
struct sigaction g_previous {};
struct sigaction g_previous_abort {};

void Wake() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(g_wake_fd.load(), &one, sizeof one));
}

// Gives the signal the handling `previous` says (the default one once this handler has returned).
void PassOn(int signal_number, siginfo_t* info, void* context, const struct sigaction& previous) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal_number, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    static_cast<void>(::sigaction(signal_number, &action, nullptr));
    static_cast<void>(::raise(signal_number));  // blocked inside this handler: it acts once the handler returns
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
  }
}

extern "C" void OnTerminate(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t daemon = g_daemon.load();
  if (info != nullptr && info->si_code == SI_USER && daemon > 0 && info->si_pid == daemon) {
    g_daemon_sent_sigterm.store(true);
    Wake();
    errno = saved_errno;
    return;
  }
  // Anyone else's SIGTERM gets the handling the program had.
  const bool by_default = (g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler == SIG_DFL;
  PassOn(signal_number, info, context, g_previous);
  if (by_default) {
    errno = saved_errno;
    return;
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

// iceoryx aborts on what the daemon took from a program it removed (its ports): after a stall the daemon may have
// acted on, the aborting thread waits for the watch to say so and end the process. Any other abort goes on.
extern "C" void OnAbort(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  std::int64_t stall_ms = g_stall_ms.load();
  const std::int64_t since_look_ms = (MonotonicNs() - g_last_look_ns.load()) / 1000000;
  if (stall_ms == 0 && since_look_ms >= kMayHaveRemovedMs) stall_ms = since_look_ms;
  if (stall_ms > 0) {
    g_aborted_stall_ms.store(stall_ms);
    Wake();
    const timespec slice{0, 10 * 1000000};
    for (int waited_ms = 0; waited_ms < kParkedMs; waited_ms += 10) ::nanosleep(&slice, nullptr);
    static const char kLine[] =
        "shared-memory daemon iox-roudi removed this program after it stood still; exiting with status 1\n";
    static_cast<void>(::write(STDERR_FILENO, kLine, sizeof kLine - 1));
    ::_exit(1);
  }
  PassOn(signal_number, info, context, g_previous_abort);
  errno = saved_errno;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// "iox-roudi (pid <pid>)", as far as this pid namespace shows it.
std::string Named(pid_t daemon) {
  return daemon > 0 ? "iox-roudi (pid " + std::to_string(daemon) + ")"
                    : std::string("iox-roudi (pid not visible from this pid namespace)");
}

[[noreturn]] void End(ara::log::Logger& log, const std::string& line) {
  log.LogFatal() << line;
  // The log's queues only: a stdio flush would wait for a stream that another thread holds (std::cin in getline).
  console::FlushAll();
  ::_exit(1);
}

[[noreturn]] void Lost(ara::log::Logger& log, pid_t daemon, const char* what) {
  End(log, "shared-memory daemon " + Named(daemon) + " " + what +
               ": this program can exchange no more samples over shared memory; exiting with status 1, to be "
               "started again against a new daemon");
}

[[noreturn]] void Removed(ara::log::Logger& log, pid_t daemon, std::int64_t stall_ms, const char* evidence) {
  char line[512];
  std::snprintf(line, sizeof line,
                "shared-memory daemon %s removed this program, which stood still for %.1f s (the daemon removes a "
                "program %.1f s after its last sign of life, unless it runs with -m off), and %s: this program can "
                "exchange no more samples over shared memory; exiting with status 1, to be started again",
                Named(daemon).c_str(), static_cast<double>(stall_ms) / 1000.0, kDaemonLimitMs / 1000.0, evidence);
  End(log, line);
}

struct Daemon {
  int lock_fd;
  pid_t pid;  // 0: not visible from here
};

bool Gone(const Daemon& daemon) {
  switch (ProbeLock(daemon.lock_fd)) {
    case LockState::kFree:
      return true;
    case LockState::kHeld:
      return false;
    case LockState::kUnknown:
      break;
  }
  return daemon.pid > 0 && !Alive(daemon.pid);
}

void Watch(ara::log::Logger& log, Daemon daemon, int wake_fd, const std::function<void()>& ask) {
  std::int64_t previous = MonotonicNs();
  g_last_look_ns.store(previous);
  std::shared_ptr<std::atomic<bool>> answered;  // of the question in flight, if any
  std::int64_t asked_ns = 0;
  for (;;) {
    pollfd entry{wake_fd, POLLIN, 0};
    if (::poll(&entry, 1, kLookMs) > 0) {
      std::uint64_t count = 0;
      static_cast<void>(::read(wake_fd, &count, sizeof count));
    }
    const std::int64_t now = MonotonicNs();
    const std::int64_t gap_ms = (now - previous) / 1000000;
    previous = now;
    const bool stalled = answered == nullptr && gap_ms >= kMayHaveRemovedMs;
    // Before the look is noted: an abort in between still finds the stall.
    if (stalled) g_stall_ms.store(gap_ms);
    g_last_look_ns.store(now);
    if (g_daemon_sent_sigterm.load()) Lost(log, daemon.pid, "is stopping (it sent this program SIGTERM)");
    if (const std::int64_t stall_ms = g_aborted_stall_ms.load(); stall_ms > 0) {
      Removed(log, daemon.pid, stall_ms, "iceoryx then aborted on what the daemon took from it");
    }
    if (Gone(daemon)) Lost(log, daemon.pid, "is gone (killed, crashed or stopped)");
    if (stalled) {
      answered = std::make_shared<std::atomic<bool>>(false);
      asked_ns = now;
      std::thread([ask, answered] {
        ask();
        answered->store(true);
        Wake();
      }).detach();
    }
    if (answered != nullptr && answered->load()) {
      answered.reset();
      g_stall_ms.store(0);
    } else if (answered != nullptr && now - asked_ns >= kAnswerMs * 1000000) {
      Removed(log, daemon.pid, g_stall_ms.load(), "the daemon no longer answers it");
    }
  }
}

bool StartWatch(ara::log::Logger& log, std::function<void()> ask) {
  const int lock_fd = ::open(kDaemonLockFile, O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) {
    log.LogWarn() << "shared-memory daemon: " << kDaemonLockFile << " not opened (" << std::strerror(errno)
                  << "); its loss is not watched";
    return false;
  }
  struct stat lock_file {};
  if (ProbeLock(lock_fd) == LockState::kFree || ::fstat(lock_fd, &lock_file) != 0) {
    log.LogWarn() << "shared-memory daemon: no process holds " << kDaemonLockFile << "; its loss is not watched";
    ::close(lock_fd);
    return false;
  }
  std::ifstream file("/proc/locks");
  std::stringstream locks;
  locks << file.rdbuf();
  const Daemon daemon{lock_fd, LockHolder(locks.str(), lock_file.st_dev, static_cast<unsigned long>(lock_file.st_ino))};
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    log.LogWarn() << "shared-memory daemon " << Named(daemon.pid) << ": no eventfd; its loss is not watched";
    ::close(lock_fd);
    return false;
  }
  g_wake_fd.store(wake_fd);
  g_daemon.store(daemon.pid);
  g_last_look_ns.store(MonotonicNs());
  g_watch.sa_sigaction = &OnTerminate;
  g_watch.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&g_watch.sa_mask);
  sigaddset(&g_watch.sa_mask, SIGTERM);
  sigaddset(&g_watch.sa_mask, SIGINT);
  // Without the daemon's pid its SIGTERM cannot be told from anyone else's (nor does it reach this process: the
  // daemon sends it to the pid this process has in its own namespace).
  if (daemon.pid > 0 && ::sigaction(SIGTERM, &g_watch, &g_previous) != 0) {
    log.LogWarn() << "shared-memory daemon " << Named(daemon.pid)
                  << ": SIGTERM handler not installed; a stop of the daemon is taken for this program's";
  }
  struct sigaction on_abort {};
  on_abort.sa_sigaction = &OnAbort;
  on_abort.sa_flags = SA_SIGINFO;
  sigemptyset(&on_abort.sa_mask);
  if (::sigaction(SIGABRT, &on_abort, &g_previous_abort) != 0) {
    log.LogWarn() << "shared-memory daemon " << Named(daemon.pid)
                  << ": SIGABRT handler not installed; iceoryx's abort after a removal is not told apart";
  }
  std::thread([&log, daemon, wake_fd, ask = std::move(ask)] { Watch(log, daemon, wake_fd, ask); }).detach();
  return true;
}

// The texts of a configuration's parts: the files named, the XML given inline.
std::vector<std::string> ConfigurationTexts(const std::string& configuration) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  while (start <= configuration.size()) {
    const std::size_t comma = std::min(configuration.find(',', start), configuration.size());
    std::string part = configuration.substr(start, comma - start);
    start = comma + 1;
    part.erase(0, part.find_first_not_of(" \t\r\n"));
    if (part.empty()) continue;
    if (part[0] == '<') {
      texts.push_back(part);
      continue;
    }
    if (part.rfind("file://", 0) == 0) part.erase(0, 7);
    std::ifstream file(part);
    std::stringstream text;
    text << file.rdbuf();
    texts.push_back(text.str());
  }
  return texts;
}

bool MappableNow(const char* name, std::string* why) {
  const int fd = ::shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat memory {};
  bool mapped = false;
  if (::fstat(fd, &memory) != 0) {
    *why = std::strerror(errno);
  } else if (memory.st_size <= 0) {
    *why = "it is empty";
  } else {
    void* at = ::mmap(nullptr, static_cast<std::size_t>(memory.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
      *why = std::strerror(errno);
    } else {
      ::munmap(at, static_cast<std::size_t>(memory.st_size));
      mapped = true;
    }
  }
  ::close(fd);
  return mapped;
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

LockState ProbeLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      static_cast<void>(::flock(fd, LOCK_UN));
      return LockState::kFree;
    }
    if (errno == EWOULDBLOCK) return LockState::kHeld;
    if (errno != EINTR) return LockState::kUnknown;
  }
}

bool EnablesSharedMemory(const std::string& configuration) {
  static const std::regex comment("<!--[\\s\\S]*?-->");
  static const std::regex element("<SharedMemory\\b[^>]*>([\\s\\S]*?)</SharedMemory>", std::regex::icase);
  static const std::regex enable("<Enable>\\s*([A-Za-z]+)\\s*</Enable>", std::regex::icase);
  bool enabled = false;
  for (const std::string& text : ConfigurationTexts(configuration)) {
    const std::string xml = std::regex_replace(text, comment, "");
    for (std::sregex_iterator it(xml.begin(), xml.end(), element), end; it != end; ++it) {
      const std::string inner = (*it)[1].str();
      std::smatch value;
      if (!std::regex_search(inner, value, enable)) continue;
      std::string word = value[1].str();
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      enabled = word == "true";
    }
  }
  return enabled;
}

std::string SharedMemoryNotMappable(const std::string& configuration) {
  if (!EnablesSharedMemory(configuration)) return "";
  const int lock_fd = ::open(kDaemonLockFile, O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) return "";
  const bool held = ProbeLock(lock_fd) == LockState::kHeld;
  ::close(lock_fd);
  std::string why;
  if (!held || MappableNow(kDaemonManagementMemory, &why)) return "";
  return std::string("shared memory /dev/shm") + kDaemonManagementMemory +
         " of the shared-memory daemon iox-roudi (its lock " + kDaemonLockFile + " is held) cannot be mapped: " + why +
         " (this program sees another /dev/shm than the daemon, or may not use it)";
}

bool WatchSharedMemoryDaemon(ara::log::Logger& log, std::function<void()> ask) {
  static std::once_flag once;
  static bool watching = false;
  std::call_once(once, [&log, &ask] { watching = StartWatch(log, std::move(ask)); });
  return watching;
}

}  // namespace ara::com::internal::dds
