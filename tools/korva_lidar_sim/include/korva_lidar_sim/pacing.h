// Send pacing against the steady clock: a fixed rate, or the offsets of a capture.
#pragma once

#include <chrono>
#include <cstdint>

namespace korva_sim {

class Pacer {
 public:
  // `rate` datagrams per second; 0 or less: no waiting.
  explicit Pacer(double rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
  // Waits for the turn of datagram `index` (0-based) at the rate.
  void WaitForIndex(std::uint64_t index) const;
  // Waits until `offset_us` after the start.
  void WaitForOffset(std::uint64_t offset_us) const;

 private:
  double rate_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korva_sim
