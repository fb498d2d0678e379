// A one-way stop request that blocking waits can watch: the gateway's loops sleep and wait for datagrams through it,
// so a stop wakes them at once. The program never requests a stop (it ends by being terminated); tests do.
#pragma once

#include <chrono>

#include "can/unique_fd.h"

namespace can {

class StopSignal {
 public:
  StopSignal();  // aborts when no eventfd can be made (process out of descriptors at start-up)
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Thread-safe; later calls do nothing more.
  void Request() noexcept;
  [[nodiscard]] bool IsRequested() const noexcept;

  // Sleeps for `duration` (signals do not cut it short); false when a stop was requested before or during it.
  [[nodiscard]] bool SleepFor(std::chrono::milliseconds duration) const noexcept;

  // Readable from the first Request on, for poll() beside other descriptors.
  [[nodiscard]] int Fd() const noexcept { return event_.Get(); }

 private:
  UniqueFd event_;
};

}  // namespace can
