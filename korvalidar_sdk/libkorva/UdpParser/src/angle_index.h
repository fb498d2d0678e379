// Angle indices into the sine and cosine tables, shared by every packet layout. Every reduction is a floor-mod
// in 64 bits, so negative angles (from corrections, or below -360 degrees) never give a negative index, and an
// angle without a defined integer part gives no index at all.
#pragma once

#include <cstdint>

namespace korva::lidar {

// Entries of the 0.01 degree tables and of the 4.x fine tables (1/25600 degree).
constexpr std::int64_t kAngleSteps = 36000;
constexpr std::int64_t kFineAngleSteps = 9216000;

// value mod steps in [0, steps); steps > 0.
inline std::int64_t FloorMod(std::int64_t value, std::int64_t steps) {
  const std::int64_t rest = value % steps;
  return rest < 0 ? rest + steps : rest;
}

// The integer part (toward zero) of `angle`, floor-mod `steps`, in `*index`. False, `*index` untouched, when
// the angle is not finite or lies outside +/-2^31: the point then carries no position.
inline bool AngleIndex(double angle, std::int64_t steps, std::int64_t* index) {
  if (!(angle > -2147483648.0 && angle < 2147483648.0)) return false;  // NaN fails both comparisons
  *index = FloorMod(static_cast<std::int64_t>(angle), steps);
  return true;
}

}  // namespace korva::lidar
