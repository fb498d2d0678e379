#include "oriel/point_records.h"

#include "fe_check/check.h"

namespace oriel {

const char* ToString(PointRecordsError error) noexcept {
  switch (error) {
    case PointRecordsError::kOk:
      return "ok";
    case PointRecordsError::kTooShort:
      return "shorter than the packet header";
    case PointRecordsError::kBadMagic:
      return "not a data packet";
    case PointRecordsError::kBadSize:
      return "size field out of range";
    case PointRecordsError::kNotCartesian:
      return "not a Cartesian point packet";
    case PointRecordsError::kItemSizeMismatch:
      return "item size does not match the point type";
    case PointRecordsError::kRecordsPastEnd:
      return "records run past the packet";
  }
  return "unknown";
}

PointRecordsError DescribePointRecords(const zelvar::ZelvDataPacket* packet, std::size_t length,
                                       PointRecords* records) {
  FE_CHECK(records != nullptr, "no records");
  if (packet == nullptr || length < zelvar::kZelvDataHeaderSize) {
    return PointRecordsError::kTooShort;
  }
  if (packet->common.magic != zelvar::kZelvDataMagic) {
    return PointRecordsError::kBadMagic;
  }
  const std::size_t size = packet->common.size;
  if (size < zelvar::kZelvDataHeaderSize || size > length) {
    return PointRecordsError::kBadSize;
  }
  PointRecords found;
  std::size_t record_size = 0;
  switch (packet->type) {
    case zelvar::kZelvItemTypeXyz:
      found.kind = PointRecordKind::kXyz;
      record_size = sizeof(zelvar::ZelvXyzPoint);
      break;
    case zelvar::kZelvItemTypeEnXyzA:
    case zelvar::kZelvItemTypeEnXyzB:
    case zelvar::kZelvItemTypeEnXyzC:
      found.kind = PointRecordKind::kEnXyz;
      record_size = sizeof(zelvar::ZelvEnXyzPoint);
      break;
    default:
      return PointRecordsError::kNotCartesian;
  }
  if (packet->item_size != record_size) {
    return PointRecordsError::kItemSizeMismatch;
  }
  found.count = packet->item_number;
  found.item_size = packet->item_size;
  // 24-bit count times a 30-byte record cannot overflow size_t.
  if (zelvar::kZelvDataHeaderSize + static_cast<std::size_t>(found.count) * record_size > size) {
    return PointRecordsError::kRecordsPastEnd;
  }
  *records = found;
  return PointRecordsError::kOk;
}

namespace {

template <typename Record>
void AppendRecords(const zelvar::ZelvDataPacket* packet, std::uint32_t count, bool ring_ids_valid,
                   LidarPoint* out) {
  // The records are packed (alignment 1): members are read through the record, never through pointers to them.
  const auto* record = reinterpret_cast<const Record*>(packet->payload());
  for (std::uint32_t i = 0; i < count; ++i, ++record, ++out) {
    out->x = record->x;
    out->y = record->y;
    out->z = record->z;
    out->intensity = static_cast<std::uint16_t>(record->intensity);
    out->ring = ring_ids_valid ? static_cast<std::uint8_t>(record->ring_id & 0xFFu) : std::uint8_t{0};
    out->reserved = 0;
  }
}

}  // namespace

void AppendPoints(const zelvar::ZelvDataPacket* packet, const PointRecords& records, bool ring_ids_valid,
                  std::vector<LidarPoint>& points) {
  const std::size_t first = points.size();
  points.resize(first + records.count);
  LidarPoint* out = points.data() + first;
  if (records.kind == PointRecordKind::kXyz) {
    AppendRecords<zelvar::ZelvXyzPoint>(packet, records.count, ring_ids_valid, out);
  } else {
    AppendRecords<zelvar::ZelvEnXyzPoint>(packet, records.count, ring_ids_valid, out);
  }
}

}  // namespace oriel
