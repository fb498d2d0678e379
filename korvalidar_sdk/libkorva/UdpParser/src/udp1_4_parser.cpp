/*
 * Decodes flagged datagrams into azimuths, distances and frame starts, and loads the firetime
 * table that corrects the azimuths. A loaded text is parsed into a staging table and replaces the
 * current one only when all of it is valid. DecodePacket reads the layout, then the tail, then the
 * channel units, and finally walks the blocks in order, because the frame-start test compares each
 * block azimuth with the previous one. That azimuth and the pending wrap carry over from packet to
 * packet.
 */
#include "udp1_4_parser.h"

#include <bitset>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>
#include <vector>

#include "packet_fields.h"
#include "text_fields.h"

namespace korva::lidar {

namespace {
// Tail fields after T.
constexpr std::size_t kAzimuthStatesAt = 9;
constexpr std::size_t kModeAt = 11;
constexpr std::size_t kSpinAt = 13;
constexpr std::size_t kDateAt = 15;
constexpr std::size_t kMicrosAt = 21;
constexpr std::size_t kSequenceAt = 26;
constexpr std::size_t kValuesPerLine = 16;

// The digits and points of `field`, read as a decimal number as far as they form one (0 when they do not).
double ThresholdOf(std::string_view field) {
  // Other characters are skipped, not treated as an end: "x 12.5 m" gives 12.5, while "1.2.3" is
  // read as 1.2.
  std::string digits;
  for (const char c : field) {
    if ((c >= '0' && c <= '9') || c == '.') digits.push_back(c);
  }
  double value = 0;
  (void)std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

bool ParseFiretime(std::string_view field, std::int32_t* value) {
  double parsed = 0;
  // The cast below drops the fraction, so values less than one beyond the int32 limits still fit.
  // The comparisons are negated so that a NaN, which fails every comparison, is refused as well.
  if (!text::ParseDouble(field, &parsed) || !(parsed > std::numeric_limits<std::int32_t>::min() - 1.0) ||
      !(parsed < std::numeric_limits<std::int32_t>::max() + 1.0)) {
    return false;
  }
  *value = static_cast<std::int32_t>(parsed);
  return true;
}
}  // namespace

// Skips the header lines after taking the threshold, then reads one line per laser id. The
// caller's table is untouched unless kOk is returned. A text with nothing after its headers is
// accepted.
FiretimeTextStatus ParseFiretimeTable1_4(const std::uint8_t* data, std::size_t size, FiretimeTable1_4* table) {
  text::LineReader lines(data, size);
  std::string_view line;
  FiretimeTable1_4 staging;
  if (lines.Next(&line)) staging.firetime_threshold = ThresholdOf(text::SplitFields(line).front());
  (void)lines.Next(&line);  // two header lines
  (void)lines.Next(&line);
  std::size_t count = 0;
  std::bitset<FiretimeTable1_4::kLasers> given;
  while (lines.Next(&line)) {
    // Counted before the line is parsed, so an excess line gives kTooManyLines whatever it
    // contains.
    if (++count > FiretimeTable1_4::kLasers) return FiretimeTextStatus::kTooManyLines;
    const auto fields = text::SplitFields(line);
    long long id = 0;
    // A line needs the id and 16 values; further fields are ignored. A blank line has one field
    // and is refused.
    if (fields.size() <= kValuesPerLine || !text::ParseInt(fields[0], &id) || id < 1 ||
        id > static_cast<long long>(FiretimeTable1_4::kLasers)) {
      return FiretimeTextStatus::kInvalidLine;
    }
    auto& row = staging.values[static_cast<std::size_t>(id - 1)];
    for (std::size_t i = 0; i < kValuesPerLine; ++i) {
      // Values come in pairs per column: i = 5, the seventh field, goes to column 2, second value.
      if (!ParseFiretime(fields[1 + i], &row[i / 2][i % 2])) return FiretimeTextStatus::kInvalidLine;
    }
    // Ids may come in any order, and a repeated id overwrites its row. The marks let the loop
    // below advance lasers over consecutive ids only, so a missing id 3 stops it before id 4.
    given.set(static_cast<std::size_t>(id - 1));
  }
  while (staging.lasers < given.size() && given.test(staging.lasers)) ++staging.lasers;
  *table = staging;
  return FiretimeTextStatus::kOk;
}

// Each mode has its own first column: mode 0 with state 3 gives column 3, mode 3 with state 1
// gives 7. Other modes, and columns past the table, give -1, which callers take as no correction.
int FiretimeColumn1_4(unsigned mode, unsigned state) {
  unsigned column = 0;
  switch (mode) {
    case 0: column = state; break;
    case 2: column = state + 4; break;
    case 3: column = state + 6; break;
    default: return -1;
  }
  return column < FiretimeTable1_4::kColumns ? static_cast<int>(column) : -1;
}

double FiretimeCorrection1_4(const FiretimeTable1_4& table, std::size_t laser, unsigned mode, unsigned state,
                             std::uint16_t distance, double speed) {
  const int column = FiretimeColumn1_4(mode, state);
  if (column < 0 || laser >= FiretimeTable1_4::kLasers) return 0.0;
  const auto& pair = table.values[laser][static_cast<std::size_t>(column)];
  // The threshold is compared with the raw distance count, not metres; a distance equal to it
  // takes the first value of the pair.
  const std::int32_t firetime = table.firetime_threshold <= distance ? pair[0] : pair[1];
  // The result is in degrees, as the caller scales it by 100 to hundredths. Firetime 1000 at speed
  // 600 gives 0.0036.
  return firetime * speed * 6e-9;
}

template <typename PointT>
Udp1_4Parser<PointT>::~Udp1_4Parser() {
  std::printf("release general parser\n");
}

template <typename PointT>
void Udp1_4Parser<PointT>::LoadFiretimesFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (!file || !text::ReadAll(file, &bytes)) {
    std::printf("Open firetime file failed\n");
    // The old table stays in memory, but this flag keeps DecodePacket from applying it.
    this->firetimes_loaded_ = false;
    return;
  }
  LoadFiretimeText(bytes.data(), bytes.size());
}

template <typename PointT>
void Udp1_4Parser<PointT>::LoadFiretimeText(const std::uint8_t* data, std::size_t size) {
  // Parsing into a local table keeps a refused text from leaving firetime_ half replaced.
  FiretimeTable1_4 staging;
  switch (ParseFiretimeTable1_4(data, size, &staging)) {
    case FiretimeTextStatus::kOk:
      firetime_ = staging;
      this->firetimes_loaded_ = true;
      std::printf("Open firetime file success!\n");
      return;
    case FiretimeTextStatus::kInvalidLine: std::printf("nvalid input file!\n"); break;
    case FiretimeTextStatus::kTooManyLines: std::printf("Invalid input file!\n"); break;
  }
  this->firetimes_loaded_ = false;  // a refused file turns the correction off
}

// Must be called once per block, in order, before last_azimuth_ is updated. With a start of 90
// degrees, the step from 35990 to 10 only sets wrap_seen_; the first later block at 9000 or more
// starts the frame and clears it, so one turn starts one frame.
template <typename PointT>
bool Udp1_4Parser<PointT>::StartsFrame(std::uint16_t azimuth) {
  const bool wrapped = this->AzimuthWrapped(this->last_azimuth_, azimuth);
  if (wrapped) wrap_seen_ = true;
  const float start = this->frame_start_azimuth_;
  // A start this close to the zero crossing is not waited for: the wrap itself starts the frame.
  if (start < 1.0f || start > 359.0f) return wrapped;
  if (azimuth >= start * 100.0 && wrap_seen_) {
    wrap_seen_ = false;
    return true;
  }
  return false;
}

// Returns -1 for a refused datagram and 0 otherwise, including in statistics-only mode, where the
// packet gets timestamps but no points.
template <typename PointT>
int Udp1_4Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  wire::FlaggedLayout layout;
  if (!wire::ReadFlaggedLayout(pkt, &layout) || layout.blocks > kMaxBlocks) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  const std::uint8_t* p = pkt.buffer;
  const std::uint8_t* tail = p + layout.tail;
  // The code is the top three bits of the safety section's second byte: 0xA0 gives 5.
  const std::uint8_t state_code = layout.safety ? static_cast<std::uint8_t>(p[layout.safety_at + 1] >> 5)
                                                : kNoStateCode;
  if (layout.sequence && this->loss_statistics_only_) this->CountLoss(wire::LoadLe32(tail + kSequenceAt));
  out.sensor_timestamp =
      wire::SensorTimestamp(tail + kDateAt, wire::LoadLe32(tail + kMicrosAt), wire::YearRule::kSince1900From70);
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  // Leaving here keeps spin_speed_, last_azimuth_ and the wrap state unchanged by packets that are
  // only counted.
  if (this->loss_statistics_only_) {
    wire::ClearPacketCounts(out);
    return 0;
  }
  const std::uint16_t spin = wire::LoadLe16(tail + kSpinAt);
  this->spin_speed_ = spin;
  out.spin_speed = spin;
  // Header byte 9 is the distance unit in millimetres: 4 gives 0.004 metres per count. This call
  // also resets scan_complete and both codes, so they are set after it.
  wire::SetPacketCounts(out, layout.blocks, layout.lasers, p[9] / 1000.0);
  out.state_code = state_code;
  out.mode_code = tail[kModeAt] & 0x0F;
  // Distances must be in place before the block loop, since the firetime correction chooses its
  // value by them.
  wire::ReadChannelUnits(p, layout.geometry, layout.blocks, layout.lasers, out);
  const std::uint16_t states = wire::LoadLe16(tail + kAzimuthStatesAt);
  for (std::size_t block = 0; block < layout.blocks; ++block) {
    const std::uint16_t azimuth = wire::LoadLe16(p + layout.geometry.BlockAt(block));
    // Two bits per block from the top down: block 0 uses bits 15 and 14, block 7 bits 1 and 0. The
    // shift would wrap for a ninth block, so kMaxBlocks must not exceed 8.
    const unsigned state = (states >> (14 - 2 * block)) & 0x3u;
    const bool corrected = this->firetimes_loaded_ && FiretimeColumn1_4(out.mode_code, state) >= 0;
    for (std::size_t laser = 0; laser < layout.lasers; ++laser) {
      const std::size_t k = block * layout.lasers + laser;
      double value = azimuth;
      if (corrected) {
        value += 100.0 * FiretimeCorrection1_4(firetime_, laser, out.mode_code, state, out.distances[k], spin);
      }
      out.azimuths[k] = static_cast<float>(value);
    }
    out.block_azimuth = azimuth;
    // Any block may start the frame, and the flag then holds for the whole packet. The test needs
    // the previous block's azimuth, so last_azimuth_ is replaced only afterwards.
    if (StartsFrame(azimuth)) out.scan_complete = 1;
    this->last_azimuth_ = azimuth;
  }
  this->SetBlockTurnPositions(p, layout.geometry, layout.blocks, out);
  return 0;
}

template <typename PointT>
int Udp1_4Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  this->StoreFrameCodes(frame, pkt);
  return this->ComputeSpinningPoints(frame, pkt, pkt.distance_unit);
}

template <typename PointT>
bool Udp1_4Parser<PointT>::ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const {
  // Checks the layout afresh and changes no parser state, so it may be called before the datagram
  // is decoded.
  return wire::ReadFlaggedSequence(pkt, sequence);
}

// The member templates are defined in this source file, so a further point type needs its own
// instantiation here to link.
template class Udp1_4Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
