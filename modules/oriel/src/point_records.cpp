/*
 * Checks a point packet's header against the bytes received, then turns its packed records into
 * LidarPoint values at the end of a vector. DescribePointRecords comes first and settles the
 * record layout and count. AppendPoints takes both on trust, so it needs a description that came
 * back with kOk for the same packet. The copy goes through an iterator that decodes a record
 * whenever it is dereferenced, which lets the vector do the growing and filling itself.
 */
#include "oriel/point_records.h"

#include <cassert>
#include <cstddef>
#include <cstring>
#include <iterator>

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
  // The switch has no default, so a compiler can warn about an enumerator left out. This line
  // answers for a value outside the enumeration.
  return "unknown";
}

// The checks run from the outside in, so that each field is read after the bytes holding it are
// known to be there. On failure *records keeps its old content.
PointRecordsError DescribePointRecords(const zelvar::ZelvDataPacket* packet, std::size_t length,
                                       PointRecords* records) {
  assert(records != nullptr);
  if (packet == nullptr || length < zelvar::kZelvDataHeaderSize) {
    return PointRecordsError::kTooShort;
  }
  if (packet->common.magic != zelvar::kZelvDataMagic) {
    return PointRecordsError::kBadMagic;
  }
  const std::size_t size = packet->common.size;
  // The packet may be shorter than the buffer, but not longer. From here on its own size is the
  // limit, so bytes after the packet are not taken for records.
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
    // Three type values share one record layout and differ in nothing else here.
    case zelvar::kZelvItemTypeEnXyzA:
    case zelvar::kZelvItemTypeEnXyzB:
    case zelvar::kZelvItemTypeEnXyzC:
      found.kind = PointRecordKind::kEnXyz;
      record_size = sizeof(zelvar::ZelvEnXyzPoint);
      break;
    default:
      return PointRecordsError::kNotCartesian;
  }
  // Equality is required, not just enough room: PointIterator steps by sizeof(Record), so another
  // item size would shift each record after the first.
  if (packet->item_size != record_size) {
    return PointRecordsError::kItemSizeMismatch;
  }
  // A count of 0 is accepted. The check below then compares the header alone, and AppendPoints
  // inserts nothing.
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

// A random-access view of a packet's records as LidarPoint values, so that the sequence grows by one insert that
// writes every point once (no zero fill before the copy).
template <typename Record>
class PointIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = LidarPoint;
  using difference_type = std::ptrdiff_t;
  using pointer = const LidarPoint*;
  using reference = LidarPoint;

  PointIterator(const std::uint8_t* record, bool ring_ids_valid) : record_(record), ring_ids_valid_(ring_ids_valid) {}

  // Returns a value, as no LidarPoint exists in the packet to refer to.
  LidarPoint operator*() const {
    // The records are packed (alignment 1): members are read through a copy, never through pointers to them.
    Record in;
    std::memcpy(&in, record_, sizeof(Record));
    LidarPoint out;
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    out.intensity = static_cast<std::uint16_t>(in.intensity);
    // The low byte alone is kept: 0x105 would come out as 5. Without valid ring ids each point
    // gets ring 0.
    out.ring = ring_ids_valid_ ? static_cast<std::uint8_t>(in.ring_id & 0xFFu) : std::uint8_t{0};
    out.reserved = 0;
    return out;
  }
  PointIterator& operator++() {
    record_ += sizeof(Record);
    return *this;
  }
  PointIterator operator++(int) {
    PointIterator before = *this;
    ++*this;
    return before;
  }
  PointIterator& operator--() {
    record_ -= sizeof(Record);
    return *this;
  }
  PointIterator operator--(int) {
    PointIterator before = *this;
    --*this;
    return before;
  }
  PointIterator& operator-=(difference_type n) { return *this += -n; }
  PointIterator operator-(difference_type n) const { return PointIterator(*this) -= n; }
  LidarPoint operator[](difference_type n) const { return *(*this + n); }
  bool operator<(const PointIterator& other) const { return record_ < other.record_; }
  PointIterator& operator+=(difference_type n) {
    // The size is made signed first. Otherwise a negative n, which operator-= passes on, would be
    // converted to a huge unsigned number.
    record_ += n * static_cast<difference_type>(sizeof(Record));
    return *this;
  }
  PointIterator operator+(difference_type n) const { return PointIterator(*this) += n; }
  // Byte distance divided by record size gives whole records. The vector takes its growth from
  // this number before it copies.
  difference_type operator-(const PointIterator& other) const {
    return (record_ - other.record_) / static_cast<difference_type>(sizeof(Record));
  }
  bool operator==(const PointIterator& other) const { return record_ == other.record_; }
  bool operator!=(const PointIterator& other) const { return record_ != other.record_; }

 private:
  const std::uint8_t* record_;
  bool ring_ids_valid_;
};

template <typename Record>
void AppendRecords(const zelvar::ZelvDataPacket* packet, std::uint32_t count, bool ring_ids_valid,
                   std::vector<LidarPoint>& points) {
  const PointIterator<Record> first(packet->payload(), ring_ids_valid);
  // The range's length is known up front, so the vector reallocates at most once. Points already
  // there stay in front, but pointers and iterators into the vector may become invalid.
  points.insert(points.end(), first, first + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

// A kind other than kXyz is read as ZelvEnXyzPoint, so the description must belong to this packet.
// The bytes must stay in place until the call returns.
void AppendPoints(const zelvar::ZelvDataPacket* packet, const PointRecords& records, bool ring_ids_valid,
                  std::vector<LidarPoint>& points) {
  if (records.kind == PointRecordKind::kXyz) {
    AppendRecords<zelvar::ZelvXyzPoint>(packet, records.count, ring_ids_valid, points);
  } else {
    AppendRecords<zelvar::ZelvEnXyzPoint>(packet, records.count, ring_ids_valid, points);
  }
}

}  // namespace oriel
