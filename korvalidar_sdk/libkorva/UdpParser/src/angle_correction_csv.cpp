/*
 * Reads the correction text line by line into a local staging object and copies it to the caller
 * only at the end, so a failed parse leaves the caller's object unchanged. DescribedLasers then
 * tells how many lasers from the first on can be used without a gap.
 */
#include "angle_correction_csv.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "text_fields.h"

namespace korva::lidar {

bool ParseAngleCorrectionCsv(const std::uint8_t* data, std::size_t size, AngleCorrectionCsv* out) {
  text::LineReader lines(data, size);
  std::string_view line;
  if (!lines.Next(&line)) return false;
  const std::string_view first_field = text::SplitFields(line).front();
  // Without a delimiter, the line already read was the header itself.
  if (first_field == "EEFF" || first_field == "eeff") (void)lines.Next(&line);  // the header after the delimiter

  AngleCorrectionCsv staging;
  while (staging.lines < kMaxCorrectionLasers && lines.Next(&line)) {
    const auto fields = text::SplitFields(line);
    if (fields.size() <= 2) continue;
    long long id = 0;
    double elevation = 0;
    double azimuth = 0;
    if (!text::ParseInt(fields[0], &id) || !text::ParseDouble(fields[1], &elevation) ||
        !text::ParseDouble(fields[2], &azimuth)) {
      return false;
    }
    ++staging.lines;
    // Only a message: the entry is still placed by its id, not by its line.
    if (id != static_cast<long long>(staging.lines) || id > 511) {
      std::printf("laser id is wrong in correction file. laser Id:%lld, line%zu\n", id, staging.lines);
    }
    if (id >= 1 && id <= static_cast<long long>(kMaxCorrectionLasers)) {
      staging.elevation[static_cast<std::size_t>(id - 1)] = elevation;
      staging.azimuth[static_cast<std::size_t>(id - 1)] = azimuth;
      staging.stored.set(static_cast<std::size_t>(id - 1));
    }
  }
  *out = staging;
  return true;
}

std::size_t AngleCorrectionCsv::DescribedLasers() const {
  std::size_t described = 0;
  // The line count is tested first and is at most 512, which keeps the bitset and array accesses
  // in range.
  while (described < lines && stored.test(described) && std::isfinite(elevation[described]) &&
         std::isfinite(azimuth[described])) {
    ++described;
  }
  return described;
}

}  // namespace korva::lidar
