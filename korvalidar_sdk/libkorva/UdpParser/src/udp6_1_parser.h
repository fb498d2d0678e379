// Protocol 6.1 ("SorrelX"): pre-header, laser and block counts, blocks of 4-byte channel units, a tail with spin
// speed, date and a 32-bit sequence number.
#pragma once

#include "korva/lidar/general_parser.h"

namespace korva::lidar {

template <typename PointT>
class Udp6_1Parser : public GeneralParser<PointT> {
 public:
  static constexpr std::size_t kHeaderSize = 12;
  static constexpr std::size_t kTailSize = 28;  // up to the end of the sequence number

  ~Udp6_1Parser() override;  // prints "release general parser\n"
  // -1 for a timeout marker, unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512 and the tail
  // lies within it.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) override;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) override;
  bool ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const override;  // at T + 24
  using GeneralParser<PointT>::DecodePacket;
};

extern template class Udp6_1Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
