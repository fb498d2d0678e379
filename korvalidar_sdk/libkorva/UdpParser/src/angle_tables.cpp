#include "angle_tables.h"

#include <cmath>

#include "angle_index.h"

namespace korva::lidar {

namespace {
// Sine of one quarter turn computed, the rest by symmetry (size is a multiple of 4): sin(pi - x) = sin(x),
// sin(pi + x) = -sin(x), cos(x) = sin(x + pi / 2).
AngleTable BuildTable(std::int64_t size) {
  AngleTable table;
  table.sin.assign(static_cast<std::size_t>(size), 0.0f);
  table.cos.assign(static_cast<std::size_t>(size), 0.0f);
  const std::int64_t quarter = size / 4;
  const std::int64_t half = size / 2;
  const double step = 2.0 * M_PI / static_cast<double>(size);
  for (std::int64_t i = 0; i <= quarter; ++i) {
    const float value = static_cast<float>(std::sin(static_cast<double>(i) * step));
    table.sin[static_cast<std::size_t>(i)] = value;
    table.sin[static_cast<std::size_t>(half - i)] = value;
    table.sin[static_cast<std::size_t>(FloorMod(half + i, size))] = -value;
    table.sin[static_cast<std::size_t>(FloorMod(size - i, size))] = i == 0 ? 0.0f : -value;
  }
  for (std::int64_t i = 0; i < size; ++i) {
    table.cos[static_cast<std::size_t>(i)] = table.sin[static_cast<std::size_t>(FloorMod(i + quarter, size))];
  }
  return table;
}
}  // namespace

const AngleTable& CoarseAngleTable() {
  static const AngleTable table = BuildTable(kAngleSteps);
  return table;
}

const AngleTable& FineAngleTable() {
  static const AngleTable table = BuildTable(kFineAngleSteps);
  return table;
}

}  // namespace korva::lidar
