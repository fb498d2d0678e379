#include "udp7_2_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "packet_fields.h"
#include "text_fields.h"

namespace korva::lidar {

namespace {
constexpr std::size_t kFirstChannel = 25;  // channel k's unit at 25 + 5 k
constexpr std::size_t kUnitSize = 5;
constexpr std::size_t kTailSize = 29;  // up to the end of the sequence number
constexpr std::size_t kBinaryHeaderSize = 9;
constexpr std::size_t kShortestTextLine = 7;
}  // namespace

template <typename PointT>
Udp7_2Parser<PointT>::Udp7_2Parser()
    : azimuth_(kChannels * kColumns, 0.0f), elevation_(kChannels * kColumns, 0.0f) {}

template <typename PointT>
Udp7_2Parser<PointT>::~Udp7_2Parser() {
  std::printf("release Udp7_2Parser \n");
}

template <typename PointT>
void Udp7_2Parser<PointT>::LoadCorrectionFile(const std::string& path) {
  this->LoadCorrectionFileWith(path, this->kTableCorrectionMessages);
}

template <typename PointT>
bool Udp7_2Parser<PointT>::ParseBinary(const std::uint8_t* data, std::size_t size, Tables* tables) {
  const std::uint8_t format = data[3];
  if (format > 1) return false;
  const std::size_t columns = data[6];
  const std::size_t channels = data[7];
  const float resolution = data[8];
  const std::size_t width = format == 0 ? 2 : 4;
  const std::size_t values = columns * channels;
  if (size < kBinaryHeaderSize + 2 * values * width) return false;
  auto value_at = [&](std::size_t index) -> float {
    const std::uint8_t* at = data + kBinaryHeaderSize + index * width;
    return static_cast<float>(format == 0 ? wire::LoadLeS16(at) : wire::LoadLeS32(at));
  };
  for (std::size_t column = 0; column < columns; ++column) {
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const std::size_t position = channel + channels * column;
      tables->azimuth[channel * kColumns + column] = value_at(position) * resolution;
      tables->elevation[channel * kColumns + column] = value_at(values + position) * resolution;
    }
  }
  // Every value is an integer times the resolution: finite. A table of no column, or at resolution 0 (every
  // angle 0), describes no channel.
  const bool describes = columns != 0 && resolution != 0;
  tables->channels = describes ? std::min(channels, kChannels) : 0;
  tables->columns = describes ? columns : 0;
  return true;
}

template <typename PointT>
bool Udp7_2Parser<PointT>::ParseText(const std::uint8_t* data, std::size_t size, Tables* tables) {
  text::LineReader lines(data, size);
  std::string_view line;
  if (!lines.Next(&line)) return false;
  std::printf("Parse Lidar Correction...\n");
  std::vector<bool> described(kChannels * kColumns, false);  // a line gave the entry finite angles
  while (lines.Next(&line)) {
    if (line.size() < kShortestTextLine) return false;
    const auto fields = text::SplitFields(line);
    long long channel = 0;
    long long column = 0;
    double elevation = 0;
    double azimuth = 0;
    if (fields.size() < 4 || !text::ParseInt(fields[0], &channel) || !text::ParseInt(fields[1], &column) ||
        !text::ParseDouble(fields[2], &elevation) || !text::ParseDouble(fields[3], &azimuth)) {
      return false;
    }
    if (channel < 1 || channel > static_cast<long long>(kChannels) || column < 1 ||
        column > static_cast<long long>(kColumns)) {
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(channel - 1) * kColumns + static_cast<std::size_t>(column - 1);
    tables->elevation[at] = static_cast<float>(elevation * 100.0);
    tables->azimuth[at] = static_cast<float>(azimuth * 100.0);
    described[at] = std::isfinite(tables->elevation[at]) && std::isfinite(tables->azimuth[at]);
    tables->columns = std::max(tables->columns, static_cast<std::size_t>(column));
  }
  // Channel c counts when every column up to the highest one has its angles, and each channel before it counts.
  const auto whole = [&](std::size_t channel) {
    for (std::size_t column = 0; column < tables->columns; ++column) {
      if (!described[channel * kColumns + column]) return false;
    }
    return true;
  };
  while (tables->columns != 0 && tables->channels < kChannels && whole(tables->channels)) ++tables->channels;
  if (tables->channels == 0) tables->columns = 0;
  return true;
}

template <typename PointT>
int Udp7_2Parser<PointT>::LoadCorrectionString(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return -1;
  Tables staging;
  // A correction starting with the binary delimiter is binary: when its checks fail it is refused, not read
  // as a text (whose header line alone would pass as an empty correction).
  const bool binary = size >= kBinaryHeaderSize && data[0] == 0xEE && data[1] == 0xFF;
  const bool parsed = binary ? ParseBinary(data, size, &staging) : ParseText(data, size, &staging);
  if (!parsed) return -1;
  azimuth_ = std::move(staging.azimuth);
  elevation_ = std::move(staging.elevation);
  corrected_channels_ = staging.channels;
  corrected_columns_ = staging.columns;
  this->correction_loaded_ = true;
  return 0;
}

template <typename PointT>
int Udp7_2Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kFirstChannel, pkt)) return -1;
  const std::uint8_t* p = pkt.buffer;
  const std::size_t channels = p[15];  // the low byte of the 16-bit count
  const std::size_t tail = kFirstChannel + kUnitSize * channels;
  if (!wire::PointCountFits(1, channels) || !wire::EndFits(tail + kTailSize, pkt)) return -1;
  const std::uint16_t column = wire::LoadLe16(p + tail + 7);
  if (column >= kColumns) return -1;

  out.sensor_timestamp =
      wire::SensorTimestamp(p + tail + 14, wire::LoadLe32(p + tail + 20), wire::YearRule::kSince2000Below100);
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  if (this->loss_statistics_only_) {
    this->CountLoss(wire::LoadLe32(p + tail + 25));
    wire::ClearPacketCounts(out);
    return 0;
  }
  if (CorrectedChannels() != 0 && column >= corrected_columns_) return -1;  // no angles of this column
  wire::SetPacketCounts(out, 1, channels, p[13] / 1000.0);
  const std::uint8_t* unit = p + kFirstChannel;
  for (std::size_t k = 0; k < channels; ++k, unit += kUnitSize) {
    out.distances[k] = wire::LoadLe16(unit);
    out.reflectivities[k] = unit[2];
    out.azimuths[k] = azimuth_[k * kColumns + column];
    out.elevations[k] = elevation_[k * kColumns + column];
  }
  if (column < last_column_) out.scan_complete = 1;
  last_column_ = column;
  // A frame's turn: its columns (those of the correction, else every column the layout has).
  wire::SetTurnPositions(out, column, column,
                         static_cast<std::uint16_t>(CorrectedColumns() != 0 ? CorrectedColumns() : kColumns));
  return 0;
}

template <typename PointT>
int Udp7_2Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  // The decode took every angle from the tables (all 0 without a correction).
  return this->ComputeStoredAnglePoints(frame, pkt);
}

template <typename PointT>
bool Udp7_2Parser<PointT>::ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kFirstChannel, pkt)) return false;
  const std::size_t tail = kFirstChannel + kUnitSize * pkt.buffer[15];
  if (!wire::EndFits(tail + kTailSize, pkt)) return false;
  *sequence = wire::LoadLe32(pkt.buffer + tail + 25);
  return true;
}

template class Udp7_2Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
