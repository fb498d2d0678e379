/*
 * Decodes spinning-LiDAR datagrams whose header names the laser and block counts, from which the
 * tail position follows. DecodePacket checks that this tail fits, takes time and spin speed from
 * it and hands the blocks to the base class; ComputePoints leaves the point computation to the
 * base class too. ReadSequence finds the same tail by itself and changes no state.
 */
#include "udp6_1_parser.h"

#include <cstdio>

#include "packet_fields.h"

namespace korva::lidar {

template <typename PointT>
Udp6_1Parser<PointT>::~Udp6_1Parser() {
  std::printf("release general parser\n");
}

template <typename PointT>
int Udp6_1Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) return -1;
  const std::uint8_t* p = pkt.buffer;
  const std::size_t lasers = p[6];
  const std::size_t blocks = p[7];
  // Each block is 2 azimuth bytes plus 4 per laser: 32 lasers and 8 blocks put the tail at 12 + 8
  // x 130 = 1052.
  const wire::BlockGeometry geometry{kHeaderSize, 2 + 4 * lasers, 0, 2, 4};
  const std::size_t tail = geometry.BlockAt(blocks);
  if (!wire::PointCountFits(blocks, lasers) || !wire::EndFits(tail + kTailSize, pkt)) return -1;

  out.sensor_timestamp =
      wire::SensorTimestamp(p + tail + 13, wire::LoadLe32(p + tail + 19), wire::YearRule::kSince2000Below100);
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  // Statistics mode returns before the spin speed and blocks are read.
  if (this->loss_statistics_only_) {
    this->CountLoss(wire::LoadLe32(p + tail + 24));
    wire::ClearPacketCounts(out);
    return 0;
  }
  const std::uint16_t spin = wire::LoadLe16(p + tail + 11);
  this->spin_speed_ = spin;
  out.spin_speed = spin;
  wire::SetPacketCounts(out, blocks, lasers, p[9] / 1000.0);
  this->DecodeSpinningBlocks(p, geometry, blocks, lasers, spin, out);
  return 0;
}

template <typename PointT>
bool Udp6_1Parser<PointT>::ReadSequence(const UdpPacket& pkt, std::uint32_t* sequence) const {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) return false;
  const std::size_t tail = kHeaderSize + pkt.buffer[7] * (2 + 4 * std::size_t{pkt.buffer[6]});
  if (!wire::EndFits(tail + kTailSize, pkt)) return false;
  *sequence = wire::LoadLe32(pkt.buffer + tail + 24);
  return true;
}

template <typename PointT>
int Udp6_1Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  return this->ComputeSpinningPoints(frame, pkt, pkt.distance_unit);
}

template class Udp6_1Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
