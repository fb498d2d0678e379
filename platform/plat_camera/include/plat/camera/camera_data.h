// One frame delivered by a camera.
#pragma once

#include <cstdint>
#include <memory>

#include "plat/plat_mbuf.h"

namespace plat::camera {

struct CameraData {
  std::uint32_t cameraId = 0;
  std::uint64_t sequence = 0;       // frames produced by this camera before this one (dropped ones included)
  std::uint64_t timestampSec = 0;   // capture time: CLOCK_REALTIME plus the stand-in's stamp offset
  std::uint64_t timestampNsec = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The contiguous NV12 picture (Y plane, then the interleaved UV plane: width x height x 3 / 2 bytes), lent from
  // the camera's ring of buffers; it goes back to the ring when the last copy of this record is destroyed.
  std::shared_ptr<plat::PlatMbuf> buffer;
};

}  // namespace plat::camera
