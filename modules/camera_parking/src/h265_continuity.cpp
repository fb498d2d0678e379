#include "camera_parking/h265_continuity.h"

namespace camera_parking {

bool H265Continuity::lost() noexcept {
  const bool starts = !withholding_;
  withholding_ = true;
  return starts;
}

bool H265Continuity::admit(std::uint64_t frame, bool key_picture) {
  if (key_picture) {
    withholding_ = false;
    return true;
  }
  if (withholding_) withheld_.add(frame);
  return !withholding_;
}

bool H265Continuity::dropped(std::uint64_t frame) {
  withheld_.add(frame);
  return lost();
}

void H265Continuity::publishedLate(std::uint64_t frame) { late_.add(frame); }

void H265Continuity::leftInEncoder(std::uint64_t frame) { left_.add(frame); }

void H265Continuity::Frames::add(std::uint64_t frame) {
  ++count;
  if (!runs.empty() && runs.back().second + 1 == frame) {
    runs.back().second = frame;
  } else if (runs.size() < kNotedRuns) {
    runs.emplace_back(frame, frame);
  }
}

std::string H265Continuity::Frames::text() const {
  std::string text = std::to_string(count);
  if (runs.empty()) return text;
  const bool one = runs.size() == 1 && runs[0].first == runs[0].second;
  text += one ? " (frame " : " (frames ";
  std::uint64_t named = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(runs[i].first);
    if (runs[i].second != runs[i].first) text += "-" + std::to_string(runs[i].second);
    named += runs[i].second - runs[i].first + 1;
  }
  if (named < count) text += ", ...";
  return text + ")";
}

std::string H265Continuity::note() const {
  std::string text = "published late: " + late_.text() + "; withheld: " + withheld_.text();
  if (left_.count != 0) text += "; left in the encoder: " + left_.text();
  return text;
}

}  // namespace camera_parking
