#include "korva/lidar/sequence_order.h"

namespace korva::lidar {

SequenceOrder::Verdict SequenceOrder::Judge(std::uint32_t sequence) const {
  if (!started_) return Verdict::kNew;
  if (sequence == newest_) return Verdict::kDuplicate;
  const std::uint32_t behind = newest_ - sequence;       // modulo 2^32: huge when it is ahead
  if (behind >= kRestartDistance) return Verdict::kNew;  // ahead, or a counter that started again
  if (behind >= kRemembered) return Verdict::kLate;
  return taken_[sequence % kRemembered] ? Verdict::kDuplicate : Verdict::kLate;
}

void SequenceOrder::Take(std::uint32_t sequence) {
  const std::uint32_t ahead = sequence - newest_;
  if (!started_ || ahead >= kRemembered) {
    // The first, a step past everything remembered, or a counter that started again.
    taken_.reset();
  } else {
    for (std::uint32_t s = newest_ + 1; s != sequence; ++s) taken_[s % kRemembered] = false;
  }
  taken_[sequence % kRemembered] = true;
  newest_ = sequence;
  started_ = true;
}

}  // namespace korva::lidar
