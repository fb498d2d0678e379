// Sorrel40: 10 blocks of 40 lasers without pre-header, chosen by its datagram lengths (1256, 1260, 1262, 1266).
#pragma once

#include "korva/lidar/general_parser.h"

namespace korva::lidar {

template <typename PointT>
class UdpP40Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kBlocks = 10;
  static constexpr std::size_t kLasers = 40;
  static constexpr double kDistanceUnit = 0.004;  // metres per count
  // The body, spin speed and microseconds end here; the date follows only in datagrams of 1262 bytes or more.
  static constexpr std::size_t kBodyEnd = 1256;
  static constexpr std::size_t kDateEnd = 1262;

  ~UdpP40Parser() override;  // prints "release general parser\n"
  // -1 unless the datagram starts 0xFF 0xEE and holds the body; without the date its sensor time is 0.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  using GeneralParser<PointT>::DecodePacket;
};

extern template class UdpP40Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
