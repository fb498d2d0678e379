// The datagram format: checks of received datagrams, the builder and the command datagram.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "can/datagram.h"

namespace can {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header + `records` zeroed records + check byte, with the payload length field set to `payload_length`.
Bytes Datagram(std::size_t records, std::uint16_t payload_length, std::uint16_t sequence = 0) {
  // The check byte is left at 0, which is not the XOR of a header with a non-zero length. The
  // cases built from this still expect kData, so CheckDatagram must not depend on that byte.
  Bytes bytes(DatagramSize(records), 0);
  bytes[0] = static_cast<std::uint8_t>(sequence >> 8);
  bytes[1] = static_cast<std::uint8_t>(sequence);
  bytes[2] = static_cast<std::uint8_t>(payload_length >> 8);
  bytes[3] = static_cast<std::uint8_t>(payload_length);
  return bytes;
}

TEST(GatewayDatagram, XorChecksumCoversExactlyTheGivenLength) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x04, 0x80, 0xFF};
  // Running XOR: 0x01, 0x03, 0x07, then 0x87 after four bytes and 0x78 after the fifth. Length 0
  // reads nothing and gives 0.
  EXPECT_EQ(XorChecksum(bytes, 0), 0x00);
  EXPECT_EQ(XorChecksum(bytes, 1), 0x01);
  EXPECT_EQ(XorChecksum(bytes, 4), 0x87);
  EXPECT_EQ(XorChecksum(bytes, 5), 0x78);
}

TEST(GatewayDatagram, PayloadLengthIsBigEndian) {
  const std::uint8_t bytes[] = {0xAA, 0xBB, 0x07, 0xE0};
  // Bytes 0 and 1 hold the sequence number and must not leak into the result; 0x07E0 is 2016, the
  // length of 63 records.
  EXPECT_EQ(ReadPayloadLength(bytes, sizeof bytes), 0x07E0);
}

TEST(GatewayDatagram, AllOnesPrefixNeedsFourBytes) {
  const std::uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(HasAllOnesPrefix(ones, 4));
  // The array does hold four 0xFF bytes, so it is the given length alone that makes this false.
  EXPECT_FALSE(HasAllOnesPrefix(ones, 3));
  const std::uint8_t almost[] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_FALSE(HasAllOnesPrefix(almost, 4));
}

struct CheckCase {
  std::string name;
  Bytes bytes;
  DatagramStatus status;
  std::uint16_t payload_length;
  std::size_t record_count;
};

// A size is good when it is 4 + 32 x n + 1 bytes, so 37 for one record; 36 and 38 miss it, and so
// does 2048, as 2043 is no multiple of 32. Only then does the length field matter. Flipping 0x80
// in 224 gives 96, a valid length for three records, which is caught solely because the size says
// seven.
std::vector<CheckCase> CheckCases() {
  std::vector<CheckCase> cases = {
      {"one_record", Datagram(1, 32), DatagramStatus::kData, 32, 1},
      {"max_records", Datagram(63, 63 * 32), DatagramStatus::kData, 2016, 63},
      // Payload length and size disagree (one of them is damaged): nothing is read.
      {"payload_shorter_than_datagram", Datagram(2, 32), DatagramStatus::kLengthMismatch, 32, 0},
      {"payload_longer_than_datagram", Datagram(2, 96), DatagramStatus::kLengthMismatch, 96, 0},
      {"payload_one_bit_flipped", Datagram(7, 7 * 32 ^ 0x80), DatagramStatus::kLengthMismatch, 7 * 32 ^ 0x80, 0},
      {"payload_length_zero", Datagram(0, 0), DatagramStatus::kInvalidPayloadLength, 0, 0},
      {"payload_length_not_multiple", Datagram(1, 33), DatagramStatus::kInvalidPayloadLength, 33, 0},
      {"empty", Bytes{}, DatagramStatus::kBadLength, 0, 0},
      {"four_bytes", Bytes{0, 0, 0, 32}, DatagramStatus::kBadLength, 0, 0},
      {"one_byte_short", Bytes(36, 0), DatagramStatus::kBadLength, 0, 0},
      {"one_byte_long", Bytes(38, 0), DatagramStatus::kBadLength, 0, 0},
      // What the receive call leaves of a longer datagram: 2048 bytes.
      {"cut_to_receive_buffer", Bytes(kReceiveBufferSize, 0), DatagramStatus::kBadLength, 0, 0},
  };
  Bytes all_ones = Datagram(1, 32);
  all_ones[0] = all_ones[1] = all_ones[2] = all_ones[3] = 0xFF;
  cases.push_back({"all_ones_prefix", all_ones, DatagramStatus::kNotData, 0, 0});
  // Seven bytes would also be a bad length, but the prefix is looked at first, so this counts as
  // no data.
  cases.push_back({"all_ones_prefix_bad_length", Bytes(7, 0xFF), DatagramStatus::kNotData, 0, 0});
  return cases;
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class GatewayDatagramCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(GatewayDatagramCheck, ClassifiesDatagram) {
  const CheckCase& c = GetParam();
  const DatagramCheck check = CheckDatagram(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(check.status, c.status) << ToString(check.status);
  // For these two statuses the length in the table is only a filler: the datagram was turned down
  // before its length field meant anything.
  if (c.status != DatagramStatus::kNotData && c.status != DatagramStatus::kBadLength) {
    EXPECT_EQ(check.payload_length, c.payload_length);
  }
  // The count is 0 for every status but kData, so a loop over the records reads nothing from a
  // refused datagram.
  EXPECT_EQ(check.record_count, c.record_count);
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayDatagramCheck, testing::ValuesIn(CheckCases()),
                         [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(GatewayDatagram, ReadRecordRefusesRecordsOutsideTheDatagram) {
  // With two records the datagram has 69 bytes, and record 1 takes bytes 36 to 67. Record 2 would
  // start at the check byte.
  const Bytes bytes = Datagram(2, 64);
  CanFrameRecord record;
  EXPECT_EQ(ReadDatagramRecord(bytes.data(), bytes.size(), 1, record), RecordStatus::kOk);
  EXPECT_EQ(ReadDatagramRecord(bytes.data(), bytes.size(), 2, record), RecordStatus::kTooShort);
  // Taking off two bytes removes the check byte and the last byte of record 1, so that record no
  // longer fits.
  EXPECT_EQ(ReadDatagramRecord(bytes.data(), bytes.size() - 2, 1, record), RecordStatus::kTooShort);
  EXPECT_EQ(ReadDatagramRecord(bytes.data(), bytes.size(), 1000000, record), RecordStatus::kTooShort);
}

TEST(GatewayDatagram, BuildThenReadRoundTrip) {
  std::vector<CanFrameRecord> records(3);
  // Ids, timestamps and the last data byte differ from record to record, so reading the wrong slot
  // cannot pass unnoticed.
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].can_id = 0x400 + static_cast<std::uint32_t>(i);
    records[i].dlc = 8;
    records[i].timestamp_s = 1700000000 + i;
    records[i].timestamp_ns = 123456789 + i;
    records[i].data = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i)};
  }
  Bytes out(DatagramSize(3));
  std::size_t written = 0;
  ASSERT_EQ(BuildDatagram(0xBEEF, records.data(), records.size(), out.data(), out.size(), &written), BuildStatus::kOk);
  // 4 header bytes, 3 x 32 for the records and the check byte.
  ASSERT_EQ(written, 101u);
  EXPECT_EQ(out[0], 0xBE);
  EXPECT_EQ(out[1], 0xEF);
  EXPECT_EQ(ReadPayloadLength(out.data(), out.size()), 96);
  EXPECT_EQ(out.back(), XorChecksum(out.data(), static_cast<std::uint32_t>(out.size() - 1)));

  const DatagramCheck check = CheckDatagram(out.data(), out.size());
  ASSERT_EQ(check.status, DatagramStatus::kData);
  ASSERT_EQ(check.record_count, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    CanFrameRecord read;
    ASSERT_EQ(ReadDatagramRecord(out.data(), out.size(), i, read), RecordStatus::kOk);
    EXPECT_EQ(read.can_id, records[i].can_id);
    EXPECT_EQ(read.timestamp_s, records[i].timestamp_s);
    EXPECT_EQ(read.timestamp_ns, records[i].timestamp_ns);
    EXPECT_EQ(read.data, records[i].data);
  }
}

TEST(GatewayDatagram, BuildRefusals) {
  CanFrameRecord record;
  Bytes out(DatagramSize(1));
  // The 99 shows that a refused build sets the written size to 0 instead of leaving the caller's
  // old value.
  std::size_t written = 99;
  EXPECT_EQ(BuildDatagram(0, &record, 0, out.data(), out.size(), &written), BuildStatus::kNoRecords);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(BuildDatagram(0, &record, 1, out.data(), out.size() - 1, &written), BuildStatus::kBufferTooSmall);
  // 2048 records would need a payload length of 65536, one more than its 16 bits can hold. The
  // output buffer is far too small as well, so the record limit is what gets reported when both
  // apply.
  std::vector<CanFrameRecord> many(2048);
  EXPECT_EQ(BuildDatagram(0, many.data(), many.size(), out.data(), out.size(), &written),
            BuildStatus::kTooManyRecords);
}

TEST(GatewayDatagram, FirstCommandDatagramBytes) {
  // The command frame before any command: every signal 0 but command value 7 (raw 7000 = 0x1B58 at bits 24..38).
  const std::array<std::uint8_t, 8> data = {0x00, 0x00, 0x00, 0x58, 0x1B, 0x00, 0x00, 0x00};
  // The data bytes are passed ready encoded, and this call adds the header, the record fields and
  // the check byte, 37 bytes in all. The timestamps stay 0. The check byte comes to 0xCA.
  const CommandDatagram datagram = BuildCommandDatagram(0, data);
  const CommandDatagram expected = {
      0x00, 0x00,                                      // sequence number 0
      0x00, 0x20,                                      // payload length 32
      0xA1, 0x00, 0x00, 0x00,                          // CAN id 0xA1, little-endian
      0x00,                                            // flag
      0x08,                                            // DLC
      0x00, 0x00,                                      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp_s
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // timestamp_ns
      0x00, 0x00, 0x00, 0x58, 0x1B, 0x00, 0x00, 0x00,  // data
      0x20 ^ 0xA1 ^ 0x08 ^ 0x58 ^ 0x1B,                // XOR of the 36 bytes before
  };
  EXPECT_EQ(datagram, expected);
}

TEST(GatewayDatagram, CommandDatagramSequenceIsBigEndian) {
  const std::array<std::uint8_t, 8> data{};
  // Even at the highest sequence number the datagram cannot be taken for one without data, because
  // bytes 2 and 3 still hold the length 0x0020.
  const CommandDatagram datagram = BuildCommandDatagram(0xFFFF, data);
  EXPECT_EQ(datagram[0], 0xFF);
  EXPECT_EQ(datagram[1], 0xFF);
  EXPECT_EQ(datagram[36], XorChecksum(datagram.data(), 36));
  EXPECT_EQ(BuildCommandDatagram(0x0102, data)[0], 0x01);
  EXPECT_EQ(BuildCommandDatagram(0x0102, data)[1], 0x02);
}

}  // namespace
}  // namespace can
