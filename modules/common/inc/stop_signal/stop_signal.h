// A program's stop request: a one-way flag on an eventfd that blocking waits can watch beside their own
// descriptors, and the SIGTERM/SIGINT handling that raises it.
//
//   common::StopSignal stop;
//   if (!common::InstallStopHandlers(stop)) return 1;   // before the program starts its threads
//   while (stop.SleepFor(std::chrono::milliseconds(300))) { ... }
//   // stop requested: report kTerminating, stop the threads, withdraw the services, return 0
//
// A service manager stops a program with SIGTERM (Ctrl-C gives SIGINT): the first of either only requests the
// stop, so the program can end cleanly; a second one ends the process at once with the signal's default action.
// SIGXFSZ and SIGPIPE are ignored: a program whose output reaches its file-size limit, or loses its reader, goes
// on, its writes refused.
#pragma once

#include <chrono>

namespace common {

class StopSignal {
 public:
  StopSignal();   // aborts when no eventfd can be made (process out of descriptors at start-up)
  ~StopSignal();  // uninstalls the signal handlers first when they request this stop
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Thread-safe and async-signal-safe; later calls do nothing more.
  void Request() noexcept;
  [[nodiscard]] bool IsRequested() const noexcept;

  // Sleeps for `duration` (signals do not cut it short); false when a stop was requested before or during it.
  [[nodiscard]] bool SleepFor(std::chrono::milliseconds duration) const noexcept;
  // Sleeps until the steady-clock `deadline` (an absolute deadline, so a periodic loop that adds its period to
  // the last deadline keeps its rate whatever each pass took); false when a stop was requested before or during
  // it. A deadline already passed returns at once.
  [[nodiscard]] bool SleepUntil(std::chrono::steady_clock::time_point deadline) const noexcept;
  // Blocks until a stop is requested.
  void Wait() const noexcept;

  // Readable from the first Request on, for poll() beside other descriptors.
  [[nodiscard]] int Fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Makes SIGTERM and SIGINT request `stop`. The handler only writes the eventfd and records the signal (both
// async-signal-safe), then gives both signals back their default action, so that the next one ends the process.
// Only one StopSignal at a time receives the signals (a second call moves them). Also ignores SIGXFSZ and SIGPIPE
// for good: no program dies of a file-size limit or of a reader that left; a write past the limit fails with EFBIG
// instead, one into a pipe without a reader with EPIPE. Call it before the program
// starts threads, so that none of them runs with other handling. False (errno set) when sigaction refuses.
[[nodiscard]] bool InstallStopHandlers(StopSignal& stop);

// Gives SIGTERM and SIGINT back their default action.
void UninstallStopHandlers() noexcept;

// The signal that requested the stop (SIGTERM or SIGINT), 0 while none has. Any thread.
[[nodiscard]] int ReceivedStopSignal() noexcept;

// "SIGTERM", "SIGINT", or "signal" for another number.
[[nodiscard]] const char* StopSignalName(int signal_number) noexcept;

}  // namespace common
