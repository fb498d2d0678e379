// What the gateway says about the providers of one command subscription. Frame 0xA1 goes on with the last value
// each command received, whatever becomes of its provider (the vehicle's check of the rolling counter guards against
// a command that stopped changing); these lines tell the user, once per episode, looked at after each send cycle:
//   "No provider of SWC2CAN left @ <port>: frame 0xA1 goes on with the last value kept\n"
//        when the last provider is gone (its offer withdrawn or its lease ended) after one was matched;
//   "A provider of SWC2CAN is back @ <port>\n"   when one is matched again;
//   "<n> providers of SWC2CAN matched at once @ <port>: their commands take turns in frame 0xA1\n"
//        when two or more are matched (said again only after fewer than two were).
// The send cycles after the last provider left and before one came back are counted (CyclesWithoutProvider).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace can {

class CommandSourceWatch {
 public:
  explicit CommandSourceWatch(const char* port) : port_(port) {}

  // After a send cycle, with the providers matched now: the lines to say (empty when none is due). One thread.
  [[nodiscard]] std::string Observe(std::size_t providers);

  // Send cycles sent while the subscription had lost its last provider. Any thread.
  [[nodiscard]] std::uint64_t CyclesWithoutProvider() const noexcept { return without_provider_.load(); }

 private:
  const char* port_;
  bool had_provider_ = false;  // a provider was matched once
  bool gone_ = false;          // the last provider left: its "No provider" line was said
  bool contested_ = false;     // two or more matched: the line was said
  std::atomic<std::uint64_t> without_provider_{0};
};

}  // namespace can
