#include "korva_test_packets/correction_builders.h"

#include <cstdio>

namespace korva::lidar::test_packets {

namespace {
template <typename T>
T At(const std::vector<T>& values, std::size_t i) {
  return i < values.size() ? values[i] : T{};
}
void Append(Bytes& b, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.6f", value);
  return text;
}
}  // namespace

std::string BuildAngleCorrectionCsv(const std::vector<AngleRow>& rows, bool with_delimiter) {
  std::string text = with_delimiter ? "EEFF,1,1\n" : "";
  text += "Laser id,Elevation,Azimuth\n";
  for (const AngleRow& row : rows) {
    text += std::to_string(row.id) + "," + Number(row.elevation) + "," + Number(row.azimuth) + "\n";
  }
  return text;
}

Bytes BuildMirrorCorrection(const MirrorCorrectionSpec& spec) {
  const bool v3 = spec.minor == 3;
  const std::size_t width = v3 ? 2 : 4;
  Bytes b = {0xEE, 0xFF, 4, spec.minor, spec.channels, 0, spec.mirror_frames, 0, 0, 0, 0, 0, 0, 0, 0,
             spec.resolution};
  for (std::size_t i = 0; i < spec.mirror_frames; ++i) Append(b, static_cast<std::uint64_t>(At(spec.start_frames, i)), width);
  for (std::size_t i = 0; i < spec.mirror_frames; ++i) Append(b, static_cast<std::uint64_t>(At(spec.end_frames, i)), width);
  for (std::size_t i = 0; i < spec.channels; ++i) {
    Append(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(At(spec.azimuth_offsets, i))), width);
  }
  for (std::size_t i = 0; i < spec.channels; ++i) {
    Append(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(At(spec.elevation_offsets, i))), width);
  }
  const std::size_t adjust = v3 ? 36000 : spec.channels * std::size_t{180};
  for (std::size_t i = 0; i < adjust; ++i) b.push_back(static_cast<std::uint8_t>(At(spec.azimuth_adjust, i)));
  for (std::size_t i = 0; i < adjust; ++i) b.push_back(static_cast<std::uint8_t>(At(spec.elevation_adjust, i)));
  for (std::size_t i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i));  // trailer
  return b;
}

Bytes BuildColumnCorrection(const ColumnCorrectionSpec& spec) {
  const std::size_t width = spec.format == 0 ? 2 : 4;
  Bytes b = {0xEE, 0xFF, 1, spec.format, 0, 0, spec.columns, spec.channels, spec.resolution};
  const std::size_t values = std::size_t{spec.columns} * spec.channels;
  for (std::size_t i = 0; i < values; ++i) {
    Append(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(At(spec.azimuths, i))), width);
  }
  for (std::size_t i = 0; i < values; ++i) {
    Append(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(At(spec.elevations, i))), width);
  }
  for (std::size_t i = 0; i < 32; ++i) b.push_back(0);  // trailer
  return b;
}

std::string BuildColumnCorrectionText(const std::vector<ColumnRow>& rows) {
  std::string text = "Channel,Column,Elevation,Azimuth\n";
  for (const ColumnRow& row : rows) {
    text += std::to_string(row.channel) + "," + std::to_string(row.column) + "," + Number(row.elevation) + "," +
            Number(row.azimuth) + "\n";
  }
  return text;
}

}  // namespace korva::lidar::test_packets
