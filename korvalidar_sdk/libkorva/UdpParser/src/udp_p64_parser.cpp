/*
 * Decodes datagrams whose header gives the laser and block counts, so block size and tail position
 * are worked out for each one. DecodePacket finishes its length checks before it writes any
 * output, then leaves the block walk to the base class. The distance unit comes with the datagram
 * too, so ComputePoints takes it from the decoded packet.
 */
#include "udp_p64_parser.h"

#include <cstdio>

#include "packet_fields.h"

namespace korva::lidar {

namespace {
constexpr std::size_t kLasersAt = 2;
constexpr std::size_t kBlocksAt = 3;
constexpr std::size_t kUnitAt = 5;
}  // namespace

template <typename PointT>
UdpP64Parser<PointT>::~UdpP64Parser() {
  std::printf("release general parser\n");
}

template <typename PointT>
int UdpP64Parser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!wire::HasDelimiter(pkt, 0xEE, 0xFF) || !wire::EndFits(kHeaderSize, pkt)) return -1;
  const std::uint8_t* p = pkt.buffer;
  const std::size_t lasers = p[kLasersAt];
  const std::size_t blocks = p[kBlocksAt];
  const wire::BlockGeometry geometry{kHeaderSize, 3 * lasers + 2, 0, 2, 3};
  // With 64 lasers and 6 blocks, a block takes 3 x 64 + 2 = 194 bytes and the tail starts at 8 + 6
  // x 194 = 1172, so 1194 bytes must be there.
  const std::size_t tail = geometry.BlockAt(blocks);
  if (!wire::PointCountFits(blocks, lasers) || !wire::EndFits(tail + kTailSize, pkt)) return -1;

  const std::uint16_t spin = wire::LoadLe16(p + tail + 8);
  this->spin_speed_ = spin;
  out.spin_speed = spin;
  out.host_timestamp = static_cast<std::uint64_t>(this->NowMicros());
  out.sensor_timestamp =
      wire::SensorTimestamp(p + tail + 16, wire::LoadLe32(p + tail + 10), wire::YearRule::kSince2000Below100);
  wire::SetPacketCounts(out, blocks, lasers, p[kUnitAt] / 1000.0);
  this->DecodeSpinningBlocks(p, geometry, blocks, lasers, spin, out);
  return 0;
}

template <typename PointT>
int UdpP64Parser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  return this->ComputeSpinningPoints(frame, pkt, pkt.distance_unit);
}

template class UdpP64Parser<LidarPointXYZIRT>;

}  // namespace korva::lidar
