// The frames that one encoder channel has taken and not yet handed back a stream for, oldest first, with the
// stamps they are published with. The channel's worker is its only sender and the encoder hands out streams in
// the order the frames went in, so the n-th stream fetched belongs to the n-th frame sent: counting frames sent
// and streams fetched pairs them, whatever time stamp the encoder echoes.
//
// Bounded: at most kCapacity frames wait for their streams. Overflow policy kRejectNewest: a frame that finds
// the list full is not sent to the encoder at all (counted in rejected()), so every frame sent keeps its stamps.
//
// Threads: one object per encoder channel, used by that channel's worker only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

  // The encoder took `frame`. Not when full (checked: the caller rejects instead).
  void sent(const FrameStamp& frame) {
    FE_CHECK(!full(), "FramesInFlight::sent on a full list");
    frames_[static_cast<std::size_t>(sent_ % kCapacity)] = frame;
    ++sent_;
  }
  // A frame that found the list full and was not sent.
  void reject() noexcept { ++rejected_; }
  // The encoder handed out a stream: it is the oldest frame's, which leaves the list. Not when empty (checked).
  FrameStamp fetched() {
    FE_CHECK(!empty(), "FramesInFlight::fetched on an empty list");
    return frames_[static_cast<std::size_t>(fetched_++ % kCapacity)];
  }

  // The frames still waiting for their streams, oldest first.
  std::vector<FrameStamp> waiting() const {
    std::vector<FrameStamp> frames;
    for (std::uint64_t n = fetched_; n != sent_; ++n)
      frames.push_back(frames_[static_cast<std::size_t>(n % kCapacity)]);
    return frames;
  }

  std::uint64_t rejected() const noexcept { return rejected_; }

 private:
  std::array<FrameStamp, kCapacity> frames_{};
  std::uint64_t sent_ = 0;     // frames the encoder took
  std::uint64_t fetched_ = 0;  // streams it handed out
  std::uint64_t rejected_ = 0;
};

}  // namespace camera_parking
