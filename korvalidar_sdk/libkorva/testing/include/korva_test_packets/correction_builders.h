// Builds the correction files of the layouts as bytes (binary) or text, for tests and the emulator.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "korva_test_packets/packet_builders.h"

namespace korva::lidar::test_packets {

// The angle-correction CSV: optionally an "EEFF" delimiter line, a header line, then "id,elevation,azimuth".
struct AngleRow {
  long long id = 0;
  double elevation = 0;  // degrees
  double azimuth = 0;
};
std::string BuildAngleCorrectionCsv(const std::vector<AngleRow>& rows, bool with_delimiter = false);

// A 4.x binary correction. Values are written as given (the parser multiplies them by the resolution); version 3
// writes 16-bit tables and 36000-byte adjust blocks, version 5 32-bit tables and C x 180 curves. Short vectors are
// padded with zeros to the counts.
struct MirrorCorrectionSpec {
  std::uint8_t minor = 5;
  std::uint8_t channels = 0;       // C
  std::uint8_t mirror_frames = 0;  // M
  std::uint8_t resolution = 1;     // R
  std::vector<std::int64_t> start_frames;
  std::vector<std::int64_t> end_frames;
  std::vector<std::int32_t> azimuth_offsets;
  std::vector<std::int32_t> elevation_offsets;
  std::vector<std::int8_t> azimuth_adjust;  // channel c's curve at 180 c
  std::vector<std::int8_t> elevation_adjust;
};
Bytes BuildMirrorCorrection(const MirrorCorrectionSpec& spec);

// A 7.2 binary correction: `azimuths` and `elevations` hold channel ch of column col at ch + channels x col.
struct ColumnCorrectionSpec {
  std::uint8_t format = 0;  // 0: signed 16-bit values, 1: signed 32-bit
  std::uint8_t columns = 0;
  std::uint8_t channels = 0;
  std::uint8_t resolution = 1;
  std::vector<std::int32_t> azimuths;
  std::vector<std::int32_t> elevations;
};
Bytes BuildColumnCorrection(const ColumnCorrectionSpec& spec);

// A 7.2 text correction: a header line, then "channel,column,elevation,azimuth" (ids from 1, degrees).
struct ColumnRow {
  long long channel = 0;
  long long column = 0;
  double elevation = 0;
  double azimuth = 0;
};
std::string BuildColumnCorrectionText(const std::vector<ColumnRow>& rows);

// A 2.4 / 2.5 binary mirror correction: the angles and offsets are written as given (the parser divides them
// by the resolution); short vectors are padded with zeros to `channels`.
struct MirrorAngleCorrectionSpec {
  std::uint8_t minor = 1;
  std::uint8_t channels = 0;     // n
  std::uint16_t resolution = 1;  // r
  std::int16_t alpha = 0;
  std::int16_t beta = 0;
  std::int16_t gamma = 0;
  std::vector<std::int16_t> azimuth_offsets;
  std::vector<std::int16_t> elevation_offsets;
};
Bytes BuildMirrorAngleCorrection(const MirrorAngleCorrectionSpec& spec);
// A plausible correction of `channels` channels at resolution 100: alpha 1.5, beta -0.8, gamma 0.45 degrees,
// azimuth offsets 0.03 i - 0.9 and elevation offsets 0.2 i - 6.4 degrees for channel i.
MirrorAngleCorrectionSpec SampleMirrorAngleCorrection(std::uint8_t channels);

// A 1.4 firetime file: the threshold line, two header lines, then "id,v0,...,v15" (pair p = values 2p, 2p + 1).
struct FiretimeRow {
  long long id = 0;
  std::array<long long, 16> values{};  // nanoseconds
};
std::string Build1_4Firetimes(double threshold, const std::vector<FiretimeRow>& rows);

// A 3.2 firetime file: "EEFF", a header whose fourth field is the mode count, a header, then per laser (from
// id 1) one line of id and firetime per mode. `firetimes[mode][laser]` in microseconds; `lasers` lines.
std::string Build3_2Firetimes(const std::vector<std::vector<float>>& firetimes, std::size_t lasers = 128);

}  // namespace korva::lidar::test_packets
