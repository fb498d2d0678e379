// Reading the point records of Cartesian packets (types 4, 6, 8, 10) into LidarPoint records.
//
// A packet is read only after DescribePointRecords has found its header, its record layout and every record
// inside both the packet's own size and the bytes the caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/lidar_point_cloud.h"
#include "zelvar/zelv_packets.h"

namespace oriel {

enum class PointRecordKind : std::uint8_t {
  kXyz,    // 26-byte ZelvXyzPoint (type 4): 8-bit intensity in the bit field, ring_id at 24
  kEnXyz,  // 30-byte ZelvEnXyzPoint (types 6, 8, 10): 16-bit intensity at 22, ring_id at 28
};

enum class PointRecordsError : std::uint8_t {
  kOk = 0,
  kTooShort,          // fewer bytes than the 70-byte header
  kBadMagic,          // not a data packet
  kBadSize,           // size field below the header or beyond the bytes held
  kNotCartesian,      // a type other than 4, 6, 8, 10
  kItemSizeMismatch,  // item_size not the record size of the type
  kRecordsPastEnd,    // item_number records do not fit inside size
};
const char* ToString(PointRecordsError error) noexcept;

struct PointRecords {
  PointRecordKind kind = PointRecordKind::kXyz;
  std::uint32_t count = 0;      // item_number
  std::uint16_t item_size = 0;  // 26 or 30
};

// Checks that `length` bytes at `packet` hold a Cartesian point packet that can be read whole.
[[nodiscard]] PointRecordsError DescribePointRecords(const zelvar::ZelvDataPacket* packet, std::size_t length,
                                                     PointRecords* records);

// Appends one LidarPoint per record, in order: x, y, z, the record's intensity, the low 8 bits of ring_id when
// ring_ids_valid (0 otherwise) and reserved 0. `records` must come from DescribePointRecords of this packet.
void AppendPoints(const zelvar::ZelvDataPacket* packet, const PointRecords& records, bool ring_ids_valid,
                  std::vector<LidarPoint>& points);

}  // namespace oriel
