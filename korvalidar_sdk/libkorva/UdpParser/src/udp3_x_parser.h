// Protocols 3.1 ("SorrelQ") and 3.2 ("SorrelQ128"): short-range spinning LiDARs whose decode applies the angle
// correction, so each decoded point carries its corrected azimuth and elevation (hundredths of a degree) and the
// computation only indexes the tables. 3.2 adds the header flags of 1.4 and a firetime file by mode, which is
// kept but never applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korva/lidar/general_parser.h"
#include "optical_centre.h"

namespace korva::lidar {

template <typename PointT>
class Udp3_1Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kHeaderSize = 12;
  static constexpr std::size_t kTailSize = 28;  // up to the end of the sequence number

  ~Udp3_1Parser() override;  // prints "release general parser\n"
  // The optical-centre distance correction (metres), which the decode never applies.
  void GetDistanceCorrection(double azimuth_degrees, double elevation_degrees, double& distance) override;
  // -1 for a timeout marker, unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512 and the tail with
  // its sequence number lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const override;  // at T + 24
  using GeneralParser<PointT>::DecodePacket;
};

// The 3.2 firetimes: per mode (at most 4) and laser (at most 128), microseconds.
using ModeFiretimes = std::array<std::array<float, 128>, 4>;

template <typename PointT>
class Udp3_2Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kModes = 4;
  static constexpr std::size_t kLasers = 128;

  ~Udp3_2Parser() override;  // prints "release general parser\n"
  // Reads the file whole and hands it to LoadFiretimesString ("Open firetimes file failed\n",
  // "Parse local firetimes file Error\n").
  void LoadFiretimesFile(const std::string& path) override;
  // "EEFF" (or "eeff") first, a header whose fourth field is the mode count m, a header, then 128 lines of 2 m
  // fields: per mode a laser id (from 1) and its firetime. Only modes 0 to 3 and ids 1 to 128 are stored; a
  // field that is no number or a firetime that is not finite refuses the text. -1 keeps the previous table.
  int LoadFiretimesString(const std::uint8_t* data, std::size_t size) override;
  void GetDistanceCorrection(double azimuth_degrees, double elevation_degrees, double& distance) override;
  // -1 for a timeout marker, unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512 and everything its
  // flags announce lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const override;  // at T + 26, when flagged
  using GeneralParser<PointT>::DecodePacket;
  // Degrees: firetime[mode][laser] x speed x 6e-6 (0 outside the table). Not used by the decode.
  virtual double GetModeFiretimeCorrection(int mode, int laser, double speed) const;

  const ModeFiretimes& mode_firetimes() const { return mode_firetimes_; }

 private:
  ModeFiretimes mode_firetimes_{};
};

extern template class Udp3_1Parser<LidarPointXYZIRT>;
extern template class Udp3_2Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
