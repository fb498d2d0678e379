/*
 * Counts frames, notes which ones they were as runs of consecutive numbers, and words the result
 * as one summary line. FrameList keeps an exact count beside a bounded list of runs.
 * FrameLedger::text joins such lists for the published, late and lost frames, and ReasonName,
 * overloaded for each reason type, gives the words for a loss.
 */
#include "camera_parking/frame_ledger.h"

namespace camera_parking {

void FrameList::add(std::uint64_t frame) {
  ++count_;
  // Only the last run can grow, even when the list is full; a repeated or earlier number needs a
  // run of its own. Frames 9, 10 and 12 give the runs 9-10 and 12.
  if (!runs_.empty() && runs_.back().second + 1 == frame) {
    runs_.back().second = frame;
  } else if (runs_.size() < kNotedRuns) {
    runs_.emplace_back(frame, frame);
  }
}

std::string FrameList::text() const {
  std::string text = std::to_string(count_);
  if (runs_.empty()) return text;
  const bool one = runs_.size() == 1 && runs_[0].first == runs_[0].second;
  text += one ? " (frame " : " (frames ";
  std::uint64_t named = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(runs_[i].first);
    if (runs_[i].second != runs_[i].first) text += "-" + std::to_string(runs_[i].second);
    named += runs_[i].second - runs_[i].first + 1;
  }
  // Frames that found no room for a new run are in the count but in no run; the dots stand for
  // them.
  if (named < count_) text += ", ...";
  return text + ")";
}

const char* ReasonName(ImageLoss reason) noexcept {
  switch (reason) {
    case ImageLoss::kNotSentToEncoder:
      return "not sent to the encoder (in-flight limit)";
    case ImageLoss::kEncoderFailed:
      return "failed at the encoder";
    case ImageLoss::kLeftInEncoder:
      return "left in the encoder";
    case ImageLoss::kWithheld:
      return "withheld";
    case ImageLoss::kRefused:
      return "refused by the transport";
    case ImageLoss::kNotOffered:
      return "service not offered";
    case ImageLoss::kNoFrameBuffer:
      return "no frame buffer";
    case ImageLoss::kCount:
      break;
  }
  return "?";
}

const char* ReasonName(PictureLoss reason) noexcept {
  switch (reason) {
    case PictureLoss::kPreprocessingFailed:
      return "failed in preprocessing";
    case PictureLoss::kNoMemoryBuffer:
      return "no memory buffer";
    case PictureLoss::kBufferNotReadable:
      return "buffer not readable";
    case PictureLoss::kRefused:
      return "refused by the transport";
    case PictureLoss::kNotOffered:
      return "service not offered";
    case PictureLoss::kNoFrameBuffer:
      return "no frame buffer";
    case PictureLoss::kCount:
      break;
  }
  return "?";
}

template <typename Reason>
std::string FrameLedger<Reason>::text(std::uint64_t frames) const {
  std::string text = std::to_string(published_.count()) + " of " + std::to_string(frames) + " frames";
  if (late_.count() != 0) {
    const std::string late = late_.text();  // "2 (frames 9-10)"
    const std::size_t space = late.find(' ');
    // Splits the text at its first space: "2 (frames 9-10)" becomes ", 2 of them late (frames
    // 9-10)".
    text += ", " + late.substr(0, space) + " of them late" + (space == std::string::npos ? "" : late.substr(space));
  }
  for (std::size_t i = 0; i < kReasons; ++i) {
    if (lost_[i].count() == 0) continue;
    text += std::string("; ") + ReasonName(static_cast<Reason>(i)) + ": " + lost_[i].text();
  }
  return text;
}

// The template's body is in this source file, so a ledger over another reason type needs its own
// instantiation here to link.
template class FrameLedger<ImageLoss>;
template class FrameLedger<PictureLoss>;

}  // namespace camera_parking
