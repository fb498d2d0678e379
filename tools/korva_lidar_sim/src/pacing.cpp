/*
 * Sleeps until absolute times counted from start_, so one late datagram does not delay the
 * schedule of those after it.
 */
#include "korva_lidar_sim/pacing.h"

#include <thread>

namespace korva_sim {

void Pacer::WaitForIndex(std::uint64_t index) const {
  if (rate_ <= 0) return;
  // At rate 2000, index 3 is due 1500 us after start_.
  WaitForOffset(static_cast<std::uint64_t>(static_cast<double>(index) * 1e6 / rate_));
}

void Pacer::WaitForOffset(std::uint64_t offset_us) const {
  std::this_thread::sleep_until(start_ + std::chrono::microseconds(offset_us));
}

}  // namespace korva_sim
