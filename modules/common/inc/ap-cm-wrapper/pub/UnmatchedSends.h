// Samples a provided event sent while no reader was matched with it: the middleware accepted them, but they
// reached nobody. Any event with MatchedReaders() (the skeleton event of ara::com, a test fake) can be counted.
//
// Threads: Send and the counter may be used on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "ara/com/types.h"

namespace ap::cm {

class UnmatchedSends {
 public:
  // Sends `sample` on `event`; an accepted send made while the event had no matched reader is counted.
  template <typename Event, typename Sample>
  ara::com::ComErrc Send(Event& event, Sample&& sample) {
    const bool matched = event.MatchedReaders() > 0;
    const ara::com::ComErrc result = event.Send(std::forward<Sample>(sample));
    if (result == ara::com::ComErrc::kOk && !matched) count_.fetch_add(1, std::memory_order_relaxed);
    return result;
  }

  std::uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

  // The count for a program's last line: "<n> sample(s) sent while no reader was matched", "" for none.
  std::string Describe() const {
    const std::uint64_t count = Count();
    if (count == 0) return "";
    return std::to_string(count) + (count == 1 ? " sample" : " samples") + " sent while no reader was matched";
  }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace ap::cm
