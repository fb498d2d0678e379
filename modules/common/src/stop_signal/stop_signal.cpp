#include "stop_signal/stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace common {
namespace {

// Read by the signal handler: lock-free atomics only.
std::atomic<int> g_stop_fd{-1};
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

void WriteOne(int fd) noexcept {
  const std::uint64_t one = 1;
  // The counter only grows; a full counter (never reached) is still readable, which is all that matters.
  static_cast<void>(::write(fd, &one, sizeof one));
}

void SetDefaultAction(int signal_number) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  static_cast<void>(::sigaction(signal_number, &action, nullptr));
}

extern "C" void OnStopSignal(int signal_number) {
  const int saved_errno = errno;
  int expected = 0;
  g_received.compare_exchange_strong(expected, signal_number);
  const int fd = g_stop_fd.load();
  if (fd >= 0) WriteOne(fd);
  // The next SIGTERM or SIGINT ends the process at once.
  SetDefaultAction(SIGTERM);
  SetDefaultAction(SIGINT);
  errno = saved_errno;
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    std::perror("eventfd");
    std::abort();
  }
}

StopSignal::~StopSignal() {
  int mine = fd_;
  if (g_stop_fd.compare_exchange_strong(mine, -1)) UninstallStopHandlers();
  ::close(fd_);
}

void StopSignal::Request() noexcept { WriteOne(fd_); }

bool StopSignal::IsRequested() const noexcept {
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) const noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return !IsRequested();
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) {
      // Only ENOMEM is possible here; sleep plainly rather than spin.
      std::this_thread::sleep_for(end - Clock::now());
      return !IsRequested();
    }
  }
}

bool StopSignal::SleepUntil(std::chrono::steady_clock::time_point deadline) const noexcept {
  // steady_clock is CLOCK_MONOTONIC: the timer fires at the deadline itself (TFD_TIMER_ABSTIME), however late
  // this call starts, and is watched beside the stop descriptor.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  if (since_epoch.count() <= 0 || deadline <= std::chrono::steady_clock::now()) return !IsRequested();
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) {
    // Out of descriptors: an absolute sleep that a stop cannot cut short, then the stop is looked at.
    timespec at{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                static_cast<long>(since_epoch.count() % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return !IsRequested();
  }
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  bool stopped = false;
  if (::timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {timer, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(entries, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      stopped = ready > 0 && (entries[0].revents & POLLIN) != 0;
      break;
    }
  }
  ::close(timer);
  return !stopped && !IsRequested();
}

void StopSignal::Wait() const noexcept {
  pollfd entry{fd_, POLLIN, 0};
  while (::poll(&entry, 1, -1) <= 0) {
    // EINTR from a signal, or ENOMEM: wait again.
  }
}

bool InstallStopHandlers(StopSignal& stop) {
  g_stop_fd.store(stop.Fd());
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Both signals are blocked while the handler runs, so a second one waits for it and then finds the default.
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = SA_RESTART;
  // A write past the file-size limit (a service's LimitFSIZE= on an output appended to a file) fails with EFBIG,
  // and one into a pipe whose reader left (the output's reader, a log collector restarted) with EPIPE, which the
  // writer counts, instead of ending the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0 &&
         ::sigaction(SIGXFSZ, &ignore, nullptr) == 0 && ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void UninstallStopHandlers() noexcept {
  SetDefaultAction(SIGTERM);
  SetDefaultAction(SIGINT);
}

int ReceivedStopSignal() noexcept { return g_received.load(); }

const char* StopSignalName(int signal_number) noexcept {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace common
