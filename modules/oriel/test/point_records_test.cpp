/*
 * Packets are built as byte vectors, checked by DescribePointRecords against the number of bytes
 * held, and turned into points by AppendPoints, which works from the description the first call
 * filled in; that call must therefore have returned kOk. The layout tests also read raw bytes at
 * fixed offsets, so that packet builder and reader cannot share a wrong layout unnoticed. The
 * refusal test damages one field of a good packet at a time and expects a particular error for it.
 */
#include "oriel/point_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

namespace {

using oriel::PointRecordsError;
using zelvar::test_packets::Bytes;
using zelvar::test_packets::XyzSpec;

oriel::PointRecordsError Describe(const Bytes& bytes, std::size_t length, oriel::PointRecords* records) {
  return oriel::DescribePointRecords(reinterpret_cast<const zelvar::ZelvDataPacket*>(bytes.data()), length,
                                     records);
}

// memcpy allows unaligned offsets, such as the u32 at 10. The value lands in host byte order,
// which matches the packet on a little-endian host. The caller keeps the offset and the value's
// width inside the vector.
void PutU16(Bytes& bytes, std::size_t offset, std::uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

// One type-4 record: x 1.5, y -2.25, z 3.0, distance 4.0, time 0x0102, intensity 0xAB in bits 31..38 of the
// 48-bit field at 18, ring_id 300 at 24; every other field bit set, so a misplaced read shows.
Bytes TypeFourPacketBytes() {
  XyzSpec spec;
  spec.x = 1.5F;
  spec.y = -2.25F;
  spec.z = 3.0F;
  spec.distance = 4.0F;
  spec.time_offset_10us = 0x0102;
  spec.scan_line = 0x1FF;
  spec.facet = 7;
  spec.channel = 3;
  spec.return_index = 1;
  spec.block_tag = 0x3FFF;
  spec.intensity = 0xAB;
  // 300 is 0x012C, so it needs both bytes of the field: 0x2C at 24 and 0x01 at 25.
  spec.ring_id = 300;
  return zelvar::test_packets::make_xyz_packet(4, {spec});
}

TEST(PointRecords, TypeFourRecordIsReadByItsOwnLayout) {
  const Bytes bytes = TypeFourPacketBytes();
  ASSERT_EQ(bytes.size(), 70u + 26u);
  // The record's bytes as they travel: floats at 0, 4, 8; intensity bits 31..38 of the field at 18 are bit 7
  // of byte 21 and bits 0..6 of byte 22; ring_id little-endian at 24.
  const std::uint8_t* record = bytes.data() + 70;
  float x = 0;
  std::memcpy(&x, record, 4);
  EXPECT_EQ(x, 1.5F);
  // 0xAB is 1010 1011 in binary: its lowest bit, 1, is bit 7 of byte 21 and the other seven, 0x55,
  // are in byte 22, so (0x55 << 1) | 1 gives 0xAB back. The mask 0x7F drops bit 7 of byte 22,
  // which belongs to the next field.
  const unsigned intensity_from_bytes = ((record[21] >> 7) & 0x1u) | ((record[22] & 0x7Fu) << 1);
  EXPECT_EQ(intensity_from_bytes, 0xABu);
  EXPECT_EQ(record[24] | (record[25] << 8), 300);

  oriel::PointRecords records;
  ASSERT_EQ(Describe(bytes, bytes.size(), &records), PointRecordsError::kOk);
  EXPECT_EQ(records.kind, oriel::PointRecordKind::kXyz);
  EXPECT_EQ(records.count, 1u);
  std::vector<LidarPoint> points;
  oriel::AppendPoints(reinterpret_cast<const zelvar::ZelvDataPacket*>(bytes.data()), records, true, points);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 1.5F);
  EXPECT_EQ(points[0].y, -2.25F);
  EXPECT_EQ(points[0].z, 3.0F);
  EXPECT_EQ(points[0].intensity, 0xAB);
  EXPECT_EQ(points[0].ring, 44);  // 300 & 0xFF
  EXPECT_EQ(points[0].reserved, 0);
}

TEST(PointRecords, EnXyzRecordsOfEveryTypeAreReadByTheirLayout) {
  for (std::uint32_t type : {6u, 8u, 10u}) {
    const Bytes bytes = oriel_test::EnXyzPacket(3, 2, 1.0F, type);
    ASSERT_EQ(bytes.size(), 70u + 2 * 30u);
    // Intensity of the second record at 70 + 30 + 22, its ring_id at 70 + 30 + 28.
    EXPECT_EQ(bytes[70 + 30 + 22] | (bytes[70 + 30 + 23] << 8), 101);
    EXPECT_EQ(bytes[70 + 30 + 28] | (bytes[70 + 30 + 29] << 8), 301);
    oriel::PointRecords records;
    ASSERT_EQ(Describe(bytes, bytes.size(), &records), PointRecordsError::kOk) << type;
    EXPECT_EQ(records.kind, oriel::PointRecordKind::kEnXyz);
    // The point already there stays at index 0, so the two records land at 1 and 2, and points[2]
    // is the record whose raw bytes were read above.
    std::vector<LidarPoint> points(1);  // appended after what is there
    oriel::AppendPoints(reinterpret_cast<const zelvar::ZelvDataPacket*>(bytes.data()), records, true, points);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[2].x, 2.0F);
    EXPECT_EQ(points[2].y, -2.0F);
    EXPECT_EQ(points[2].z, 4.0F);
    EXPECT_EQ(points[2].intensity, 101);
    EXPECT_EQ(points[2].ring, 301 & 0xFF);
    EXPECT_EQ(points[2].reserved, 0);
  }
}

TEST(PointRecords, WithoutRingIdsEveryRingIsZero) {
  const Bytes bytes = oriel_test::EnXyzPacket(3, 4);
  oriel::PointRecords records;
  ASSERT_EQ(Describe(bytes, bytes.size(), &records), PointRecordsError::kOk);
  std::vector<LidarPoint> points;
  // With false as the third argument the ring_id in the record is not used.
  oriel::AppendPoints(reinterpret_cast<const zelvar::ZelvDataPacket*>(bytes.data()), records, false, points);
  ASSERT_EQ(points.size(), 4u);
  for (const LidarPoint& point : points) {
    EXPECT_EQ(point.ring, 0);
  }
}

TEST(PointRecords, EmptyPacketHasNoRecords) {
  const Bytes bytes = zelvar::test_packets::make_xyz_packet(4, {});
  ASSERT_EQ(bytes.size(), 70u);
  oriel::PointRecords records;
  ASSERT_EQ(Describe(bytes, bytes.size(), &records), PointRecordsError::kOk);
  // A packet of just the 70-byte header is valid, so a count of 0 must not be taken for an error.
  EXPECT_EQ(records.count, 0u);
}

TEST(PointRecords, RefusesWhatCannotBeReadInside) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t length;  // 0: the whole vector
    PointRecordsError expected;
  };
  const Bytes good = oriel_test::EnXyzPacket(1, 3);  // 160 bytes
  std::vector<Case> cases;
  cases.push_back({"whole packet", good, 0, PointRecordsError::kOk});
  cases.push_back({"one byte short of its size", good, good.size() - 1, PointRecordsError::kBadSize});
  // 70 bytes are enough to read the header, so its size field of 160 is what fails here; with 69
  // the header itself does not fit and the error is kTooShort.
  cases.push_back({"header only held", good, 70, PointRecordsError::kBadSize});
  cases.push_back({"shorter than the header", good, 69, PointRecordsError::kTooShort});
  Bytes bad_magic = good;
  PutU16(bad_magic, 0, 0x186B);
  cases.push_back({"status magic", bad_magic, 0, PointRecordsError::kBadMagic});
  Bytes size_below_header = good;
  // The size field is the u32 at 10; all 160 bytes are still held, so the field's own value must
  // be refused.
  PutU32(size_below_header, 10, 69);
  cases.push_back({"size below the header", size_below_header, 0, PointRecordsError::kBadSize});
  Bytes records_past_end = good;
  // Four items would end at 70 + 4 * 30 = 190, past the packet's size of 160.
  records_past_end[39] = 4;  // item_number 4 (bits 8..31 of the u32 at 38) in a packet sized for 3
  cases.push_back({"records past the size", records_past_end, 0, PointRecordsError::kRecordsPastEnd});
  Bytes wrong_item_size = good;
  // Three 26-byte items would end at 148, inside the 160 bytes, so a bounds check alone would let
  // them through and they would be read at the wrong stride.
  PutU16(wrong_item_size, 42, 26);
  cases.push_back({"type 6 with 26-byte items", wrong_item_size, 0, PointRecordsError::kItemSizeMismatch});
  Bytes type_four_wide = TypeFourPacketBytes();
  // One 30-byte item would also end at 100, past the 96 bytes of this packet; the expected error
  // shows that the item size is judged before the end of the records.
  PutU16(type_four_wide, 42, 30);
  cases.push_back({"type 4 with 30-byte items", type_four_wide, 0, PointRecordsError::kItemSizeMismatch});
  Bytes unknown_type = good;
  unknown_type[38] = 5;  // spherical
  cases.push_back({"spherical type", unknown_type, 0, PointRecordsError::kNotCartesian});
  Bytes type_eleven = good;
  type_eleven[38] = 11;
  cases.push_back({"type 11", type_eleven, 0, PointRecordsError::kNotCartesian});

  for (const Case& c : cases) {
    oriel::PointRecords records;
    // The bytes are copied into a buffer of exactly `length`, so a read past it shows under the sanitizers.
    const std::size_t length = c.length == 0 ? c.bytes.size() : c.length;
    std::vector<std::uint8_t> held(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(oriel::DescribePointRecords(reinterpret_cast<const zelvar::ZelvDataPacket*>(held.data()), length,
                                          &records),
              c.expected)
        << c.name;
  }
  oriel::PointRecords records;
  // The length of 100 would be enough for a header, so the null pointer itself must be what gives
  // kTooShort.
  EXPECT_EQ(oriel::DescribePointRecords(nullptr, 100, &records), PointRecordsError::kTooShort);
}

}  // namespace
