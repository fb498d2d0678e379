// Keeps one camera's published H.265 stream decodable for its receivers. When an image of the camera does not
// reach them (the node dropped its stream, or the transport refused its sample), every later P picture refers to
// a picture they lack: those are withheld until the camera's next key frame, which refers to nothing earlier.
//
// Threads: one object per camera, used by that camera's worker only.
#pragma once

#include <cstdint>

namespace camera_parking {

class H265Continuity {
 public:
  // An image of the camera did not reach the receivers. True when this starts an episode of withholding (the
  // caller says so once per episode).
  bool lost() noexcept;
  // Whether the image of a frame may go out: a key picture ends an episode; a P picture during one is withheld
  // and counted.
  bool admit(bool key_picture) noexcept;

  bool withholding() const noexcept { return withholding_; }
  // P pictures withheld since the start.
  std::uint64_t withheldCount() const noexcept { return withheld_; }

 private:
  bool withholding_ = false;
  std::uint64_t withheld_ = 0;
};

}  // namespace camera_parking
