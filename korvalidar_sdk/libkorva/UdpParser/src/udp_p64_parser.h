// Sorrel64: an 8-byte header (0xEE 0xFF, laser count, block count, distance unit), blocks, and a 22-byte tail.
// Chosen by its datagram lengths (1194, 1198, 1270, 1274).
#pragma once

#include "korva/lidar/general_parser.h"

namespace korva::lidar {

template <typename PointT>
class UdpP64Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kTailSize = 22;

  ~UdpP64Parser() override;  // prints "release general parser\n"
  // -1 unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512 and the tail lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  using GeneralParser<PointT>::DecodePacket;
};

extern template class UdpP64Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
