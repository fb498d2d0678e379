// The library's packet rings: raw datagrams from the receive thread, decoded packets to the point computation.
#pragma once

#include <cstddef>

#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/ring.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar {

constexpr std::size_t kPacketRingCapacity = 36000;

using RawPacketRing = BlockingRing<UdpPacket, kPacketRingCapacity>;
using DecodedPacketRing = BlockingRing<LidarDecodedPacket, kPacketRingCapacity>;

// Compiled once, in Container/src.
extern template class Ring<UdpPacket, kPacketRingCapacity>;
extern template class BlockingRing<UdpPacket, kPacketRingCapacity>;
extern template class Ring<LidarDecodedPacket, kPacketRingCapacity>;
extern template class BlockingRing<LidarDecodedPacket, kPacketRingCapacity>;

}  // namespace korva::lidar
