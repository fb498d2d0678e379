#include "korva/lidar/sequence_order.h"

namespace korva::lidar {

namespace {
// Distances behind the newest from here on are numbers ahead of it (serial arithmetic).
constexpr std::uint32_t kAheadFrom = 1u << 31;
}  // namespace

SequenceOrder::Verdict SequenceOrder::Judge(std::uint32_t sequence) const {
  if (!started_) return Verdict::kNew;
  if (sequence == newest_) return Verdict::kDuplicate;
  const std::uint32_t behind = newest_ - sequence;  // modulo 2^32: kAheadFrom and more when it is ahead
  if (behind >= kAheadFrom) return Verdict::kNew;
  if (behind >= kRemembered) return Verdict::kLate;  // beyond the bits: never told a repeat
  return taken_[sequence % kRemembered] ? Verdict::kDuplicate : Verdict::kLate;
}

void SequenceOrder::Take(std::uint32_t sequence) {
  const std::uint32_t ahead = sequence - newest_;
  if (!started_ || ahead >= kRemembered) {
    // The first, or a step past everything remembered.
    taken_.reset();
  } else {
    for (std::uint32_t s = newest_ + 1; s != sequence; ++s) taken_[s % kRemembered] = false;
  }
  taken_[sequence % kRemembered] = true;
  newest_ = sequence;
  started_ = true;
}

bool SequenceOrder::BeyondRemembered(std::uint32_t sequence) const {
  const std::uint32_t behind = newest_ - sequence;
  return started_ && behind >= kRemembered && behind < kAheadFrom;
}

RestartWatch::Step RestartWatch::Observe(const SequenceOrder& order, std::uint32_t sequence,
                                         SequenceOrder::Verdict verdict, SequenceOrder::Verdict* in_run) {
  using Verdict = SequenceOrder::Verdict;
  if (verdict == Verdict::kNew) {
    if (run_ == 0) return Step::kPass;
    run_ = 0;
    return Step::kEndRun;
  }
  // A repeat or a late one the order remembers is of the stream it follows, never of a new run.
  if (!order.BeyondRemembered(sequence)) return Step::kPass;
  *in_run = Verdict::kNew;
  if (run_ != 0) {
    *in_run = run_order_.Judge(sequence);
    if (*in_run == Verdict::kNew && GoesOn(sequence)) {
      run_order_.Take(sequence);
      if (++run_ < kConfirming) return Step::kHold;
      run_ = 0;
      return Step::kRestart;
    }
    if (*in_run != Verdict::kNew && !run_order_.BeyondRemembered(sequence)) return Step::kHold;
    *in_run = Verdict::kNew;
  }
  // Of no run held: it may start one (one held before was lone old datagrams).
  const Step step = run_ != 0 ? Step::kNewRun : Step::kHold;
  run_order_.Reset();
  run_order_.Take(sequence);
  run_ = 1;
  return step;
}

bool RestartWatch::GoesOn(std::uint32_t sequence) const {
  const std::uint32_t ahead = sequence - run_order_.newest();
  return run_ != 0 && ahead != 0 && ahead <= SequenceOrder::kRemembered;
}

bool RestartWatch::Belongs(std::uint32_t sequence, SequenceOrder::Verdict* in_run) const {
  if (run_ == 0) return false;
  *in_run = run_order_.Judge(sequence);
  if (*in_run == SequenceOrder::Verdict::kNew) return GoesOn(sequence);
  return !run_order_.BeyondRemembered(sequence);
}

}  // namespace korva::lidar
