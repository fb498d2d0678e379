// What became of the frames one camera handed to its pipelines, for the camera's closing summary: per kind of
// output (the H.265 image, the picture) how many were published and, for every other frame, why not, each reason
// with the frames it met named.
//
// Threads: one object per camera and kind, used by that camera's worker only (the summary reads it after the
// worker ended).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace camera_parking {

// A count of frames, the first runs of consecutive frame numbers named.
class FrameList {
 public:
  // Runs of frame numbers kept for the text; later ones are only counted.
  static constexpr std::size_t kNotedRuns = 8;

  void add(std::uint64_t frame);
  std::uint64_t count() const noexcept { return count_; }
  // "0", "1 (frame 7)", "4 (frames 2-4, 9)"; more than kNotedRuns runs end in ", ...".
  std::string text() const;

 private:
  std::uint64_t count_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;  // [first, last], at most kNotedRuns
};

// Why a frame got no H.265 image.
enum class ImageLoss : std::size_t {
  kNotSentToEncoder,  // the in-flight limit: the encoder was not given the frame
  kEncoderFailed,     // the encoder refused the frame, or its stream could not be published
  kLeftInEncoder,     // its stream had not come out of the encoder when the camera stopped
  kWithheld,          // a P picture after a lost image, held back until the next key frame
  kRefused,           // the transport refused the sample
  kNotOffered,        // the service was not offered: nothing was sent
  kNoFrameBuffer,     // the camera's frame buffer could not be read
  kCount,
};

// Why a frame got no picture.
enum class PictureLoss : std::size_t {
  kPreprocessingFailed,
  kNoMemoryBuffer,     // the camera's memory-buffer pool had none free
  kBufferNotReadable,  // the picture's memory buffer could not be read for the send: nothing was sent
  kRefused,
  kNotOffered,
  kNoFrameBuffer,
  kCount,
};

// Published frames and lost ones by reason (Reason: ImageLoss or PictureLoss).
template <typename Reason>
class FrameLedger {
 public:
  static constexpr std::size_t kReasons = static_cast<std::size_t>(Reason::kCount);

  void published(std::uint64_t frame) { published_.add(frame); }
  void publishedLate(std::uint64_t frame) { late_.add(frame); }
  void lost(Reason reason, std::uint64_t frame) { lost_[static_cast<std::size_t>(reason)].add(frame); }

  std::uint64_t publishedCount() const noexcept { return published_.count(); }
  std::uint64_t lateCount() const noexcept { return late_.count(); }
  std::uint64_t lostCount(Reason reason) const noexcept { return lost_[static_cast<std::size_t>(reason)].count(); }
  // Every frame entered: published ones and lost ones.
  std::uint64_t total() const noexcept {
    std::uint64_t sum = published_.count();
    for (const FrameList& list : lost_) sum += list.count();
    return sum;
  }

  // "14 of 16 frames, 1 of them late (frame 9); failed at the encoder: 2 (frames 3-4)": the reasons that are not 0,
  // in their order.
  std::string text(std::uint64_t frames) const;

 private:
  FrameList published_;
  FrameList late_;  // of the published ones
  std::array<FrameList, kReasons> lost_{};
};

// The summary's name of a reason ("not sent to the encoder (in-flight limit)", "failed in preprocessing", ...).
const char* ReasonName(ImageLoss reason) noexcept;
const char* ReasonName(PictureLoss reason) noexcept;

extern template class FrameLedger<ImageLoss>;
extern template class FrameLedger<PictureLoss>;

}  // namespace camera_parking
