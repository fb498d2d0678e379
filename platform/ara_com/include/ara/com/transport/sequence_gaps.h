// The samples a reader did not receive, counted per writer from the writers' sequence numbers, as an E2E counter
// is checked.
//
// Every writer numbers its samples 1, 2, 3, ... For a writer that was there before the reader, the first sample the
// reader gets sets where counting starts (what the writer sent before, the reader was not there for, as with volatile
// samples); a writer that appeared while the reader was there is counted from its first sample, so that what it
// sent before the reader's first from it (while the reader was not matched yet, or lost) is missed. From then on each
// jump in the numbers counts the samples in between as missed: lost on the way, overwritten in a full cache, sent
// while the reader was cut off. A sample that comes late or twice is received but changes no missed count (a
// reliable reader gets each sample once and in order). A writer that announced its last sequence number (at its
// withdrawal) also has the samples after the highest received up to that one counted missed. Sequence number 0 marks a
// sample without a number (a writer that is not ours): it is neither counted nor checked.
//
// Not thread-safe: the reader that owns it guards it with its take lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "ara/com/transport/transport.h"

namespace ara::com::transport {

class SequenceGaps {
 public:
  // The last sequence number a writer announced (at its withdrawal); 0 when it announced none.
  using LastAnnounced = std::function<std::uint64_t(const WriterId& writer)>;

  SequenceGaps() = default;
  // With `last_announced`, Missed also counts each writer's samples after the highest received up to the last one it
  // announced: a writer's tail that never came.
  explicit SequenceGaps(LastAnnounced last_announced) : last_announced_(std::move(last_announced)) {}

  // Notes that the sample `sequence` of `writer` was received; returns how many of that writer's samples were missed
  // just before it.
  std::uint64_t Note(const WriterId& writer, std::uint64_t sequence);
  // Notes that `writer` appeared while the reader was there: it is counted from its first sample, also when none is
  // received (its announced last sample then counts them all). Nothing changes for a writer already received from.
  void Appeared(const WriterId& writer);

  MissedSamples Missed() const;
  // The gaps between the samples received (no announced tail).
  std::uint64_t Total() const noexcept { return missed_.total; }

 private:
  struct Position {
    std::uint64_t last = 0;  // highest sequence number received (0: none, for a writer that appeared)
    std::size_t index = 0;   // in missed_.by_writer
  };
  // The writer's position, added (with no sample received) when it is new.
  Position& PositionOf(const WriterId& writer, bool* added);
  const LastAnnounced last_announced_;
  std::map<WriterId, Position> writers_;
  MissedSamples missed_;
};

}  // namespace ara::com::transport
