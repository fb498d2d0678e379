// Keeps one camera's published H.265 stream decodable for its receivers. When an image of the camera does not
// reach them (the node dropped its stream, or the transport refused its sample), every later P picture refers to
// a picture they lack: those are withheld until the camera's next key frame, which refers to nothing earlier.
// Also notes, for the closing summary, which frames were published late and which were withheld.
//
// Threads: one object per camera, used by that camera's worker only (the summary reads it after the worker
// ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace camera_parking {

class H265Continuity {
 public:
  // Runs of frame numbers kept per list for the note; later ones are only counted.
  static constexpr std::size_t kNotedRuns = 8;

  // An image of the camera did not reach the receivers. True when this starts an episode of withholding (the
  // caller says so once per episode).
  bool lost() noexcept;
  // Whether the image of frame `frame` may go out: a key picture ends an episode; a P picture during one is
  // withheld and noted.
  bool admit(std::uint64_t frame, bool key_picture);
  // The node dropped the stream of frame `frame` (noted as withheld); starts an episode like lost().
  bool dropped(std::uint64_t frame);
  // The image of frame `frame` went out after a later frame had been sent to the encoder.
  void publishedLate(std::uint64_t frame);
  // The stream of frame `frame` was still not out of the encoder when the camera stopped.
  void leftInEncoder(std::uint64_t frame);

  bool withholding() const noexcept { return withholding_; }
  std::uint64_t lateCount() const noexcept { return late_.count; }
  std::uint64_t withheldCount() const noexcept { return withheld_.count; }
  // "published late: 1 (frame 9); withheld: 0", then "; left in the encoder: 1 (frame 15)" when there are such;
  // runs of frames as "10-15", more than kNotedRuns end in ", ...".
  std::string note() const;

 private:
  struct Frames {
    std::uint64_t count = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [first, last], at most kNotedRuns
    void add(std::uint64_t frame);
    std::string text() const;
  };

  bool withholding_ = false;
  Frames late_;
  Frames withheld_;
  Frames left_;
};

}  // namespace camera_parking
