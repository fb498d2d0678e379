/*
 * Decodes 3.1 and 3.2 packets and reads the per-mode firetime text of 3.2. Both DecodePacket
 * methods check the datagram first, take the time and spin speed from its tail and hand the blocks
 * to DecodeCorrectedBlocks; ComputePoints then passes the decoded packet to
 * ComputeStoredAnglePoints. In loss-statistics mode decoding can stop after the tail and report
 * success without points. 3.1 has a fixed tail, while in 3.2 the layout read from the packet gives
 * the tail's position and says whether a sequence number is present.
 */
#include "udp3_x_parser.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "packet_fields.h"
#include "text_fields.h"

namespace korva::lidar {

namespace {
constexpr std::size_t kLasersAt = 6;
constexpr std::size_t kBlocksAt = 7;
constexpr std::size_t kUnitAt = 9;
constexpr std::size_t kTimedLines = 128;  // laser lines of a 3.2 firetime text

// The correction both layouts define but never enable.
void CorrectForOpticalCentre(double elevation_degrees, double& distance) {
  distance = OpticalCentreDistance(OpticalCentre{}, distance, elevation_degrees);
}
}  // namespace

template <typename PointT>
Udp3_1Parser<PointT>::~Udp3_1Parser() {
  std::printf("release general parser\n");
}

// Only the elevation and the distance count, the distance being replaced in place; the unnamed
// first argument plays no part.
template <typename PointT>
void Udp3_1Parser<PointT>::GetDistanceCorrection(double, double elevation_degrees, double& distance) {
  CorrectForOpticalCentre(elevation_degrees, distance);
}

template <typename PointT>
int Udp3_1Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  const std::uint8_t* p = pkt.buffer;
  const std::size_t lasers = p[kLasersAt];
  const std::size_t blocks = p[kBlocksAt];
  // A block is 2 bytes and then 4 per laser: 32 lasers make 130 bytes, and 8 such blocks put the
  // tail 1040 bytes past the header. ReadSequence repeats this sum, so the two must change
  // together.
  const wire::BlockGeometry geometry{kHeaderSize, 2 + 4 * lasers, 0, 2, 4};
  const std::size_t tail = geometry.BlockAt(blocks);
  if (!wire::PointCountFits(blocks, lasers) || !wire::EndFits(tail + kTailSize, pkt)) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  if (this->loss_statistics_only_) this->CountLoss(wire::LoadLe32(p + tail + 24));
  out.sensor_timestamp =
      wire::SensorTimestamp(p + tail + 18, wire::LoadLe32(p + tail + 12), wire::YearRule::kSince2000Below100);
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  // A success without points: the timestamps are already set, but spin_speed_ keeps its value and
  // the blocks are not read.
  if (this->loss_statistics_only_) {
    wire::ClearPacketCounts(out);
    return 0;
  }
  const std::uint16_t spin = wire::LoadLe16(p + tail + 10);
  this->spin_speed_ = spin;
  out.spin_speed = spin;
  wire::SetPacketCounts(out, blocks, lasers, p[kUnitAt] / 1000.0);
  this->DecodeCorrectedBlocks(p, geometry, blocks, lasers, out);
  return 0;
}

template <typename PointT>
int Udp3_1Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  return this->ComputeStoredAnglePoints(frame, pkt);
}

template <typename PointT>
Udp3_2Parser<PointT>::~Udp3_2Parser() {
  std::printf("release general parser\n");
}

template <typename PointT>
void Udp3_2Parser<PointT>::LoadFiretimesFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (!file || !text::ReadAll(file, &bytes)) {
    std::printf("Open firetimes file failed\n");
    return;
  }
  // Some refusals have already printed their own cause, so this can be a second message for the
  // same text.
  if (LoadFiretimesString(bytes.data(), bytes.size()) != 0) std::printf("Parse local firetimes file Error\n");
}

// The table is built in staging and assigned last, so every -1 keeps the previous firetimes. All
// 128 laser lines must be present, and a laser whose id no line gives for a mode has firetime 0
// there.
template <typename PointT>
int Udp3_2Parser<PointT>::LoadFiretimesString(const std::uint8_t* data, std::size_t size) {
  text::LineReader lines(data, size);
  std::string_view line;
  if (!lines.Next(&line)) return -1;
  std::printf("Parse Lidar firetime now...\n");
  const std::string_view delimiter = text::SplitFields(line).front();
  if (delimiter != "EEFF" && delimiter != "eeff") {
    std::printf("firetime file delimiter is wrong \n");
    return -1;
  }
  long long modes = 0;
  if (!lines.Next(&line)) return -1;
  const auto header = text::SplitFields(line);
  if (header.size() < 4 || !text::ParseInt(header[3], &modes)) return -1;
  (void)lines.Next(&line);  // the second header line
  ModeFiretimes staging{};
  for (std::size_t i = 0; i < kTimedLines; ++i) {
    const bool read = lines.Next(&line);
    const auto fields = text::SplitFields(read ? line : std::string_view());
    // The header's count sets the shape of each line: 2 modes need 4 fields, an id and a firetime
    // for each. Testing modes < 1 before the size comparison keeps a negative count from turning
    // into a huge unsigned one.
    if (!read || modes < 1 || fields.size() % 2 != 0 || fields.size() / 2 != static_cast<unsigned long long>(modes)) {
      std::printf("loop num is not equal to the first channel line\n");
      return -1;
    }
    for (std::size_t mode = 0; mode < fields.size() / 2; ++mode) {
      long long id = 0;
      double firetime = 0;
      if (!text::ParseInt(fields[2 * mode], &id) || !text::ParseDouble(fields[2 * mode + 1], &firetime)) return -1;
      const auto value = static_cast<float>(firetime);
      if (!std::isfinite(value)) return -1;  // NaN, infinite, or beyond a float: no firetime
      // Pairs beyond kModes, or with an id outside 1 to kLasers, must still be valid numbers but
      // are not stored. Id 1 goes to entry 0, and an id repeated within a mode overwrites the
      // earlier value.
      if (mode < kModes && id >= 1 && id <= static_cast<long long>(kLasers)) {
        staging[mode][static_cast<std::size_t>(id - 1)] = value;
      }
    }
  }
  mode_firetimes_ = staging;
  return 0;
}

template <typename PointT>
void Udp3_2Parser<PointT>::GetDistanceCorrection(double, double elevation_degrees, double& distance) {
  CorrectForOpticalCentre(elevation_degrees, distance);
}

template <typename PointT>
double Udp3_2Parser<PointT>::GetModeFiretimeCorrection(int mode, int laser, double speed) const {
  // A mode or laser outside the table gives no correction instead of an out-of-range read.
  // Otherwise a firetime of 10 at speed 600 gives 10 x 600 x 6e-6 = 0.036.
  if (mode < 0 || mode >= static_cast<int>(kModes) || laser < 0 || laser >= static_cast<int>(kLasers)) return 0.0;
  return mode_firetimes_[static_cast<std::size_t>(mode)][static_cast<std::size_t>(laser)] * speed * 6e-6;
}

template <typename PointT>
int Udp3_2Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  wire::FlaggedLayout layout;
  if (!wire::ReadFlaggedLayout(pkt, &layout)) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  const std::uint8_t* p = pkt.buffer;
  const std::uint8_t* tail = p + layout.tail;
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  // Only the layout with 4-byte units counts losses; with 3-byte units every packet is decoded.
  const bool counts_losses = layout.geometry.unit_size == 4 && this->loss_statistics_only_;
  // A packet without a sequence number adds nothing to the loss count, yet in this mode it is
  // still emptied of points below.
  if (counts_losses && layout.sequence) this->CountLoss(wire::LoadLe32(tail + 26));
  out.sensor_timestamp =
      wire::SensorTimestamp(tail + 15, wire::LoadLe32(tail + 21), wire::YearRule::kSince2000Below100);
  if (counts_losses) {
    wire::ClearPacketCounts(out);
    return 0;
  }
  const std::uint16_t spin = wire::LoadLe16(tail + 13);
  this->spin_speed_ = spin;
  out.spin_speed = spin;
  wire::SetPacketCounts(out, layout.blocks, layout.lasers, p[kUnitAt] / 1000.0);
  this->DecodeCorrectedBlocks(p, layout.geometry, layout.blocks, layout.lasers, out);
  return 0;
}

template <typename PointT>
int Udp3_2Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  return this->ComputeStoredAnglePoints(frame, pkt);
}

template <typename PointT>
bool Udp3_1Parser<PointT>::ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const {
  // The bounds are checked again because this reads a raw datagram, with or without a DecodePacket
  // before it, and it changes no parser state. The point count is not tested, so a packet that
  // DecodePacket refuses for its count can still give its number. *sequence is written only when
  // the result is true.
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) return false;
  const std::size_t tail = kHeaderSize + pkt.buffer[kBlocksAt] * (2 + 4 * std::size_t{pkt.buffer[kLasersAt]});
  if (!wire::EndFits(tail + kTailSize, pkt)) return false;
  *sequence = wire::LoadLe32(pkt.buffer + tail + 24);
  return true;
}

template <typename PointT>
bool Udp3_2Parser<PointT>::ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const {
  return wire::ReadFlaggedSequence(pkt, sequence);
}

template class Udp3_1Parser<LidarPointXYZIRT>;
template class Udp3_2Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
