// The angle-correction CSV of the spinning layouts, parsed into staging: an optional "EEFF" (or "eeff")
// delimiter line, a header line, then data lines of laser id (from 1), elevation and azimuth offset in degrees.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "korva/lidar/general_parser.h"

namespace korva::lidar {

struct AngleCorrectionCsv {
  // Entry id - 1 for the ids 1 to 512; other ids are not stored.
  std::array<double, kMaxCorrectionLasers> elevation{};
  std::array<double, kMaxCorrectionLasers> azimuth{};
  std::bitset<kMaxCorrectionLasers> stored;  // the entries a line filled
  // Data lines counted (lines of more than two fields), at most 512: later lines are not read.
  std::size_t lines = 0;

  // The lasers the text describes: ids 1 to n, each stored by a line with a finite elevation and azimuth, n at
  // most the data lines. The first laser without one (an id missing or given twice, an angle that is no number)
  // ends them: its points would be computed on a zero or no angle.
  std::size_t DescribedLasers() const;
};

// False for an empty text or a data line whose id, elevation or azimuth is not a number. A laser id other than
// its line number, or above 511, prints "laser id is wrong in correction file. laser Id:<id>, line<n>".
bool ParseAngleCorrectionCsv(const std::uint8_t* data, std::size_t size, AngleCorrectionCsv* out);

}  // namespace korva::lidar
