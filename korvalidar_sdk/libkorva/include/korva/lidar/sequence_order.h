// Which datagrams of a stream with 32-bit UDP sequence numbers are new: one ahead of every datagram taken is new;
// one already taken is a repeat (a mirror port, a switch); one behind the newest taken that was never taken
// arrived late. Sequence numbers wrap at 2^32 (serial arithmetic). The last kRemembered sequences are kept in a
// ring of bits, so a repeat is told from a late datagram that far back; further back everything behind counts as
// late. A datagram kRestartDistance or more behind the newest means the LiDAR's counter started again: it is new,
// and the counter is followed from there.
#pragma once

#include <bitset>
#include <cstdint>

namespace korva::lidar {

class SequenceOrder {
 public:
  static constexpr std::uint32_t kRemembered = 1024;
  static constexpr std::uint32_t kRestartDistance = 1u << 16;

  enum class Verdict { kNew, kDuplicate, kLate };

  // The verdict on `sequence` against those taken.
  Verdict Judge(std::uint32_t sequence) const;
  // Remembers a new `sequence` (one Judge called new) as taken.
  void Take(std::uint32_t sequence);
  // Forgets every sequence taken: the next one is new.
  void Reset() { started_ = false; }

 private:
  bool started_ = false;
  std::uint32_t newest_ = 0;
  std::bitset<kRemembered> taken_;  // bit s % kRemembered: sequence s taken, for s in (newest - kRemembered, newest]
};

}  // namespace korva::lidar
