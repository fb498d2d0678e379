#include "can/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace can {

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_.IsValid()) {
    std::perror("eventfd");
    std::abort();
  }
}

void StopSignal::Request() noexcept {
  const std::uint64_t one = 1;
  // The counter only grows; a full counter (never reached) is still readable, which is all that matters.
  static_cast<void>(::write(event_.Get(), &one, sizeof one));
}

bool StopSignal::IsRequested() const noexcept {
  pollfd entry{event_.Get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) const noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return !IsRequested();
    pollfd entry{event_.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) {
      // Only ENOMEM is possible here; sleep plainly rather than spin.
      std::this_thread::sleep_for(end - Clock::now());
      return !IsRequested();
    }
  }
}

}  // namespace can
