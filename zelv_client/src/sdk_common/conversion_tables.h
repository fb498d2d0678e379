// Read-only tables of the conversion to Cartesian points: sines and cosines by raw angle, the per-model geometric
// corrections and the scan-row tables. Built once during static initialisation (and on first use).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvar::conversion {

constexpr size_t kTrigEntries = 65537;  // i * pi / 32768 for i = 0 .. 65536

// CorrectionTableA: [row][column][channel][x, z], units of 2.5 mm; cells of 512 angle counts.
constexpr int kCorrARows = 16;
constexpr int kCorrAColumns = 64;
constexpr int kCorrASourceRows = 13;     // vertical cells -6 .. 6
constexpr int kCorrASourceColumns = 45;  // horizontal cells -22 .. 22
constexpr int kCorrARowOffset = 6;
constexpr int kCorrAColumnOffset = 22;
constexpr double kCorrAUnitM = 0.0025;

// CorrectionTableB: [row = scan_row][column][dx, dy, dz], millimetres.
constexpr int kCorrBRows = 192;
constexpr int kCorrBColumns = 64;
constexpr int kCorrBSourceColumns = 55;
constexpr int kCorrBColumnBase = 13824;  // angle counts added before the column division
constexpr double kCorrBUnitM = 0.001;

constexpr int kCellCounts = 512;  // angle counts per correction cell

constexpr int kRowTableSize = 48;  // scan_line * 4 + channel
constexpr uint32_t kMaxTableScanLine = kRowTableSize / 4 - 1;

struct Tables {
  float sin[kTrigEntries];
  float cos[kTrigEntries];
  int8_t CorrectionTableA[kCorrARows][kCorrAColumns][4][2];
  int8_t CorrectionTableB[kCorrBRows][kCorrBColumns][3];
  uint8_t RowTable[2][kRowTableSize];  // [0] source type 5, [1] source type 7
};
static_assert(sizeof(Tables::CorrectionTableA) == 8192 && sizeof(Tables::CorrectionTableB) == 36864,
              "correction table sizes of the LiDAR model");

const Tables& tables();

// Vertical offset (angle counts) added to channels 1..3 for a spherical source type (0 for channel 0).
int16_t ChannelVOffset(uint32_t source_type, uint32_t channel);

// The calibration source values the byte tables are built from (metres for A, millimetres for B).
void correction_a_source(int channel, int row, int column, double* x_m, double* z_m);
void correction_b_source(int row, int column, double* dx_mm, double* dy_mm, double* dz_mm);

// Floor modulo: the result lies in 0 .. m-1 for any a.
constexpr int floor_mod(int a, int m) { return ((a % m) + m) % m; }
// Floor division by a positive divisor.
constexpr int floor_div(int a, int m) { return a >= 0 ? a / m : -((-a + m - 1) / m); }

}  // namespace zelvar::conversion
