// Refill preparation of point-cloud samples: the refill thread reserves room for a full scan, so that
// copying a scan into the sample does not grow the point sequence on the publishing thread.
#pragma once

#include <cstddef>

#include "ap-cm-wrapper/pub/RefillPreparation.h"
#include "types/lidar_point_cloud.h"

namespace ap::cm {

// Points reserved in every refilled LidarPointCloudNew sample (33,600,000 bytes).
inline constexpr std::size_t kLidarRefillPointCapacity = 2'100'000;
static_assert(kLidarRefillPointCapacity * sizeof(LidarPoint) == 33'600'000, "reserve is sized in 16-byte points");

template <>
struct RefillPreparation<LidarPointCloudNew> {
  static void Prepare(LidarPointCloudNew& cloud) { cloud.points.reserve(kLidarRefillPointCapacity); }
};

}  // namespace ap::cm
