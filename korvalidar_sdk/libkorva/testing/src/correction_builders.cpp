/*
 * Turns small specs and row lists into angle correction and firetime data for tests, either as CSV
 * text or as bytes. The binary builders share one pattern: a header holding the counts, then each
 * array in turn through Append, then 32 closing bytes. No offsets are written, so the order of the
 * loops is the layout itself, and At fills short arrays with zeros to keep everything after them
 * in place. The text builders write their heading lines and then one line per row or laser. No
 * state is kept between calls.
 */
#include "korva_test_packets/correction_builders.h"

#include <cstdio>

namespace korva::lidar::test_packets {

namespace {
// An empty vector reads as all zeros, so a spec needs to name only the values a test cares about.
template <typename T>
T At(const std::vector<T>& values, std::size_t i) {
  return i < values.size() ? values[i] : T{};
}
// Low byte first. A negative value sign-extended to 64 bits keeps its two's complement when cut to
// `width` bytes: -2 in 2 bytes is FE FF. The width must not exceed 8, since a shift by 64 bits is
// undefined.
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
  // Minor 3 stores frame limits and offsets in 2 bytes, any other minor in 4. Minor 5 with 128
  // channels and 3 mirror frames gives 16 + 24 + 1024 + 46080 + 32 = 47176 bytes.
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
  // Entries in each adjustment table: 36000 for minor 3 whatever the channel count, otherwise 180
  // per channel, so 23040 for 128 channels.
  const std::size_t adjust = v3 ? 36000 : spec.channels * std::size_t{180};
  for (std::size_t i = 0; i < adjust; ++i) b.push_back(static_cast<std::uint8_t>(At(spec.azimuth_adjust, i)));
  for (std::size_t i = 0; i < adjust; ++i) b.push_back(static_cast<std::uint8_t>(At(spec.elevation_adjust, i)));
  for (std::size_t i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i));  // trailer
  return b;
}

Bytes BuildColumnCorrection(const ColumnCorrectionSpec& spec) {
  const std::size_t width = spec.format == 0 ? 2 : 4;
  Bytes b = {0xEE, 0xFF, 1, spec.format, 0, 0, spec.columns, spec.channels, spec.resolution};
  // One value per column and channel, taken in the flat order of the spec's vectors. With 0
  // columns only the 9-byte header and the trailer remain.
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

Bytes BuildMirrorAngleCorrection(const MirrorAngleCorrectionSpec& spec) {
  Bytes b = {0xEE, 0xFF, 1, spec.minor, 0, 0, spec.channels, 0};
  Append(b, spec.resolution, 2);
  // A beta of -80 goes out as B0 FF. These angles close a 16-byte header, so 64 channels give 16 +
  // 3 * 128 + 32 = 432 bytes.
  for (const std::int16_t angle : {spec.alpha, spec.beta, spec.gamma}) Append(b, static_cast<std::uint16_t>(angle), 2);
  for (std::size_t i = 0; i < spec.channels; ++i) Append(b, static_cast<std::uint16_t>(At(spec.azimuth_offsets, i)), 2);
  for (std::size_t i = 0; i < spec.channels; ++i) {
    Append(b, static_cast<std::uint16_t>(At(spec.elevation_offsets, i)), 2);
  }
  // All zero, yet it has to be written: without it the closing blocks would move up by two bytes
  // per channel.
  for (std::size_t i = 0; i < spec.channels; ++i) Append(b, 0, 2);  // the third array
  for (std::size_t i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));  // the two blocks
  return b;
}

MirrorAngleCorrectionSpec SampleMirrorAngleCorrection(std::uint8_t channels) {
  MirrorAngleCorrectionSpec spec;
  spec.channels = channels;
  spec.resolution = 100;
  spec.alpha = 150;
  spec.beta = -80;
  spec.gamma = 45;
  // Given more than 32 channels, both ramps take either sign: azimuth rises from -90 through 0 at
  // channel 30, elevation from -640 through 0 at channel 32.
  for (int i = 0; i < channels; ++i) {
    spec.azimuth_offsets.push_back(static_cast<std::int16_t>(i * 3 - 90));
    spec.elevation_offsets.push_back(static_cast<std::int16_t>(i * 20 - 640));
  }
  return spec;
}

std::string Build1_4Firetimes(double threshold, const std::vector<FiretimeRow>& rows) {
  std::string text = "Threshold " + Number(threshold) + ",\n";
  text += "Laser id,firetime columns\n";
  text += "id,s0 far,s0 near,s1 far,s1 near,s2 far,s2 near,s3 far,s3 near,s4 far,s4 near,s5 far,s5 near,"
          "s6 far,s6 near,s7 far,s7 near\n";
  for (const FiretimeRow& row : rows) {
    text += std::to_string(row.id);
    for (const long long value : row.values) text += "," + std::to_string(value);
    text += "\n";
  }
  return text;
}

std::string Build3_2Firetimes(const std::vector<std::vector<float>>& firetimes, std::size_t lasers) {
  const std::size_t modes = firetimes.size();
  std::string text = "EEFF,1\n";
  text += "Firetime,version,1," + std::to_string(modes) + "\n";
  text += "Laser id,firetime per mode\n";
  for (std::size_t laser = 0; laser < lasers; ++laser) {
    for (std::size_t mode = 0; mode < modes; ++mode) {
      if (mode > 0) text += ",";
      // The laser id counts from 1 and is repeated before each mode's value, so with two modes the
      // first line reads "1,a,1,b". A mode with too few values gives 0.000000.
      text += std::to_string(laser + 1) + "," + Number(At(firetimes[mode], laser));
    }
    text += "\n";
  }
  return text;
}

}  // namespace korva::lidar::test_packets
