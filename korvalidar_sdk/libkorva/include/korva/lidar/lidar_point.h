// The point type of the library's frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korva::lidar {

struct LidarPointXYZIRT {
  float x;            // metres, after the transform
  float y;
  float z;
  float intensity;    // reflectivity 0 to 255
  std::uint16_t ring; // channel (laser) index within the block, 0-based
  double timestamp;   // seconds since the epoch (the packet's sensor time)
};

static_assert(sizeof(LidarPointXYZIRT) == 32 && offsetof(LidarPointXYZIRT, ring) == 16 &&
                  offsetof(LidarPointXYZIRT, timestamp) == 24,
              "frames hold 32-byte points; consumers read ring at 16 and timestamp at 24");

}  // namespace korva::lidar
