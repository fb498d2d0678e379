// Protocols 2.4 ("SorrelE25-E1X") and 2.5 ("SorrelE25-E2X"): a mirror-scanning LiDAR whose blocks hold C columns
// of L / C channels; every column carries its own azimuth and elevation, which an optical model with three
// mirror angles (alpha, beta, gamma) and per-channel offsets turns into the point's direction. No transform is
// applied to these layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korva/lidar/general_parser.h"

namespace korva::lidar {

// The mirror correction as kept: entries 0 to 2 of the elevation offsets are alpha, beta and gamma; channel j
// uses entry j + 3 of both offset tables (degrees).
struct MirrorAngleCorrection {
  static constexpr std::size_t kEntries = 512;
  static constexpr std::size_t kMaxChannels = kEntries - 3;
  std::array<std::uint8_t, 16> header{};  // the binary's first 16 bytes, as read
  std::array<float, kEntries> azimuth_offsets{};
  std::array<float, kEntries> elevation_offsets{};
  std::array<std::int16_t, kEntries> raw_azimuths{};  // the binary's arrays, channel i at i (kept, not used)
  std::array<std::int16_t, kEntries> raw_elevations{};
  std::array<std::uint8_t, 32> trailer{};  // the two 16-byte blocks after the arrays (kept, not used)
  std::size_t channels = 0;  // the channels it describes (entries 3 on)
};

// The binary correction: 0xEE 0xFF, major, minor (must be 1: else "min_version is wrong!\n"), channel count n
// at 6, resolution r at 8, then alpha, beta, gamma and n azimuth, n elevation and n further values, all signed
// and times r, and the two blocks. Refused (false) unless r != 0, n <= 509 and the data holds 16 + 6 n + 32
// bytes. Prints the angles ("apha:%f, beta:%f, gamma:%f\n") and each channel ("%d %f %f \n").
bool ParseMirrorAngleBinary(const std::uint8_t* data, std::size_t size, MirrorAngleCorrection* correction);

// The 2.4 CSV: a header line, then rows with more than two fields whose fields 1 and 2 are elevation and azimuth
// (degrees), row i stored at entry i (rows 0 to 2 carry alpha, beta, gamma); at most 512 rows. False for a field
// that is no number. The channels it describes end at the first row whose angles are not finite (NaN, infinite,
// or beyond a float).
bool ParseMirrorAngleCsv(const std::uint8_t* data, std::size_t size, MirrorAngleCorrection* correction);

// The optical model, step by step in the device's mix of double and float, for a point at column azimuth `A`
// and elevation `E` (degrees) of a channel with offsets `tA`, `tE` under mirror angles alpha, beta, gamma. The
// result may be infinite or NaN (cos(alpha + tA) near 0, a tangent near 90 degrees).
struct MirrorAngles {
  float azimuth;    // degrees
  float elevation;  // degrees
};
MirrorAngles OpticalModelAngles(double A, double E, float tA, float tE, float alpha, float beta, float gamma);

// The parts of the model that depend only on the correction (alpha, beta, gamma) and on the channel, worked out
// once per correction.
struct OpticalChannelTerms {
  float tA = 0;
  double rad_tE = 0;            // tE in radians
  double tE_over_cos_s = 0;     // tE / cos(s), s = alpha + tA
  double one_minus_cos_s = 0;   // 1 - cos(s)
  double sin_s_cos_s = 0;       // sin(s) cos(s)
};
struct OpticalMirrorTerms {
  double beta = 0;
  double gamma = 0;
  double tan_2gamma = 0;  // tan(2 gamma)
};
OpticalChannelTerms MakeOpticalChannelTerms(float tA, float tE, float alpha);
OpticalMirrorTerms MakeOpticalMirrorTerms(float beta, float gamma);
// The model from those terms and the point's column: E in degrees and radians, and tan(E).
MirrorAngles OpticalModelAngles(const OpticalMirrorTerms& mirror, const OpticalChannelTerms& channel, double A,
                                double E, double rad_E, double tan_E);

// The packet geometry of one of the two layouts.
struct MirrorPacketLayout {
  std::size_t column_header;  // bytes before a column's channel units (azimuth, elevation, ...)
  std::size_t unit_size;      // bytes of one channel unit
  std::size_t tail_size;      // the tail ends the packet
  std::size_t fixed_size;     // N = ((L / C x unit + header) x C + 2) x B + fixed
};

template <typename PointT>
class Udp2xParser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kHeaderSize = 15;

  // -1 for a timeout marker, unless the datagram starts 0xEE 0xFF, C > 0 divides L, 0 < B x L <= 512 and the
  // packet length N computed from the header lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  // The optical model per point, whether or not a correction was loaded; a point whose angle is not finite is a
  // zero point. No transform.
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  using GeneralParser<PointT>::DecodePacket;

  // N from the header bytes (0 when C is 0).
  std::size_t PacketLength(std::size_t lasers, std::size_t blocks, std::size_t columns) const;

  const MirrorAngleCorrection& mirror_correction() const { return correction_; }
  bool mirror_correction_loaded() const { return mirror_correction_loaded_; }
  std::size_t CorrectedChannels() const override { return mirror_correction_loaded_ ? correction_.channels : 0; }
  int last_frame_id() const { return last_frame_id_; }

 protected:
  explicit Udp2xParser(const MirrorPacketLayout& layout) : layout_(layout) {}
  // Replaces the correction and sets mirror_correction_loaded.
  void CommitCorrection(const MirrorAngleCorrection& staging);

 private:
  MirrorPacketLayout layout_;
  MirrorAngleCorrection correction_;
  std::array<OpticalChannelTerms, MirrorAngleCorrection::kMaxChannels> channel_terms_{};  // channel j at j
  OpticalMirrorTerms mirror_terms_{};
  bool mirror_correction_loaded_ = false;
  int last_frame_id_ = 0;
};

template <typename PointT>
class Udp2_4Parser : public Udp2xParser<PointT> {
 public:
  Udp2_4Parser();
  ~Udp2_4Parser() override;  // prints "release Udp2_4Parser\n"
  // By the path's last four characters: ".bin" the binary correction, ".csv" the CSV; any other path is ignored
  // without a message.
  void LoadCorrectionFile(const std::string& path) override;
  // The binary correction (the KTC payload); -1 keeps the previous one.
  int LoadCorrectionString(const std::uint8_t* data, std::size_t size) override;

 private:
  void LoadCsvFile(const std::string& path);
};

template <typename PointT>
class Udp2_5Parser : public Udp2xParser<PointT> {
 public:
  Udp2_5Parser();
  ~Udp2_5Parser() override;  // prints "release Udp2_5Parser\n"
  void LoadCorrectionFile(const std::string& path) override;
  // The binary correction, or else, for data that does not start with the binary delimiter bytes, the
  // angle-correction CSV (row id - 1 into both offset tables, no shift by 3; each stored row printed
  // "%d %f %f \n"; its channels end at the first row no line gives finite angles). -1 keeps the previous
  // correction.
  int LoadCorrectionString(const std::uint8_t* data, std::size_t size) override;
};

extern template class Udp2xParser<LidarPointXYZIRT>;
extern template class Udp2_4Parser<LidarPointXYZIRT>;
extern template class Udp2_5Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
