// Wire layout of the packet records (literal sizes and bit positions, as the LiDAR sends them) and the client
// records: ZelvInputParam, callback types, the default host-time callback.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zelvar/zelv_client_types.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {
namespace {

// Copies the object as it lies in memory, padding included. The positions checked below therefore
// depend on the byte order and bit-field order of the platform the test runs on.
template <typename T>
std::vector<uint8_t> bytes_of(const T& record) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &record, sizeof(T));
  return bytes;
}

// Little-endian bit string of a byte range: bit i of the result is bit (i % 8) of byte first + i / 8.
bool bit_at(const std::vector<uint8_t>& bytes, size_t first_byte, unsigned bit) {
  // With first_byte 8, bit 17 is bit 1 of byte 10. at() throws when a width reaches past the
  // record, so a wrong range fails the test instead of reading foreign memory.
  return ((bytes.at(first_byte + bit / 8) >> (bit % 8)) & 1u) != 0;
}

// The positions of the set bits of a byte range.
std::vector<unsigned> set_bits(const std::vector<uint8_t>& bytes, size_t first_byte, unsigned width) {
  // Bits are collected in ascending order, which lets the result be compared directly with
  // range().
  std::vector<unsigned> bits;
  for (unsigned b = 0; b < width; ++b) {
    if (bit_at(bytes, first_byte, b)) bits.push_back(b);
  }
  return bits;
}

// The second argument is a count, not an end: range(9, 2) is {9, 10}.
std::vector<unsigned> range(unsigned first, unsigned count) {
  std::vector<unsigned> bits;
  for (unsigned i = 0; i < count; ++i) bits.push_back(first + i);
  return bits;
}

// The sizes are written as plain numbers on purpose of the comparison: an added field or changed
// packing makes the test fail, where a size derived from the same struct would silently follow it.
TEST(RecordLayoutTest, SizesPeersRelyOn) {
  EXPECT_EQ(sizeof(ZelvCommonHeader), 26u);
  EXPECT_EQ(sizeof(ZelvDataPacket), 70u);
  EXPECT_EQ(sizeof(ZelvBlock1), 33u);
  EXPECT_EQ(sizeof(ZelvBlock2), 49u);
  EXPECT_EQ(sizeof(ZelvEnBlock1), 50u);
  EXPECT_EQ(sizeof(ZelvEnBlock2), 82u);
  EXPECT_EQ(sizeof(ZelvXyzPoint), 26u);
  EXPECT_EQ(sizeof(ZelvEnXyzPoint), 30u);
  EXPECT_EQ(sizeof(ZelvStatusPacket), 674u);
  EXPECT_EQ(sizeof(Raw4UdpWireHeader), 10u);
  EXPECT_EQ(sizeof(ZelvInputParam), 304u);
  EXPECT_EQ(kZelvDataMagic, 0x176A);
  EXPECT_EQ(kZelvStatusMagic, 0x186B);
  EXPECT_EQ(kMaxPacketSize, 65536u);
}

// type fills byte 38 and the 24-bit item_number fills bytes 39..41, low byte first, so 0x123456 is
// stored as 56 34 12.
TEST(RecordLayoutTest, DataHeaderTypeAndItemNumberShareTheWordAt38) {
  ZelvDataPacket pkt{};
  pkt.type = 0xA5;
  pkt.item_number = 0x123456;
  const auto bytes = bytes_of(pkt);
  EXPECT_EQ(bytes[38], 0xA5);
  EXPECT_EQ(bytes[39], 0x56);
  EXPECT_EQ(bytes[40], 0x34);
  EXPECT_EQ(bytes[41], 0x12);

  // Scan half is bit 0, the return mode starts at bit 2 and the last-sub-frame mark is bit 7: 0x01
  // | 0x14 | 0x80 = 0x95. Each setter must keep the bits that the earlier ones wrote.
  ZelvDataPacket flags{};
  flags.set_scan_half(true);
  flags.set_return_mode(5);
  flags.set_last_sub_frame(true);
  EXPECT_EQ(flags.flags, 0x0001 | (5 << 2) | 0x0080);
  EXPECT_EQ(flags.return_mode(), 5u);
  EXPECT_EQ(flags.returns_per_channel(), 2u);  // 5 << 2 = 0x14: 0x14 & 0x18 = 0x10, two returns
  // 0x04 & 0x18 is 0, which means a single return.
  flags.flags = 0x0004;                        // mode 1
  EXPECT_EQ(flags.returns_per_channel(), 1u);
  // 0x0C & 0x18 is 0x08; as with mode 5, a nonzero result means two returns.
  flags.flags = 0x000C;  // mode 3
  EXPECT_EQ(flags.returns_per_channel(), 2u);
}

// The ten fields follow one another without a gap through bits 0..70 of the 72-bit area, so
// widening one of them shifts those behind it. Each case fills one field in a zeroed head and
// looks at the whole area, which catches a wrong position, a wrong width and a spill into a
// neighbour.
TEST(RecordLayoutTest, Block1HeadBitField) {
  struct Case {
    const char* field;
    // A bit-field has no address and cannot be named by a member pointer, so each case carries a
    // small setter function instead. The signed fields are set to -1 because that turns on each of
    // their bits.
    void (*set)(ZelvBlock1Head&);
    std::vector<unsigned> bits;  // of the 72-bit field at byte 8
  };
  const std::vector<Case> cases = {
      {"scan_line", [](ZelvBlock1Head& h) { h.scan_line = 0x1FF; }, range(0, 9)},
      {"h_angle_diff_1", [](ZelvBlock1Head& h) { h.h_angle_diff_1 = -1; }, range(9, 9)},
      {"h_angle_diff_2", [](ZelvBlock1Head& h) { h.h_angle_diff_2 = -1; }, range(18, 10)},
      {"h_angle_diff_3", [](ZelvBlock1Head& h) { h.h_angle_diff_3 = -1; }, range(28, 11)},
      {"v_angle_diff_1", [](ZelvBlock1Head& h) { h.v_angle_diff_1 = -1; }, range(39, 8)},
      {"v_angle_diff_2", [](ZelvBlock1Head& h) { h.v_angle_diff_2 = -1; }, range(47, 9)},
      {"v_angle_diff_3", [](ZelvBlock1Head& h) { h.v_angle_diff_3 = -1; }, range(56, 9)},
      {"attr_a", [](ZelvBlock1Head& h) { h.attr_a = 3; }, range(65, 2)},
      {"facet", [](ZelvBlock1Head& h) { h.facet = 7; }, range(67, 3)},
      {"attr_b", [](ZelvBlock1Head& h) { h.attr_b = 1; }, range(70, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ZelvBlock1Head head{};
    c.set(head);
    EXPECT_EQ(set_bits(bytes_of(head), 8, 72), c.bits);
  }
  ZelvBlock1Head head{};
  // 0x3FFF is the largest 14-bit value; it fills byte 6 and the low six bits of byte 7.
  head.block_tag = 0x3FFF;
  const auto bytes = bytes_of(head);
  EXPECT_EQ(bytes[6], 0xFF);
  EXPECT_EQ(bytes[7], 0x3F);

  // Signed deltas read back sign-extended from raw bytes.
  std::vector<uint8_t> raw(17, 0);
  raw[8 + 1] = 0xFE;  // bits 9..15 set: h_angle_diff_1 bits 0..6
  raw[8 + 2] = 0x03;  // bits 16..17: h_angle_diff_1 bits 7..8 -> all ones = -1
  ZelvBlock1Head from_raw;
  std::memcpy(&from_raw, raw.data(), sizeof(from_raw));
  EXPECT_EQ(from_raw.h_angle_diff_1, -1);
  // h_angle_diff_2 starts at bit 18, which is bit 2 of byte 10. The 0x03 written there sets only
  // bits 16 and 17, so this neighbour stays zero.
  EXPECT_EQ(from_raw.h_angle_diff_2, 0);
}

// The plain slot is a full 32-bit word: 17 bits of distance, 8 of intensity, one return mark and 6
// attribute bits.
TEST(RecordLayoutTest, PointSlotBitFields) {
  Block1Point p{};
  p.distance = 0x1FFFF;
  EXPECT_EQ(set_bits(bytes_of(p), 0, 32), range(0, 17));
  p = {};
  p.intensity = 0xFF;
  EXPECT_EQ(set_bits(bytes_of(p), 0, 32), range(17, 8));
  p = {};
  p.second_return = 1;
  EXPECT_EQ(set_bits(bytes_of(p), 0, 32), range(25, 1));
  p = {};
  // The two attributes are set together and checked as a single run of 2 + 4 bits.
  p.attr_a = 3;
  p.attr_b = 15;
  EXPECT_EQ(set_bits(bytes_of(p), 0, 32), range(26, 6));

  // In this slot the bit-fields are looked up from byte 4 on. Distance has 19 bits instead of 17,
  // raising its largest value from 131071 to 524287, and it begins at bit 8 instead of bit 0.
  EnBlock1Point e{};
  e.attr_a = 0x7F;
  EXPECT_EQ(set_bits(bytes_of(e), 4, 32), range(0, 7));
  e = {};
  e.second_return = 1;
  EXPECT_EQ(set_bits(bytes_of(e), 4, 32), range(7, 1));
  e = {};
  e.distance = 0x7FFFF;
  EXPECT_EQ(set_bits(bytes_of(e), 4, 32), range(8, 19));
  e = {};
  e.attr_b = 3;
  EXPECT_EQ(set_bits(bytes_of(e), 4, 32), range(27, 2));
  e = {};
  e.attr_c = 1;
  EXPECT_EQ(set_bits(bytes_of(e), 4, 32), range(29, 1));
}

// Here the angle deltas come first and fill the 64 bits at byte 6 completely: 11 + 11 + 12 + 10 +
// 10 + 10. The tag follows at byte 14, and scan line, attribute and facet share the 16 bits at
// byte 16. The head is cleared before each field, so every check sees one field alone.
TEST(RecordLayoutTest, EnBlockHeadBitFields) {
  ZelvEnBlock1Head h{};
  h.h_angle_diff_1 = -1;
  EXPECT_EQ(set_bits(bytes_of(h), 6, 64), range(0, 11));
  h = {};
  h.h_angle_diff_2 = -1;
  EXPECT_EQ(set_bits(bytes_of(h), 6, 64), range(11, 11));
  h = {};
  h.h_angle_diff_3 = -1;
  EXPECT_EQ(set_bits(bytes_of(h), 6, 64), range(22, 12));
  h = {};
  h.v_angle_diff_1 = -1;
  EXPECT_EQ(set_bits(bytes_of(h), 6, 64), range(34, 10));
  h = {};
  h.v_angle_diff_2 = -1;
  EXPECT_EQ(set_bits(bytes_of(h), 6, 64), range(44, 10));
  h = {};
  h.v_angle_diff_3 = -1;
  EXPECT_EQ(set_bits(bytes_of(h), 6, 64), range(54, 10));
  h = {};
  h.block_tag = 0x3FFF;
  EXPECT_EQ(set_bits(bytes_of(h), 14, 16), range(0, 14));
  h = {};
  h.scan_line = 0x1FF;
  EXPECT_EQ(set_bits(bytes_of(h), 16, 16), range(0, 9));
  h = {};
  h.attr_a = 3;
  EXPECT_EQ(set_bits(bytes_of(h), 16, 16), range(9, 2));
  h = {};
  h.facet = 7;
  EXPECT_EQ(set_bits(bytes_of(h), 16, 16), range(11, 3));
}

// The fields cover bits 0..38 and 40..47 of the area. Bit 39, between intensity (31..38) and
// point_attr_a (40..41), belongs to none of the listed fields, so the later positions are not
// simply the sum of the widths before them.
TEST(RecordLayoutTest, XyzPointBitFields) {
  struct Case {
    const char* field;
    void (*set)(ZelvXyzPoint&);
    std::vector<unsigned> bits;  // of the 48-bit field at byte 18
  };
  const std::vector<Case> cases = {
      {"scan_line", [](ZelvXyzPoint& p) { p.scan_line = 0x1FF; }, range(0, 9)},
      {"block_attr_a", [](ZelvXyzPoint& p) { p.block_attr_a = 3; }, range(9, 2)},
      {"facet", [](ZelvXyzPoint& p) { p.facet = 7; }, range(11, 3)},
      {"return_index", [](ZelvXyzPoint& p) { p.return_index = 1; }, range(14, 1)},
      {"block_attr_b", [](ZelvXyzPoint& p) { p.block_attr_b = 1; }, range(15, 1)},
      {"second_return", [](ZelvXyzPoint& p) { p.second_return = 1; }, range(16, 1)},
      {"block_tag", [](ZelvXyzPoint& p) { p.block_tag = 0x3FFF; }, range(17, 14)},
      {"intensity", [](ZelvXyzPoint& p) { p.intensity = 0xFF; }, range(31, 8)},
      {"point_attr_a", [](ZelvXyzPoint& p) { p.point_attr_a = 3; }, range(40, 2)},
      {"point_attr_b", [](ZelvXyzPoint& p) { p.point_attr_b = 15; }, range(42, 4)},
      {"channel", [](ZelvXyzPoint& p) { p.channel = 3; }, range(46, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ZelvXyzPoint point{};
    c.set(point);
    EXPECT_EQ(set_bits(bytes_of(point), 18, 48), c.bits);
  }
  ZelvXyzPoint point{};
  // The ring id sits right behind the 48 bits (18 + 6 = 24), low byte first.
  point.ring_id = 0x0102;
  EXPECT_EQ(bytes_of(point)[24], 0x02);
  EXPECT_EQ(bytes_of(point)[25], 0x01);
}

// The bit-fields live in two separate places, so each case names its own start byte and width. The
// 32 bits at byte 18 are filled completely: 10 + 2 + 3 + 1 + 14 + 2. Of the 16 bits at byte 26 the
// cases cover the low twelve. The line number has ten bits here and is called scan_row, against
// nine bits for scan_line in ZelvXyzPoint.
TEST(RecordLayoutTest, EnXyzPointBitFields) {
  struct Case {
    const char* field;
    void (*set)(ZelvEnXyzPoint&);
    size_t byte;
    unsigned width;
    std::vector<unsigned> bits;
  };
  const std::vector<Case> cases = {
      {"scan_row", [](ZelvEnXyzPoint& p) { p.scan_row = 0x3FF; }, 18, 32, range(0, 10)},
      {"block_attr_a", [](ZelvEnXyzPoint& p) { p.block_attr_a = 3; }, 18, 32, range(10, 2)},
      {"facet", [](ZelvEnXyzPoint& p) { p.facet = 7; }, 18, 32, range(12, 3)},
      {"return_index", [](ZelvEnXyzPoint& p) { p.return_index = 1; }, 18, 32, range(15, 1)},
      {"block_tag", [](ZelvEnXyzPoint& p) { p.block_tag = 0x3FFF; }, 18, 32, range(16, 14)},
      {"point_attr_b", [](ZelvEnXyzPoint& p) { p.point_attr_b = 3; }, 18, 32, range(30, 2)},
      {"point_attr_a", [](ZelvEnXyzPoint& p) { p.point_attr_a = 0x7F; }, 26, 16, range(0, 7)},
      {"second_return", [](ZelvEnXyzPoint& p) { p.second_return = 1; }, 26, 16, range(7, 1)},
      {"channel", [](ZelvEnXyzPoint& p) { p.channel = 7; }, 26, 16, range(8, 3)},
      {"point_attr_c", [](ZelvEnXyzPoint& p) { p.point_attr_c = 1; }, 26, 16, range(11, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ZelvEnXyzPoint point{};
    c.set(point);
    EXPECT_EQ(set_bits(bytes_of(point), c.byte, c.width), c.bits);
  }
}

// The highest bit of the 32-bit value lands in byte 81, so in_faults_64 occupies bytes 78..81 with
// its low byte first. The two galvo_client values follow each other at 498 and 500.
TEST(RecordLayoutTest, StatusFaultWordsAndGalvoClient) {
  ZelvStatusPacket pkt{};
  pkt.in_faults_64 = 0x80000000u;
  pkt.sensor_readings.galvo_client[0] = 0xABCD;
  pkt.sensor_readings.galvo_client[1] = 0x0102;
  const auto bytes = bytes_of(pkt);
  EXPECT_EQ(bytes[81], 0x80);
  EXPECT_EQ(bytes[498], 0xCD);
  EXPECT_EQ(bytes[499], 0xAB);
  EXPECT_EQ(bytes[500], 0x02);
  EXPECT_EQ(bytes[501], 0x01);
}

// The comparison covers all 304 bytes, so the stretches between the fields must be zero as well as
// the fields themselves.
TEST(InputParamTest, NewRecordIsAllZero) {
  ZelvInputParam param;  // default-initialised: every member's own initialiser
  EXPECT_EQ(bytes_of(param), std::vector<uint8_t>(304, 0));
}

// The port and the file name overlap in storage, so writing one overwrites the start of the other.
// The source field tells which of them is meaningful. Port 0x2345 is stored as 45 23.
TEST(InputParamTest, UdpPortSharesTheFirstBytesOfFileName) {
  ZelvInputParam param;
  param.source = kZelvSourceUdp;
  param.udp_port = 0x2345;
  const auto bytes = bytes_of(param);
  EXPECT_EQ(bytes[20], 0x45);
  EXPECT_EQ(bytes[21], 0x23);
  EXPECT_EQ(static_cast<uint8_t>(param.file_name[0]), 0x45);
}

// The address starts at byte 4 and has 16 bytes, the file name starts at 20 and has 256, which
// puts play_rate at 276. Wide numbers are checked at their first and last byte to fix both offset
// and byte order.
TEST(InputParamTest, FieldsAtTheirOffsets) {
  ZelvInputParam param;
  param.source = kZelvSourcePcap;
  ASSERT_TRUE(param.set_lidar_ip("10.0.0.1"));
  ASSERT_TRUE(param.set_file_name("/tmp/capture.pcap"));
  param.play_rate = -2;
  param.play_round = 3;
  param.skip = 0x0102030405060708ull;
  param.data_port = 8010;
  param.message_port = 8010;
  param.status_port = 8009;
  const auto b = bytes_of(param);
  // The literal pins the stored value of kZelvSourcePcap.
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4])), "10.0.0.1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[20])), "/tmp/capture.pcap");
  EXPECT_EQ(b[276], 0xFE);  // -2
  EXPECT_EQ(b[279], 0xFF);
  EXPECT_EQ(b[280], 3);
  EXPECT_EQ(b[288], 0x08);
  EXPECT_EQ(b[295], 0x01);
  EXPECT_EQ(b[296] | (b[297] << 8), 8010);
  EXPECT_EQ(b[298] | (b[299] << 8), 8010);
  EXPECT_EQ(b[300] | (b[301] << 8), 8009);
  // Bytes 284..287 bring skip to a multiple of eight, and 302..303 fill the record up to 304. They
  // must stay zero after all fields have been set.
  for (size_t i : {284u, 285u, 286u, 287u, 302u, 303u}) EXPECT_EQ(b[i], 0) << i;
}

// The two setters must not disturb the replay fields: a caller that fills in only source, address
// and file hands on zero for rate, rounds and skip.
TEST(InputParamTest, ZeroedPcapRecordReplaysOnce) {
  ZelvInputParam param;
  param.source = kZelvSourcePcap;
  ASSERT_TRUE(param.set_lidar_ip("127.0.0.1"));
  ASSERT_TRUE(param.set_file_name("scan.pcap"));
  EXPECT_EQ(param.play_rate, 0);
  EXPECT_EQ(param.play_round, 0);
  EXPECT_EQ(param.skip, 0u);
}

// Each setter needs room for the terminator, so 15 of 16 and 255 of 256 bytes are usable. Text
// that is one character longer is refused as a whole, and the previous value stays in place
// instead of being replaced by a cut one.
TEST(InputParamTest, BoundedSettersRefuseTooLongText) {
  ZelvInputParam param;
  ASSERT_TRUE(param.set_lidar_ip("255.255.255.255"));  // 15 characters fit
  EXPECT_FALSE(param.set_lidar_ip("255.255.255.2555"));
  EXPECT_STREQ(param.lidar_ip, "255.255.255.255");
  EXPECT_TRUE(param.set_file_name(std::string(255, 'a')));
  EXPECT_FALSE(param.set_file_name(std::string(256, 'b')));
  EXPECT_EQ(std::string(param.file_name), std::string(255, 'a'));
  // Six characters would fit, but the NUL in the middle would end the stored text at "1.2", so the
  // setter refuses it.
  EXPECT_FALSE(param.set_lidar_ip(std::string("1.2\0.3", 6)));
}

// A caller that fills the texts to the last byte (no terminator) still hands on terminated texts.
TEST(InputParamTest, CopiesForceTerminators) {
  ZelvInputParam filled;
  filled.source = kZelvSourceFile;
  // memset also overwrites the last byte, which leaves both arrays without an end. Reading them as
  // C strings is only possible after a copy has been made.
  std::memset(filled.lidar_ip, 'x', sizeof(filled.lidar_ip));
  std::memset(filled.file_name, 'y', sizeof(filled.file_name));
  filled.play_rate = 5;
  filled.status_port = 77;

  // Copy construction and assignment are separate paths, and both must set the last byte of each
  // text to zero. That costs one character: 15 and 255 remain.
  const ZelvInputParam copy(filled);
  EXPECT_EQ(std::string(copy.lidar_ip), std::string(15, 'x'));
  EXPECT_EQ(std::string(copy.file_name), std::string(255, 'y'));
  EXPECT_EQ(copy.play_rate, 5);
  EXPECT_EQ(copy.status_port, 77);
  EXPECT_EQ(copy.source, kZelvSourceFile);

  ZelvInputParam assigned;
  assigned = filled;
  EXPECT_EQ(std::string(assigned.lidar_ip), std::string(15, 'x'));
  EXPECT_EQ(std::string(assigned.file_name), std::string(255, 'y'));

  // Apart from the two terminators the copy is byte for byte the original.
  auto expected = bytes_of(filled);
  // These are bytes 19 and 275 of the record. All other bytes, including the ones between fields,
  // must match the original.
  expected[4 + 15] = 0;
  expected[20 + 255] = 0;
  EXPECT_EQ(bytes_of(copy), expected);

  // A UDP record keeps its port through a copy.
  ZelvInputParam udp;
  // The port lies in bytes 20 and 21, while the forced terminator of the shared file name goes to
  // byte 275, so it cannot damage the port.
  udp.source = kZelvSourceUdp;
  udp.udp_port = 8010;
  EXPECT_EQ(ZelvInputParam(udp).udp_port, 8010);
}

// Expects context to point to an int32_t and leaves handle plus item number there. The test passes
// 4 and 3 and looks for 7, which shows that all three arguments arrive.
int32_t data_callback(int32_t handle, void* context, const ZelvDataPacket* packet) {
  *static_cast<int32_t*>(context) = handle + static_cast<int32_t>(packet->item_number);
  return 0;
}

// Much of this check happens at compile time: the assignments build only while the signatures
// match the callback types. The lambdas capture nothing, since only such lambdas convert to plain
// function pointers; state has to travel through context.
TEST(CallbackTypesTest, ProgramFunctionsFitTheTypes) {
  ZelvDataPacketCallback on_data = &data_callback;
  ZelvMessageCallback on_message = [](int32_t, void*, uint32_t, int32_t, int32_t, const char*) {};
  ZelvStatusPacketCallback on_status = [](int32_t, void*, const ZelvStatusPacket*) -> int32_t { return 0; };
  ZelvRecorderCallback on_record = [](int32_t, void*, int32_t type, const char*, int32_t size) -> int32_t {
    return type == ZELV_RECORDER_CALLBACK_TYPE_PACKET ? size : 0;
  };
  ZelvHostTimeCallback host_time = &default_get_host_time;
  ZelvDataPacket pkt{};
  pkt.item_number = 3;
  int32_t seen = 0;
  EXPECT_EQ(on_data(4, &seen, &pkt), 0);
  EXPECT_EQ(seen, 7);
  on_message(1, nullptr, 1, 6, kZelvMessageCodeInputEnd, "end");
  EXPECT_EQ(on_status(1, nullptr, nullptr), 0);
  // Getting the size back shows that type 1 is ZELV_RECORDER_CALLBACK_TYPE_PACKET.
  EXPECT_EQ(on_record(1, nullptr, 1, "x", 70), 70);
  EXPECT_GT(host_time(), 0.0);
  EXPECT_EQ(ZELV_RECORDER_CALLBACK_TYPE_MAX, 7);
}

// Brackets the call between two readings of the real-time clock. The margin of one microsecond is
// needed because a double holding present-day epoch seconds resolves only about 0.24 microseconds,
// so the conversions may round differently.
TEST(CallbackTypesTest, DefaultHostTimeIsWallClockSeconds) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const double host = default_get_host_time();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(host, static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9 - 1e-6);
  EXPECT_LE(host, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9 + 1e-6);
}

}  // namespace
}  // namespace zelvar
