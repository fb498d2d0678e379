/*
 * Computes the conversion's lookup tables from closed formulas and a few measured cells, then
 * hands them out read-only. tables() fills one static object on its first call, and a
 * namespace-scope reference makes that call during static initialisation. The two correction
 * sources return unrounded metres or millimetres, which fill() rounds to signed bytes. The channel
 * offsets are separate constants and do not depend on the tables.
 */
#include "conversion_tables.h"

#include <cmath>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("zelv_conversion");

namespace zelvar::conversion {

namespace {

// Calibration surface of the LiDAR model for correction A (metres), per channel at the centre cell; the
// measured centre values of channels 0 and 3 are exact.
constexpr double kCentreX[4] = {-0.01906, -0.01853, -0.01800, -0.01747};
constexpr double kCentreZ[4] = {0.03027, 0.03054, 0.03081, 0.03108};

// Measured cells of correction B (millimetres): {row, column, dx, dy, dz}.
struct MeasuredCell {
  int row;
  int column;
  double dx, dy, dz;
};
constexpr MeasuredCell kMeasuredB[] = {
    {0, 0, 18.665, 31.716, 17.082},
    {0, 1, 18.453, 32.118, 14.738},
    {0, 2, 18.249, 32.370, 12.388},
    {100, 27, -21.641, -0.698, -51.301},
};

void fill(Tables* t) {
  for (size_t i = 0; i < kTrigEntries; ++i) {
    const double angle = static_cast<double>(i) * M_PI / 32768.0;
    t->sin[i] = static_cast<float>(std::sin(angle));
    t->cos[i] = static_cast<float>(std::cos(angle));
  }

  for (int row = 0; row < kCorrARows; ++row) {
    for (int column = 0; column < kCorrAColumns; ++column) {
      for (int channel = 0; channel < 4; ++channel) {
        int8_t* cell = t->CorrectionTableA[row][column][channel];
        cell[0] = cell[1] = 0;
        // Cells beyond the 13 by 45 source area stay zero, so an index that lands there applies no
        // correction.
        if (row >= kCorrASourceRows || column >= kCorrASourceColumns) continue;
        double x = 0, z = 0;
        correction_a_source(channel, row, column, &x, &z);
        // Rounds to the nearest unit: the centre cell of channel 0 has x = -0.01906 m, or -7.624
        // units, stored as -8 (-20 mm). The formulas stay within about -12 to 16 units, so the
        // cast cannot overflow.
        cell[0] = static_cast<int8_t>(std::floor(x / kCorrAUnitM + 0.5));
        cell[1] = static_cast<int8_t>(std::floor(z / kCorrAUnitM + 0.5));
      }
    }
  }

  for (int row = 0; row < kCorrBRows; ++row) {
    for (int column = 0; column < kCorrBColumns; ++column) {
      int8_t* cell = t->CorrectionTableB[row][column];
      cell[0] = cell[1] = cell[2] = 0;
      if (column >= kCorrBSourceColumns) continue;
      double v[3];
      correction_b_source(row, column, &v[0], &v[1], &v[2]);
      for (int k = 0; k < 3; ++k) {
        const double q = std::floor(v[k] + 0.5);
        // Checked before the cast, because converting a double outside the int8_t range is
        // undefined.
        ZELV_CHECK(q >= -128.0 && q <= 127.0, "q %f out of range", q);
        cell[k] = static_cast<int8_t>(q);
      }
    }
  }

  for (int i = 0; i < kRowTableSize; ++i) {
    t->RowTable[0][i] = static_cast<uint8_t>(i);
    // Swaps the order of a 12 by 4 grid: index 13 gives 4 * 1 + 1 = 5. Each value from 0 to 47
    // occurs once.
    t->RowTable[1][i] = static_cast<uint8_t>(4 * (i % 12) + i / 12);
  }
}

}  // namespace

void correction_a_source(int channel, int row, int column, double* x_m, double* z_m) {
  const double dr = (row - kCorrARowOffset) / 6.0;         // -1 .. 1
  const double dc = (column - kCorrAColumnOffset) / 22.0;  // -1 .. 1
  *x_m = kCentreX[channel] + 0.004 * dr - 0.005 * dc * dc;
  *z_m = kCentreZ[channel] + 0.003 * dr + 0.0035 * dc * dc;
}

void correction_b_source(int row, int column, double* dx_mm, double* dy_mm, double* dz_mm) {
  // Measured cells take precedence over the formula, which at row 0, column 1 would give dx =
  // 18.459 instead of 18.453.
  for (const MeasuredCell& cell : kMeasuredB) {
    if (cell.row == row && cell.column == column) {
      *dx_mm = cell.dx;
      *dy_mm = cell.dy;
      *dz_mm = cell.dz;
      return;
    }
  }
  const double bend = std::sin(M_PI * row / 200.0);
  *dx_mm = 18.665 - 0.206 * column - 34.75 * bend;
  *dy_mm = 31.716 + 0.33 * column - 41.324 * bend;
  *dz_mm = 17.082 - 2.345 * column + 0.0434 * column * column - 36.7 * bend;
}

int16_t ChannelVOffset(uint32_t source_type, uint32_t channel) {
  static constexpr int16_t kOffsets[3][4] = {
      {0, 196, 392, 588},  // types 1 and 9
      {0, 240, 480, 720},  // type 7
      {0, 0, 0, 0},        // type 5
  };
  // The bound must be tested before the channel indexes the array.
  if (channel > 3) return 0;
  switch (source_type) {
    case 1:
    case 9:
      return kOffsets[0][channel];
    case 7:
      return kOffsets[1][channel];
    default:
      return kOffsets[2][channel];
  }
}

const Tables& tables() {
  static Tables storage;
  // Initialisation of a local static is thread-safe, so fill() runs once and concurrent first
  // callers wait for it.
  static const bool built = (fill(&storage), true);
  (void)built;
  return storage;
}

namespace {
// Builds the tables during static initialisation, before any conversion.
[[maybe_unused]] const Tables& g_tables_at_start = tables();
}  // namespace

}  // namespace zelvar::conversion
