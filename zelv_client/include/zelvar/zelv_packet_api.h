// Packet functions of the Zelvar client library's public API. Each may be called from any thread. A null packet
// pointer is a caller's bug: the library's condition-check lines, then abort().
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvar/zelv_packets.h"

namespace zelvar {

// Bytes of a data packet of `item_count` items of `type` (return_mode matters for spherical types):
// 70 + count x item size; 0 for a spherical type with a return mode other than 1, 2, 3. Types 0, 2, 3 and above
// 10 are fatal ("bad type = %d").
size_t zelv_lidar_get_data_packet_size(int32_t type, uint32_t item_count, int32_t return_mode);

// Every point slot of a spherical packet (item_number x 4 x returns, empty slots included: the size to reserve for
// its conversion), item_number of a Cartesian one. Other types are fatal ("invalid type %u").
uint32_t zelv_lidar_get_points_count(const ZelvDataPacket* pkt);

// Converts a spherical packet into dest (dest_size bytes), or appends its points to the Cartesian packet in dest,
// without ring ids. See ZelvDataPacketUtils::convert_to_xyz_pointcloud.
bool zelv_lidar_convert_to_xyz_pointcloud(const ZelvDataPacket* src, ZelvDataPacket* dest, size_t dest_size,
                                          bool append);

// ZelvDataPacketUtils::check_data_packet / check_status_packet (size 0: none given).
bool zelv_lidar_check_data_packet(const ZelvDataPacket* pkt, size_t size);
bool zelv_lidar_check_status_packet(const ZelvStatusPacket* pkt, size_t size);

// ZelvDataPacketUtils::print_status_packet.
int zelv_lidar_print_status_packet(const ZelvStatusPacket* pkt, char* buf, size_t size);

// ZelvDataPacketUtils::has_any_fault / has_fault.
bool zelv_lidar_has_any_fault(const ZelvStatusPacket* pkt);
bool zelv_lidar_has_fault(const ZelvStatusPacket* pkt, uint32_t fault_id);

}  // namespace zelvar
