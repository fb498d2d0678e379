/*
 * Reads mirror-angle corrections and turns 2.4 and 2.5 packets into points. A load parses into a
 * staging correction, and CommitCorrection then replaces the stored one and derives the model's
 * terms from it, so a refused load changes nothing. DecodePacket checks a datagram against the
 * length its header implies, then stores each column's angles with its channels' distances.
 * ComputePoints afterwards combines those angles with the derived terms in OpticalModelAngles and
 * looks the results up in the sine and cosine tables. The two layouts differ in packet geometry
 * and in the correction formats they accept.
 */
#include "udp2_x_parser.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "angle_correction_csv.h"
#include "angle_index.h"
#include "packet_fields.h"
#include "text_fields.h"

namespace korva::lidar {

namespace {
constexpr std::size_t kLasersAt = 6;
constexpr std::size_t kBlocksAt = 7;
constexpr std::size_t kUnitAt = 9;
constexpr std::size_t kColumnsAt = 11;
// Tail fields.
constexpr std::size_t kFrameIdAt = 9;
constexpr std::size_t kDateAt = 12;
constexpr std::size_t kMicrosAt = 18;
// The binary correction.
constexpr std::size_t kBinaryHeaderSize = 16;
constexpr std::size_t kMaxCsvRows = MirrorAngleCorrection::kEntries;

// Each fixed size is the 15-byte header, the tail and two bytes between the last block and the
// tail: 15 + 31 + 2 = 48 and 15 + 63 + 2 = 80. DecodePacket finds the tail by counting back from
// the packet's end, so a new tail_size needs a new fixed_size.
constexpr MirrorPacketLayout k2_4Layout{4, 4, 31, 48};
constexpr MirrorPacketLayout k2_5Layout{5, 3, 63, 80};

double Rad(double degrees) { return degrees * M_PI / 180.0; }

// The channels of the first `rows` rows (rows 0 to 2 are alpha, beta and gamma): the rows from 3 on, up to the
// first row, from row 0, whose angles are not finite (the model would give no point).
std::size_t DescribedChannels(const MirrorAngleCorrection& correction, std::size_t rows) {
  // Entries never written hold zeros, which are finite, so `rows` must bound the scan. With 67
  // finite rows the result is 64; a NaN in row 10 leaves rows 3 to 9, hence 7 channels.
  std::size_t finite = 0;
  while (finite < rows && std::isfinite(correction.elevation_offsets[finite]) &&
         std::isfinite(correction.azimuth_offsets[finite])) {
    ++finite;
  }
  return finite > 3 ? finite - 3 : 0;
}
}  // namespace

// *correction is assigned only at the end, so a false return leaves it as it was;
// LoadCorrectionString of 2.5 relies on that when it goes on to fill the same staging from a CSV.
bool ParseMirrorAngleBinary(const std::uint8_t* data, std::size_t size, MirrorAngleCorrection* correction) {
  if (data == nullptr || size < kBinaryHeaderSize || data[0] != 0xEE || data[1] != 0xFF) return false;
  if (data[3] != 1) {
    std::printf("min_version is wrong!\n");
    return false;
  }
  const std::size_t channels = data[6];
  const std::uint16_t resolution = wire::LoadLe16(data + 8);
  // A zero resolution would make the scaling divide by zero. The size counts three arrays of
  // 2-byte values, though only two are read: 64 channels need 16 + 384 + 32 = 432 bytes.
  if (resolution == 0 || channels > MirrorAngleCorrection::kMaxChannels ||
      size < kBinaryHeaderSize + 6 * channels + 32) {
    return false;
  }
  MirrorAngleCorrection staging;
  for (std::size_t i = 0; i < staging.header.size(); ++i) staging.header[i] = data[i];
  const auto scaled = [resolution](std::int16_t value) { return static_cast<float>(value / static_cast<double>(resolution)); };
  for (std::size_t i = 0; i < 3; ++i) staging.elevation_offsets[i] = scaled(wire::LoadLeS16(data + 10 + 2 * i));
  std::printf("apha:%f, beta:%f, gamma:%f\n", staging.elevation_offsets[0], staging.elevation_offsets[1],
              staging.elevation_offsets[2]);
  const std::uint8_t* azimuths = data + kBinaryHeaderSize;
  const std::uint8_t* elevations = azimuths + 2 * channels;
  for (std::size_t i = 0; i < channels; ++i) {
    staging.raw_azimuths[i] = wire::LoadLeS16(azimuths + 2 * i);
    staging.raw_elevations[i] = wire::LoadLeS16(elevations + 2 * i);
    staging.azimuth_offsets[i + 3] = scaled(staging.raw_azimuths[i]);
    staging.elevation_offsets[i + 3] = scaled(staging.raw_elevations[i]);
    std::printf("%d %f %f \n", static_cast<int>(i), staging.azimuth_offsets[i + 3],
                staging.elevation_offsets[i + 3]);
  }
  const std::uint8_t* trailer = data + kBinaryHeaderSize + 6 * channels;  // after the skipped third array
  for (std::size_t i = 0; i < staging.trailer.size(); ++i) staging.trailer[i] = trailer[i];
  staging.channels = channels;
  *correction = staging;
  return true;
}

// Rows are numbered by the lines accepted, not by field 0: a line of two fields or fewer is
// skipped without using up an entry. A text with no usable row still succeeds, with zero offsets
// and no channels.
bool ParseMirrorAngleCsv(const std::uint8_t* data, std::size_t size, MirrorAngleCorrection* correction) {
  text::LineReader lines(data, size);
  std::string_view line;
  (void)lines.Next(&line);  // the header line
  MirrorAngleCorrection staging;
  std::size_t rows = 0;
  while (rows < kMaxCsvRows && lines.Next(&line)) {
    const auto fields = text::SplitFields(line);
    if (fields.size() <= 2) continue;
    double elevation = 0;
    double azimuth = 0;
    // One unreadable number refuses the whole text, since dropping its row would shift every later
    // channel onto another's offsets.
    if (!text::ParseDouble(fields[1], &elevation) || !text::ParseDouble(fields[2], &azimuth)) return false;
    staging.elevation_offsets[rows] = static_cast<float>(elevation);
    staging.azimuth_offsets[rows] = static_cast<float>(azimuth);
    ++rows;
  }
  staging.channels = DescribedChannels(staging, rows);
  // The header a binary correction of 64 channels at resolution 1 would have.
  staging.header = {0xEE, 0xFF, 3, 1, 0, 0, 64, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  *correction = staging;
  return true;
}

// With alpha and tA both 0 the cosine is 1, so the last three terms become tE, 0 and 0. The
// initialiser follows the field order of OpticalChannelTerms; the two must change together.
OpticalChannelTerms MakeOpticalChannelTerms(float tA, float tE, float alpha) {
  const double s = static_cast<double>(alpha) + tA;
  const double cos_s = std::cos(Rad(s));
  return {tA, Rad(tE), tE / cos_s, 1 - cos_s, std::sin(Rad(s)) * cos_s};
}

OpticalMirrorTerms MakeOpticalMirrorTerms(float beta, float gamma) {
  return {beta, gamma, std::tan(2 * static_cast<double>(gamma) * M_PI / 180)};
}

// With all offsets and mirror angles at 0, n and q vanish, so A = 30 and E = 10 give azimuth 90 +
// 30 = 120 and elevation 10. The caller must pass the rad_E and tan_E of this same E, as nothing
// here checks them.
MirrorAngles OpticalModelAngles(const OpticalMirrorTerms& mirror, const OpticalChannelTerms& channel, double A,
                                double E, double rad_E, double tan_E) {
  // 1 s = alpha + tA (in the channel's terms); 2 e1 = E + tE / cos(s); 3 e2 = rad(E) + rad(tE) - tan(rad(E))
  // (1 - cos(s)); 4 n (float) = sin(s) cos(s) e1^2 / 2 x 1.016 (pi / 180)^2; 5 o (float) = tA + n 180 / pi + beta
  // + A / 2; 6 q = sin(o) tan(2 gamma) tanf(e2) + sin(2 o) gamma^2 (pi / 180)^2; 7 elevation (float) = e2 180 / pi
  // + cos(o) 2 gamma; 8 azimuth (float) = 90 + A + q 180 / pi + n 180 / pi + tA. Divisions by constants are
  // multiplications by their inverses, and sin(2 o) is 2 sin(o) cos(o).
  constexpr double kRadian = M_PI / 180;
  constexpr double kDegree = 180 / M_PI;
  constexpr double kCurvature = 1.016 / 2 * kRadian * kRadian;
  const double e1 = E + channel.tE_over_cos_s;
  const double e2 = rad_E + channel.rad_tE - tan_E * channel.one_minus_cos_s;
  // The casts belong to the model: n and o are rounded to float before double arithmetic uses them
  // again, and e2 is narrowed for its tangent alone. Removing one can change the last digits of
  // the angles.
  const auto n = static_cast<float>(channel.sin_s_cos_s * e1 * e1 * kCurvature);
  const auto o = static_cast<float>(channel.tA + n * kDegree + mirror.beta + A * 0.5);
  const double rad_o = o * kRadian;
  const double sin_o = std::sin(rad_o);
  const double cos_o = std::cos(rad_o);
  const double q = sin_o * mirror.tan_2gamma * std::tan(static_cast<float>(e2)) +
                   2 * sin_o * cos_o * mirror.gamma * mirror.gamma * kRadian * kRadian;
  MirrorAngles angles;
  angles.elevation = static_cast<float>(e2 * kDegree + cos_o * 2 * mirror.gamma);
  angles.azimuth = static_cast<float>(90 + A + q * kDegree + n * kDegree + channel.tA);
  return angles;
}

MirrorAngles OpticalModelAngles(double A, double E, float tA, float tE, float alpha, float beta, float gamma) {
  return OpticalModelAngles(MakeOpticalMirrorTerms(beta, gamma), MakeOpticalChannelTerms(tA, tE, alpha), A, E,
                            Rad(E), std::tan(Rad(E)));
}

template <typename PointT>
std::size_t Udp2xParser<PointT>::PacketLength(std::size_t lasers, std::size_t blocks, std::size_t columns) const {
  // The sum holds only if columns divides lasers, which DecodePacket tests first. In 2.4, 8 lasers
  // in 2 columns and 2 blocks give ((4 x 4 + 4) x 2 + 2) x 2 + 48 = 132 bytes.
  if (columns == 0) return 0;
  return ((lasers / columns * layout_.unit_size + layout_.column_header) * columns + 2) * blocks +
         layout_.fixed_size;
}

template <typename PointT>
void Udp2xParser<PointT>::CommitCorrection(const MirrorAngleCorrection& staging) {
  // The terms must match correction_, so they are rebuilt here with every replacement, for all 509
  // channels and not just those described. Their defaults equal the terms of an all-zero
  // correction, which is why ComputePoints also works before any load.
  correction_ = staging;
  const auto& elevations = correction_.elevation_offsets;
  for (std::size_t j = 0; j < channel_terms_.size(); ++j) {
    channel_terms_[j] =
        MakeOpticalChannelTerms(correction_.azimuth_offsets[j + 3], elevations[j + 3], elevations[0]);
  }
  mirror_terms_ = MakeOpticalMirrorTerms(elevations[1], elevations[2]);
  mirror_correction_loaded_ = true;
}

template <typename PointT>
int Udp2xParser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  const std::uint8_t* p = pkt.buffer;
  const std::size_t lasers = p[kLasersAt];
  const std::size_t blocks = p[kBlocksAt];
  const std::size_t columns = p[kColumnsAt];
  // Columns of L / C channels: C = 0, or an L that C does not divide, would count points never written.
  if (columns == 0 || lasers % columns != 0 || !wire::PointCountFits(blocks, lasers) ||
      !wire::EndFits(PacketLength(lasers, blocks, columns), pkt)) {
    wire::ClearPacketCounts(out);
    return -1;
  }
  const std::size_t per_column = lasers / columns;
  const std::size_t column_size = layout_.column_header + layout_.unit_size * per_column;
  const std::size_t block_size = column_size * columns + 2;
  const std::uint8_t* tail = p + PacketLength(lasers, blocks, columns) - layout_.tail_size;
  out.sensor_timestamp =
      wire::SensorTimestamp(tail + kDateAt, wire::LoadLe32(tail + kMicrosAt), wire::YearRule::kSince1900Above200);
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  wire::SetPacketCounts(out, blocks, lasers, p[kUnitAt] / 1000.0);
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t column = 0; column < columns; ++column) {
      const std::uint8_t* at = p + kHeaderSize + block * block_size + column * column_size;
      // Column angles are signed 512ths of a degree: 5120 gives 10, -256 gives -0.5. Each channel
      // of the column gets the same pair, which ComputePoints uses to save tangents.
      const float azimuth = wire::LoadLeS16(at) / 512.0f;
      const float elevation = wire::LoadLeS16(at + 2) / 512.0f;
      const std::uint8_t* unit = at + layout_.column_header;
      for (std::size_t c = 0; c < per_column; ++c, unit += layout_.unit_size) {
        // Channels are numbered on through the columns: with 8 lasers in 2 columns, block 1,
        // column 1, c = 2 gives k = 8 + 4 + 2 = 14. k stays below blocks x lasers, the count
        // checked above.
        const std::size_t k = block * lasers + column * per_column + c;
        out.distances[k] = wire::LoadLe16(unit);
        out.reflectivities[k] = unit[2];
        out.azimuths[k] = azimuth;
        out.elevations[k] = elevation;
      }
    }
  }
  // A change of id marks the packet: of ids 7, 7, 8 the third is marked. The id is remembered with
  // detection off too, so switching it on later compares with the latest packet. As last_frame_id_
  // starts at 0, a first packet with any other id counts as a change.
  const int frame_id = tail[kFrameIdAt];
  if (this->frame_detection_enabled_ && frame_id != last_frame_id_) out.scan_complete = 1;
  last_frame_id_ = frame_id;
  return 0;
}

template <typename PointT>
int Udp2xParser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  if (!this->FrameRangeFits(frame, pkt)) {
    frame.last_packet_index.store(pkt.packet_index);  // nobody waits for a packet that writes nothing
    return -1;
  }
  const double timestamp = static_cast<double>(pkt.sensor_timestamp) / 1000000.0;
  const std::size_t lasers = pkt.laser_num;
  const float* sin_table = this->sin_table_;
  const float* cos_table = this->cos_table_;
  // A packet's slots start at packet_index x points_num: packet 3 of 128 points writes 384 to 511.
  // FrameRangeFits must pass before this address is formed.
  PointT* points = frame.points.get() + static_cast<std::size_t>(pkt.packet_index) * pkt.points_num;
  // Serves a laser beyond the channel table: it has no offsets of its own but keeps alpha's part
  // in the model.
  const OpticalChannelTerms no_offsets = MakeOpticalChannelTerms(0, 0, correction_.elevation_offsets[0]);
  // The points of a column share their elevation: its radians and tangent are worked out once per column.
  double tan_for = NAN;
  double rad_E = 0;
  double tan_E = 0;
  for (std::size_t block = 0; block < pkt.block_num; ++block) {
    for (std::size_t j = 0; j < lasers; ++j) {
      const std::size_t k = block * lasers + j;
      const auto ring = static_cast<std::uint16_t>(j);
      const double E = pkt.elevations[k];
      // NaN equals nothing, so the first point computes the pair, as does any NaN elevation. Exact
      // comparison is enough because the channels of a column hold the same stored value.
      if (!(E == tan_for)) {
        tan_for = E;
        rad_E = Rad(E);
        tan_E = std::tan(rad_E);
      }
      const OpticalChannelTerms& channel = j < channel_terms_.size() ? channel_terms_[j] : no_offsets;
      const MirrorAngles angles = OpticalModelAngles(mirror_terms_, channel, pkt.azimuths[k], E, rad_E, tan_E);
      std::int64_t a = 0;
      std::int64_t e = 0;
      // Hundredths of a degree, moved up one turn so that angles down to -360 do not go negative:
      // -15.5 becomes 34450 and 120 becomes 48000. A point without an index still has its slot
      // written, so the slot cannot keep an older point.
      if (!AngleIndex(angles.azimuth * 100.0 + 36000.0, kAngleSteps, &a) ||
          !AngleIndex(angles.elevation * 100.0 + 36000.0, kAngleSteps, &e)) {
        this->StoreZeroPoint(points[k], ring, timestamp);
        continue;
      }
      this->StoreUntransformedPoint(points[k], pkt.distances[k] * pkt.distance_unit, sin_table[e], cos_table[e],
                                    sin_table[a], cos_table[a], pkt.reflectivities[k], ring, timestamp);
    }
  }
  this->FinishPacket(frame, pkt);
  return 0;
}

template <typename PointT>
Udp2_4Parser<PointT>::Udp2_4Parser() : Udp2xParser<PointT>(k2_4Layout) {}

template <typename PointT>
Udp2_4Parser<PointT>::~Udp2_4Parser() {
  std::printf("release Udp2_4Parser\n");
}

template <typename PointT>
void Udp2_4Parser<PointT>::LoadCorrectionFile(const std::string& path) {
  // The comparison is case-sensitive, and a path shorter than four characters gives an empty
  // suffix that matches neither branch.
  const std::string suffix = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
  if (suffix == ".bin") {
    std::printf(".bin\n");
    this->LoadCorrectionFileWith(
        path, {"load correction file from local correction.bin now!\n", "Open correction file failed\n",
               "Open correction file success!\n", "Parse local Correction file Error!\n",
               "Parse local Correction file Success!!!\n"});
  } else if (suffix == ".csv") {
    std::printf(".csv\n");
    LoadCsvFile(path);
  }
  // Any other path names no correction this layout reads.
}

template <typename PointT>
void Udp2_4Parser<PointT>::LoadCsvFile(const std::string& path) {
  std::printf("load correction file from local correction.csv now!\n");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::printf("open the .csv faild\n");
    std::printf("Parse local Correction file faild!\n");
    return;
  }
  std::vector<std::uint8_t> bytes;
  MirrorAngleCorrection staging;
  // Only a text read and parsed in full reaches CommitCorrection; a failed read or a bad number
  // leaves the previous correction in use.
  if (!text::ReadAll(file, &bytes) || !ParseMirrorAngleCsv(bytes.data(), bytes.size(), &staging)) {
    std::printf("Parse local Correction file faild!\n");
    return;
  }
  this->CommitCorrection(staging);
  std::printf("Parse local Correction file Success!\n");
}

template <typename PointT>
int Udp2_4Parser<PointT>::LoadCorrectionString(const std::uint8_t* data, std::size_t size) {
  MirrorAngleCorrection staging;
  // CSV text is refused here for lacking the delimiter bytes; 2.4 takes a CSV only through
  // LoadCorrectionFile.
  if (!ParseMirrorAngleBinary(data, size, &staging)) return -1;
  this->CommitCorrection(staging);
  return 0;
}

template <typename PointT>
Udp2_5Parser<PointT>::Udp2_5Parser() : Udp2xParser<PointT>(k2_5Layout) {}

template <typename PointT>
Udp2_5Parser<PointT>::~Udp2_5Parser() {
  std::printf("release Udp2_5Parser\n");
}

template <typename PointT>
void Udp2_5Parser<PointT>::LoadCorrectionFile(const std::string& path) {
  this->LoadCorrectionFileWith(
      path, {"load correction file from local correction file now!\n", "Open correction file failed\n",
             "Open correction file success\n", "Parse local Correction file Error\n",
             "Parse local Correction file Success!!!\n"});
}

template <typename PointT>
int Udp2_5Parser<PointT>::LoadCorrectionString(const std::uint8_t* data, std::size_t size) {
  MirrorAngleCorrection staging;
  if (ParseMirrorAngleBinary(data, size, &staging)) {
    this->CommitCorrection(staging);
    return 0;
  }
  // A binary correction that failed its checks is refused: read as a text, its bytes would pass as a CSV of no
  // rows and zero every offset.
  if (data == nullptr || (size >= 2 && data[0] == 0xEE && data[1] == 0xFF)) return -1;
  AngleCorrectionCsv csv;
  if (!ParseAngleCorrectionCsv(data, size, &csv)) return -1;
  // Id 4 lands in entry 3 and so serves channel 0, while ids 1 to 3 supply the mirror angles. An
  // entry without a line keeps its zero offsets.
  for (std::size_t row = 0; row < MirrorAngleCorrection::kEntries; ++row) {
    if (!csv.stored.test(row)) continue;
    staging.elevation_offsets[row] = static_cast<float>(csv.elevation[row]);
    staging.azimuth_offsets[row] = static_cast<float>(csv.azimuth[row]);
    std::printf("%d %f %f \n", static_cast<int>(row), staging.elevation_offsets[row], staging.azimuth_offsets[row]);
  }
  // A row without its line ends the channels described.
  staging.channels = DescribedChannels(staging, csv.DescribedLasers());
  this->CommitCorrection(staging);
  return 0;
}

// The member definitions are in this source, so another point type needs its own instantiations
// here.
template class Udp2xParser<LidarPointXYZIRT>;
template class Udp2_4Parser<LidarPointXYZIRT>;
template class Udp2_5Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
