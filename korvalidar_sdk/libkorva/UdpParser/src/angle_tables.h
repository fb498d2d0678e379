// The sine and cosine tables of the point computation, built once per process on first use and shared by every
// parser (the 4.x fine tables alone are about 74 MB). Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace korva::lidar {

struct AngleTable {
  std::vector<float> sin;  // entry i: sin(i * 2 pi / size)
  std::vector<float> cos;
};

// 36000 entries: 0.01 degree steps.
const AngleTable& CoarseAngleTable();
// 9,216,000 entries: 1/25600 degree steps.
const AngleTable& FineAngleTable();

}  // namespace korva::lidar
