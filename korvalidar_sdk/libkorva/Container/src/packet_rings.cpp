/*
 * Explicitly instantiates the plain and blocking rings for both packet types at
 * kPacketRingCapacity, emitting their members here.
 */
#include "korva/lidar/packet_rings.h"

namespace korva::lidar {

template class Ring<UdpPacket, kPacketRingCapacity>;
template class BlockingRing<UdpPacket, kPacketRingCapacity>;
template class Ring<LidarDecodedPacket, kPacketRingCapacity>;
template class BlockingRing<LidarDecodedPacket, kPacketRingCapacity>;

}  // namespace korva::lidar
