// Which datagrams of a stream with 32-bit UDP sequence numbers are new: one ahead of every datagram taken is new;
// one already taken is a repeat (a mirror port, a switch); one behind the newest taken that was never taken
// arrived late. Sequence numbers wrap at 2^32 (serial arithmetic: up to 2^31 - 1 ahead is ahead). The last
// kRemembered sequences are kept in a ring of bits, so a repeat is told from a late datagram that far back;
// further back everything behind counts as late.
//
// A LiDAR whose counter starts again sends numbers further behind the newest than the ring remembers that go on
// from one another; RestartWatch tells such a run from late datagrams.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace korva::lidar {

class SequenceOrder {
 public:
  static constexpr std::uint32_t kRemembered = 1024;

  enum class Verdict { kNew, kDuplicate, kLate };

  // The verdict on `sequence` against those taken.
  Verdict Judge(std::uint32_t sequence) const;
  // Remembers a new `sequence` (one Judge called new) as taken.
  void Take(std::uint32_t sequence);
  // Forgets every sequence taken: the next one is new.
  void Reset() { started_ = false; }
  // Whether `sequence` lies behind the newest taken further than the ring remembers.
  bool BeyondRemembered(std::uint32_t sequence) const;
  std::uint32_t newest() const { return newest_; }

 private:
  bool started_ = false;
  std::uint32_t newest_ = 0;
  std::bitset<kRemembered> taken_;  // bit s % kRemembered: sequence s taken, for s in (newest - kRemembered, newest]
};

// Watches the verdicts of a SequenceOrder for a counter that started again. A datagram the order calls late from
// beyond what it remembers starts a run, which is held: its datagrams are neither taken nor refused yet. Later
// datagrams from that far behind join the run when they go on from it (new to the run's own order, up to
// kRemembered ahead of its newest; repeats and late ones the run's order remembers are held with it too), or else
// start a run of their own in its place; kConfirming new to the run (its first included) are a restart: the held
// datagrams and the one at hand are the new run's, taken in order (those the run's order refused stay refused). A
// datagram the order calls new ends the run: the stream went on from the numbers taken, and each held datagram is
// what the order said it was (a lone old one stays late). Repeats and late ones the order remembers pass with its
// verdict.
class RestartWatch {
 public:
  static constexpr std::size_t kConfirming = 3;

  enum class Step {
    kPass,     // no run, or one the datagram does not belong to: the order's verdict stands
    kHold,     // the datagram starts or joins the run: hold it
    kEndRun,   // the held datagrams keep the order's verdicts; the datagram at hand (new) is taken
    kRestart,  // the held datagrams and the one at hand are a new run: forget the order, take them in order
    kNewRun,   // the held datagrams keep the order's verdicts; the datagram at hand starts a run: hold it
  };

  // The step for `sequence`, judged `verdict` by `order`. For kHold and kRestart, `*in_run` is its verdict
  // within the run (kNew: of the run).
  Step Observe(const SequenceOrder& order, std::uint32_t sequence, SequenceOrder::Verdict verdict,
               SequenceOrder::Verdict* in_run);
  // Whether `sequence` goes on from a run held: new to the run, up to kRemembered ahead of its newest.
  bool GoesOn(std::uint32_t sequence) const;
  // Whether `sequence` is of a run held (after a silence, when the order forgot what it had taken): it goes on
  // from it, or the run's order remembers it as a repeat or a late one (`*in_run` its verdict there).
  bool Belongs(std::uint32_t sequence, SequenceOrder::Verdict* in_run) const;
  // Ends a run without a decision.
  void Clear() { run_ = 0; }
  bool holding() const { return run_ != 0; }

 private:
  std::size_t run_ = 0;      // datagrams new to the run
  SequenceOrder run_order_;  // of the run's datagrams
};

}  // namespace korva::lidar
