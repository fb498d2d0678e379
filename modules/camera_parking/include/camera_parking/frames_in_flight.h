// The frames that one encoder channel has taken and not yet handed back a stream for, oldest first, with the
// stamps they are published with. The channel's worker is its only sender and the encoder hands out streams in
// the order the frames went in, so the n-th stream fetched belongs to the n-th frame sent: counting frames sent
// and streams fetched pairs them, whatever time stamp the encoder echoes.
//
// Each frame keeps its camera buffer (the encoder may read it until it hands out the frame's stream) until its
// stream is fetched or the frame is given up.
//
// Bounded: at most kCapacity frames wait for their streams. Overflow policy kRejectNewest: a frame that finds
// the list full is not sent to the encoder at all (the caller counts it), so every frame sent keeps its stamps.
//
// Threads: one object per encoder channel, used by that channel's worker only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fe_check/check.h"

namespace camera_parking {

// One camera frame as its H.265 image is published: the camera's frame number and its time stamp.
struct FrameStamp {
  std::uint64_t sequence = 0;
  std::uint64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
};

class FramesInFlight {
 public:
  static constexpr std::size_t kCapacity = 4;

  bool empty() const noexcept { return sent_ == fetched_; }
  bool full() const noexcept { return size() == kCapacity; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(sent_ - fetched_); }

  // The encoder took `frame`, reading its picture from the buffer that `input` keeps. Not when full (checked:
  // the caller turns the frame away instead).
  void sent(const FrameStamp& frame, std::shared_ptr<const void> input) {
    FE_CHECK(!full(), "FramesInFlight::sent on a full list");
    Entry& entry = entries_[static_cast<std::size_t>(sent_ % kCapacity)];
    entry.frame = frame;
    entry.input = std::move(input);
    ++sent_;
  }
  // The encoder handed out a stream: it is the oldest frame's, which leaves the list and lets its buffer go. Not
  // when empty (checked).
  FrameStamp fetched() {
    FE_CHECK(!empty(), "FramesInFlight::fetched on an empty list");
    Entry& entry = entries_[static_cast<std::size_t>(fetched_++ % kCapacity)];
    entry.input.reset();
    return entry.frame;
  }

  // The frames still waiting for their streams, oldest first.
  std::vector<FrameStamp> waiting() const {
    std::vector<FrameStamp> frames;
    for (std::uint64_t n = fetched_; n != sent_; ++n)
      frames.push_back(entries_[static_cast<std::size_t>(n % kCapacity)].frame);
    return frames;
  }
  // Gives up every frame still waiting (their buffers go) and returns them, oldest first. Only when no stream of
  // theirs will be fetched any more: a later stream would be paired with a later frame.
  std::vector<FrameStamp> giveUp() {
    std::vector<FrameStamp> frames = waiting();
    while (!empty()) fetched();
    return frames;
  }

 private:
  struct Entry {
    FrameStamp frame;
    std::shared_ptr<const void> input;
  };
  std::array<Entry, kCapacity> entries_{};
  std::uint64_t sent_ = 0;     // frames the encoder took
  std::uint64_t fetched_ = 0;  // streams it handed out
};

}  // namespace camera_parking
