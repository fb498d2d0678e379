/*
 * Decodes datagrams whose fields sit at fixed offsets, then computes their points. DecodePacket
 * checks the start bytes and length, reads the spin speed and time behind the blocks, and hands
 * the block walk to the base class. ComputePoints scales by the same constant unit.
 */
#include "udp_p40_parser.h"

#include <cstdio>

#include "packet_fields.h"

namespace korva::lidar {

namespace {
// Block b: flag 0xFF 0xEE, azimuth, 40 units of distance and reflectivity.
constexpr wire::BlockGeometry kGeometry{0, 124, 2, 4, 3};
// The blocks end at 10 x 124 = 1240, eight bytes before the spin speed.
constexpr std::size_t kSpinAt = 1248;
constexpr std::size_t kMicrosAt = 1250;
constexpr std::size_t kDateAt = 1256;
}  // namespace

template <typename PointT>
UdpP40Parser<PointT>::~UdpP40Parser() {
  std::printf("release general parser\n");
}

template <typename PointT>
int UdpP40Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!wire::HasDelimiter(pkt, 0xFF, 0xEE) || !wire::EndFits(kBodyEnd, pkt)) return -1;
  const std::uint8_t* p = pkt.buffer;
  const std::uint16_t spin = wire::LoadLe16(p + kSpinAt);
  this->spin_speed_ = spin;
  out.spin_speed = spin;
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  // The check above covers bytes only up to 1256, where the date starts: a 1260-byte datagram
  // passes it without holding the whole date.
  out.sensor_timestamp = pkt.packet_len >= kDateEnd
                             ? wire::SensorTimestamp(p + kDateAt, wire::LoadLe32(p + kMicrosAt),
                                                     wire::YearRule::kSince2000Below100)
                             : 0;
  wire::SetPacketCounts(out, kBlocks, kLasers, kDistanceUnit);
  this->DecodeSpinningBlocks(p, kGeometry, kBlocks, kLasers, spin, out);
  return 0;
}

template <typename PointT>
int UdpP40Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  return this->ComputeSpinningPoints(frame, pkt, kDistanceUnit);
}

template class UdpP40Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
