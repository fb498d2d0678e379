/*
 * Checks the read and write functions of the 32-byte CAN frame record against one fixed byte
 * image. The first test reads the image and compares the fields, the second writes the record it
 * has read and expects the same bytes back, and the third gives both functions a size one byte
 * short. The eight bytes of either timestamp all differ, so a wrong byte order or offset shows up
 * as a wrong value.
 */
#include "can/can_frame_record.h"

#include <gtest/gtest.h>

#include <array>

namespace can {
namespace {

// One record as the device sends it, every multi-byte field little-endian.
constexpr std::array<std::uint8_t, 32> kWireRecord{
    0x00, 0x04, 0x00, 0x00,                          // CAN id 0x400
    0x01,                                            // flag
    0x08,                                            // DLC
    0x34, 0x12,                                      // reserved 0x1234
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp_s 0x0102030405060708
    0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12,  // timestamp_ns 0x123456789ABCDEF0
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,  // data
};

TEST(CanFrameRecord, ReadsEveryFieldLittleEndian) {
  CanFrameRecord record;
  // ASSERT ends the test when the read fails, so the fields below are not compared on an unfilled
  // record.
  ASSERT_EQ(ReadCanFrameRecord(kWireRecord.data(), kWireRecord.size(), record), RecordStatus::kOk);
  EXPECT_EQ(record.can_id, 0x400u);
  EXPECT_EQ(record.flag, 1);
  EXPECT_EQ(record.dlc, 8);
  EXPECT_EQ(record.reserved, 0x1234);
  EXPECT_EQ(record.timestamp_s, 0x0102030405060708u);
  EXPECT_EQ(record.timestamp_ns, 0x123456789ABCDEF0u);
  EXPECT_EQ(record.data, (std::array<std::uint8_t, 8>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

TEST(CanFrameRecord, WriteGivesTheSameBytesBack) {
  CanFrameRecord record;
  ASSERT_EQ(ReadCanFrameRecord(kWireRecord.data(), kWireRecord.size(), record), RecordStatus::kOk);
  // Eight bytes longer than a record, with a fill value that the image does not contain.
  std::array<std::uint8_t, 40> out;
  out.fill(0xEE);
  ASSERT_EQ(WriteCanFrameRecord(record, out.data(), out.size()), RecordStatus::kOk);
  EXPECT_TRUE(std::equal(kWireRecord.begin(), kWireRecord.end(), out.begin()));
  EXPECT_EQ(out[32], 0xEE) << "only 32 bytes are written";
}

TEST(CanFrameRecord, OneByteShortIsRefusedAndChangesNothing) {
  CanFrameRecord record;
  // A marker that differs from the image's id 0x400, so a read that stored the id before checking
  // the size would show.
  record.can_id = 77;
  EXPECT_EQ(ReadCanFrameRecord(kWireRecord.data(), kWireRecord.size() - 1, record), RecordStatus::kTooShort);
  EXPECT_EQ(record.can_id, 77u);
  std::array<std::uint8_t, 31> out{};
  EXPECT_EQ(WriteCanFrameRecord(record, out.data(), out.size()), RecordStatus::kTooShort);
  EXPECT_EQ(out, (std::array<std::uint8_t, 31>{}));
  EXPECT_STREQ(ToString(RecordStatus::kTooShort), "record shorter than 32 bytes");
}

}  // namespace
}  // namespace can
