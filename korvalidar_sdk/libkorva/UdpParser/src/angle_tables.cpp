#include "angle_tables.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "angle_index.h"

namespace korva::lidar {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The fine tables are read at scattered indices: on 2 MB pages they need few TLB entries.
float* AllocateTables(std::size_t floats) {
  const std::size_t bytes = (floats * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
  void* block = std::aligned_alloc(kHugePage, bytes);
  if (block == nullptr) throw std::bad_alloc();
  (void)::madvise(block, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the tables work all the same
  return static_cast<float*>(block);
}
}  // namespace

void AngleTable::Free::operator()(float* block) const { std::free(block); }

// Sine of one quarter turn computed, the rest by symmetry: sin(pi - x) = sin(x), sin(pi + x) = -sin(x),
// cos(x) = sin(x + pi / 2).
AngleTable::AngleTable(std::int64_t size)
    : size_(static_cast<std::size_t>(size)), block_(AllocateTables(2 * static_cast<std::size_t>(size))) {
  sin_ = block_.get();
  cos_ = block_.get() + size_;
  const std::int64_t quarter = size / 4;
  const std::int64_t half = size / 2;
  const double step = 2.0 * M_PI / static_cast<double>(size);
  for (std::int64_t i = 0; i <= quarter; ++i) {
    const float value = static_cast<float>(std::sin(static_cast<double>(i) * step));
    sin_[i] = value;
    sin_[half - i] = value;
    sin_[FloorMod(half + i, size)] = -value;
    sin_[FloorMod(size - i, size)] = i == 0 ? 0.0f : -value;
  }
  for (std::int64_t i = 0; i < size; ++i) cos_[i] = sin_[FloorMod(i + quarter, size)];
}

const AngleTable& CoarseAngleTable() {
  static const AngleTable table(kAngleSteps);
  return table;
}

const AngleTable& FineAngleTable() {
  static const AngleTable table(kFineAngleSteps);
  return table;
}

}  // namespace korva::lidar
