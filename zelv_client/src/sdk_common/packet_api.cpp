// Packet functions of the public API: thin fronts over ZelvDataPacketUtils.
#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("api_common");

namespace zelvar {

// Gives the bytes needed for the header and the items, or 0 when a spherical type comes with a
// return mode other than the three known ones. XYZ types ignore return_mode, because their item
// size does not depend on it.
size_t zelv_lidar_get_data_packet_size(int32_t type, uint32_t item_count, int32_t return_mode) {
  const bool two_returns = return_mode == static_cast<int32_t>(kZelvReturnModeDualA) ||
                           return_mode == static_cast<int32_t>(kZelvReturnModeDualB);
  const bool one_return = return_mode == static_cast<int32_t>(kZelvReturnModeSingle);
  size_t item_size = 0;
  switch (type) {
    case kZelvItemTypeSphere:
      item_size = one_return ? sizeof(ZelvBlock1) : two_returns ? sizeof(ZelvBlock2) : 0;
      break;
    case kZelvItemTypeEnSphereA:
    case kZelvItemTypeEnSphereB:
    case kZelvItemTypeEnSphereC:
      item_size = one_return ? sizeof(ZelvEnBlock1) : two_returns ? sizeof(ZelvEnBlock2) : 0;
      break;
    case kZelvItemTypeXyz:
      item_size = sizeof(ZelvXyzPoint);
      break;
    case kZelvItemTypeEnXyzA:
    case kZelvItemTypeEnXyzB:
    case kZelvItemTypeEnXyzC:
      item_size = sizeof(ZelvEnXyzPoint);
      break;
    default:
      ZELV_CHECK(false, "bad type = %d", type);
  }
  if (item_size == 0) return 0;
  return kZelvDataHeaderSize + static_cast<size_t>(item_count) * item_size;
}

// Counts slots, which makes it an upper bound for spherical packets, while
// ZelvDataPacketUtils::get_points_count() leaves out slots with distance 0. Ten dual-return blocks
// give 10 * 4 * 2 = 80, however many slots are filled.
uint32_t zelv_lidar_get_points_count(const ZelvDataPacket* pkt) {
  ZELV_CHECK(pkt, "NULL pointer");
  const uint32_t type = pkt->type;
  const uint32_t item_number = pkt->item_number;
  if (zelv_is_xyz_type(type)) return item_number;
  ZELV_CHECK(zelv_is_sphere_type(type), "invalid type %u", type);
  // Every slot, empty ones included: exactly mode 1 has one return.
  const uint32_t returns = pkt->return_mode() == kZelvReturnModeSingle ? 1u : 2u;
  return item_number * 4u * returns;
}

// Only src is checked here; dest, dest_size and append are handed on unchanged.
bool zelv_lidar_convert_to_xyz_pointcloud(const ZelvDataPacket* src, ZelvDataPacket* dest, size_t dest_size,
                                          bool append) {
  ZELV_CHECK(src, "NULL pointer");
  return ZelvDataPacketUtils::convert_to_xyz_pointcloud(src, dest, dest_size, append, nullptr);
}

// A size of 0 means that the buffer length is unknown: the tests against it are skipped, and the
// packet's own size field decides how far the checksum reads.
bool zelv_lidar_check_data_packet(const ZelvDataPacket* pkt, size_t size) {
  ZELV_CHECK(pkt, "NULL pointer");
  return ZelvDataPacketUtils::check_data_packet(pkt, size);
}

// Unlike a data packet, a status packet must carry exactly kZelvStatusPacketSize in its size
// field, and its version is not tested.
bool zelv_lidar_check_status_packet(const ZelvStatusPacket* pkt, size_t size) {
  ZELV_CHECK(pkt, "NULL pointer");
  return ZelvDataPacketUtils::check_status_packet(pkt, size);
}

int zelv_lidar_print_status_packet(const ZelvStatusPacket* pkt, char* buf, size_t size) {
  ZELV_CHECK(pkt, "NULL pointer");
  return ZelvDataPacketUtils::print_status_packet(pkt, buf, size);
}

bool zelv_lidar_has_any_fault(const ZelvStatusPacket* pkt) {
  ZELV_CHECK(pkt, "NULL pointer");
  return ZelvDataPacketUtils::has_any_fault(pkt);
}

bool zelv_lidar_has_fault(const ZelvStatusPacket* pkt, uint32_t fault_id) {
  ZELV_CHECK(pkt, "NULL pointer");
  return ZelvDataPacketUtils::has_fault(pkt, fault_id);
}

}  // namespace zelvar
