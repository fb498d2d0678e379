// The sine and cosine tables of the point computation, built once per process on first use and shared by every
// parser (the 4.x fine tables alone are about 74 MB). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korva::lidar {

class AngleTable {
 public:
  // Entry i of each: sin and cos of i * 2 pi / size (size a multiple of 4).
  explicit AngleTable(std::int64_t size);
  AngleTable(const AngleTable&) = delete;
  AngleTable& operator=(const AngleTable&) = delete;

  const float* sin() const { return sin_; }
  const float* cos() const { return cos_; }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float* block) const;
  };
  std::size_t size_;
  std::unique_ptr<float, Free> block_;  // both tables, in memory that may use huge pages
  float* sin_;
  float* cos_;
};

// 36000 entries: 0.01 degree steps.
const AngleTable& CoarseAngleTable();
// 9,216,000 entries: 1/25600 degree steps.
const AngleTable& FineAngleTable();

}  // namespace korva::lidar
