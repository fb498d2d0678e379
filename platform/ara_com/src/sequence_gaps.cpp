/*
 * Counts samples that did not arrive, per writer and in total, from jumps in each writer's
 * sequence numbers. Note takes a received sample, Appeared registers a writer before its first
 * one, and Missed adds what writers have announced beyond the last sample received.
 */
#include "ara/com/transport/sequence_gaps.h"

#include <cstdio>

namespace ara::com::transport {

std::string ToString(const WriterId& writer) {
  char text[40];
  unsigned words[4] = {};
  for (std::size_t i = 0; i < writer.size(); ++i) words[i / 4] = (words[i / 4] << 8) | writer[i];
  std::snprintf(text, sizeof(text), "%x:%x:%x:%x", words[0], words[1], words[2], words[3]);
  return text;
}

SequenceGaps::Position& SequenceGaps::PositionOf(const WriterId& writer, bool* added) {
  auto [it, inserted] = writers_.try_emplace(writer);
  if (inserted) {
    it->second.index = missed_.by_writer.size();
    missed_.by_writer.push_back({ToString(writer), 0, 0});
  }
  *added = inserted;
  return it->second;
}

std::uint64_t SequenceGaps::Note(const WriterId& writer, std::uint64_t sequence) {
  if (sequence == 0) return 0;
  bool first = false;
  Position& position = PositionOf(writer, &first);
  WriterSamples& samples = missed_.by_writer[position.index];
  ++samples.received;
  std::uint64_t missed = 0;
  // Last 5, then 9 counts 3 missed (6, 7, 8). A first sample from a writer not yet known sets the
  // starting point without a gap; a repeat or an older number counts as received and leaves last
  // alone.
  if (!first && sequence > position.last + 1) missed = sequence - position.last - 1;
  if (first || sequence > position.last) position.last = sequence;
  samples.missed += missed;
  missed_.total += missed;
  return missed;
}

void SequenceGaps::Appeared(const WriterId& writer) {
  bool added = false;
  PositionOf(writer, &added);  // new: last 0, so its first sample counts what came before it
}

MissedSamples SequenceGaps::Missed() const {
  // Works on a copy, so repeated calls do not add the announced tail twice.
  MissedSamples missed = missed_;
  if (!last_announced_) return missed;
  for (const auto& [writer, position] : writers_) {
    const std::uint64_t last = last_announced_(writer);
    if (last <= position.last) continue;
    missed.by_writer[position.index].missed += last - position.last;
    missed.total += last - position.last;
  }
  return missed;
}

}  // namespace ara::com::transport
