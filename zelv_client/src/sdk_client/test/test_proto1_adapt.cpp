// Protocol-1 packets converted in place to the current form.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_log_capture.h"
#include "v1_packet_adapter.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using test_packets::Bytes;

// A 64 KiB unit holding a packet `head_room` bytes in.
struct Unit {
  // The 0xEE fill makes bytes the adapter did not write stand out: the zero tail of a status
  // packet passes only if the adapter really writes the zeros. head_room plus the packet's length
  // must stay within kMaxPacketSize, as the copy does not test it.
  explicit Unit(const Bytes& packet, size_t head_room = kZelvV1HeadRoom) : bytes(kMaxPacketSize, 0xEE) {
    std::memcpy(bytes.data() + head_room, packet.data(), packet.size());
    at = bytes.data() + head_room;
  }
  // Gives the place where the packet was put, even after the adapter has moved the caller's own
  // pointer, so the tests compare against it to see whether a move took place.
  ZelvDataPacket* data() { return reinterpret_cast<ZelvDataPacket*>(at); }
  ZelvStatusPacket* status() { return reinterpret_cast<ZelvStatusPacket*>(at); }
  std::vector<uint8_t> bytes;
  // Points into bytes, so a copied Unit would still refer to the buffer of its source; each test
  // builds its Unit in place.
  uint8_t* at;
};

// Takes only the first packet that make_frame returns. The non-zero idx and sub_idx let the field
// comparisons after a conversion notice a header value that was lost.
Bytes sphere_frame_packet() {
  test_packets::HeaderSpec header;
  header.idx = 42;
  header.sub_idx = 3;
  header.last_sub_frame = true;
  return test_packets::make_frame(kZelvItemTypeSphere, 42, 1, 5, header).front();
}

class Proto1AdaptTest : public testing::LogCaptureTest {};

// Covers the first half of the exchange with the receiver: the call fails, but head_room goes from
// 0 to 16, the 70 bytes of the current data header less the 54 of protocol 1. The bytes must
// survive, because the receiver moves this same datagram back by 16 and tries again.
TEST_F(Proto1AdaptTest, FirstPacketWithoutHeadRoomIsRefusedAndAsksForIt) {
  const Bytes v1 = test_packets::to_protocol_v1(sphere_frame_packet());
  Unit unit(v1, 0);
  ZelvDataPacket* packet = unit.data();
  int head_room = 0;
  EXPECT_FALSE(adapt_v1_data_packet(&packet, v1.size(), &head_room));
  EXPECT_EQ(head_room, 16);
  EXPECT_EQ(packet, unit.data());
  EXPECT_EQ(std::memcmp(unit.at, v1.data(), v1.size()), 0) << "a refused packet is left as it was";
}

// Data, Cartesian and message packets: the header grows in front, the body stays.
TEST_F(Proto1AdaptTest, DataAndMessagePacketsBecomeCurrentInPlace) {
  test_packets::XyzSpec point;
  point.x = 1.5f;
  // The last packet has no items: it is 54 bytes long as protocol 1 and 70 as a current packet, so
  // its body comparison below covers zero bytes.
  const std::vector<Bytes> currents = {
      sphere_frame_packet(),
      test_packets::make_xyz_packet(kZelvItemTypeXyz, {point, point, point}),
      test_packets::make_message_packet(4, 77, "motor warm"),
      test_packets::make_data_packet(kZelvItemTypeXyz, 0),
  };
  for (const Bytes& current : currents) {
    const Bytes v1 = test_packets::to_protocol_v1(current);
    ASSERT_EQ(v1.size() + 16, current.size());
    Unit unit(v1);
    ZelvDataPacket* packet = unit.data();
    int head_room = 16;
    ASSERT_TRUE(adapt_v1_data_packet(&packet, v1.size(), &head_room));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(packet), unit.bytes.data()) << "moved to the unit start";
    EXPECT_EQ(head_room, 16);
    EXPECT_EQ(packet->common.size, current.size());
    EXPECT_EQ(packet->common.major_version, 2);
    EXPECT_EQ(packet->common.minor_version, 1);
    // Size and version have changed, so the result is held to the checks for current packets,
    // checksum included; later code then needs no protocol-1 case.
    EXPECT_TRUE(ZelvDataPacketUtils::check_checksum(packet));
    EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(packet, packet->common.size));
    const auto* original = test_packets::as_data(current);
    EXPECT_EQ(packet->idx, original->idx);
    EXPECT_EQ(packet->sub_idx, original->sub_idx);
    EXPECT_EQ(packet->type, original->type);
    EXPECT_EQ(packet->item_number, original->item_number);
    EXPECT_EQ(packet->flags, original->flags);
    // The body never moves. Received 16 bytes into the unit, it starts at 16 + 54 = 70, which is
    // just where the current header ends once the packet begins at the unit start.
    EXPECT_EQ(std::memcmp(unit.bytes.data() + 70, current.data() + 70, current.size() - 70), 0) << "body at 70";
    // Header bytes 54..69 keep what lay there: protocol-1 header bytes 38..53.
    EXPECT_EQ(std::memcmp(unit.bytes.data() + 54, v1.data() + 38, 16), 0);
  }
}

TEST_F(Proto1AdaptTest, StatusPacketGrowsTo674WithZeroTail) {
  test_packets::StatusSpec spec;
  // The ids are chosen on both sides of what 598 bytes can hold: 3 must survive the conversion,
  // while 100 must read as absent from the zeroed tail.
  spec.fault_ids = {3, 100, 190};
  spec.total_frame = 1234;
  const Bytes current = test_packets::make_status_packet(spec);
  const Bytes v1 = test_packets::to_protocol_v1(current);
  ASSERT_EQ(v1.size(), 598u);
  Unit unit(v1);
  ZelvStatusPacket* packet = unit.status();
  int head_room = 16;
  ASSERT_TRUE(adapt_v1_status_packet(&packet, v1.size(), &head_room));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(packet), unit.bytes.data());
  EXPECT_EQ(packet->common.size, 674u);
  EXPECT_EQ(packet->common.major_version, 2);
  EXPECT_EQ(packet->common.minor_version, 1);
  EXPECT_TRUE(ZelvDataPacketUtils::check_status_packet(packet, 674));
  // Unlike a data packet's body, the status body keeps its offset within the packet, so it has to
  // move in the unit: byte 26 is received at 16 + 26 = 42 and ends up at 26. The first 26 bytes
  // are left out because the conversion rewrites the common header.
  EXPECT_EQ(std::memcmp(unit.bytes.data() + 26, v1.data() + 26, 598 - 26), 0);
  for (size_t i = 598; i < 674; ++i) ASSERT_EQ(unit.bytes[i], 0) << "byte " << i;
  EXPECT_TRUE(ZelvDataPacketUtils::has_fault(packet, 3));
  // Fault ids 96 and above live beyond byte 598: protocol 1 cannot carry them.
  EXPECT_FALSE(ZelvDataPacketUtils::has_fault(packet, 100));

  // The first one without head-room only asks for it.
  Unit first(v1, 0);
  ZelvStatusPacket* first_packet = first.status();
  head_room = 0;
  EXPECT_FALSE(adapt_v1_status_packet(&first_packet, v1.size(), &head_room));
  EXPECT_EQ(head_room, 16);
}

// A true result alone does not tell that the packet is now current: with a head-room of 8 it
// passes the checks but is neither moved nor converted.
TEST_F(Proto1AdaptTest, OtherHeadRoomLeavesACheckedPacketAsItIs) {
  const Bytes v1 = test_packets::to_protocol_v1(sphere_frame_packet());
  Unit unit(v1, 8);
  ZelvDataPacket* packet = unit.data();
  int head_room = 8;
  EXPECT_TRUE(adapt_v1_data_packet(&packet, v1.size(), &head_room));
  EXPECT_EQ(packet, unit.data());
  EXPECT_EQ(std::memcmp(unit.at, v1.data(), v1.size()), 0);
}

// The received length needs SIZE_MAX as its marker because 0 already has a meaning for the
// adapter: a packet read from a stream, with no received length. expected_line is a part of the
// log text, not the whole line.
struct RefusedCase {
  const char* name;
  std::function<Bytes()> make;
  size_t received;  // SIZE_MAX: the packet's own length
  const char* expected_line;
};

// The change is made after the conversion, so offsets in it are protocol-1 offsets. Resealing
// afterwards keeps the checksum from being the reason for the refusal; the checksum case passes
// false for that reason.
Bytes v1_with(const Bytes& current, const std::function<void(Bytes&)>& change, bool reseal = true) {
  Bytes v1 = test_packets::to_protocol_v1(current);
  change(v1);
  if (reseal) test_packets::reseal(v1);
  return v1;
}

TEST_F(Proto1AdaptTest, RefusedDataPacketsNameTheirFault) {
  const Bytes sphere = sphere_frame_packet();
  const RefusedCase cases[] = {
      {"type 5", [&] { return v1_with(sphere, [](Bytes& b) { test_packets::as_data(b)->type = 5; }); }, SIZE_MAX,
       "bad type 5"},
      {"return mode 4",
       [&] { return v1_with(sphere, [](Bytes& b) { test_packets::as_data(b)->set_return_mode(4); }); }, SIZE_MAX,
       "bad return_mode 4"},
      {"block1 item size",
       [&] { return v1_with(sphere, [](Bytes& b) { test_packets::as_data(b)->item_size = 34; }); }, SIZE_MAX,
       "bad block1 item size 34, sizeof(ZelvBlock1): 33"},
      {"message item size 40",
       [] {
         return v1_with(test_packets::make_message_packet(4, 1, "hi"), [](Bytes& b) {
           // A message carries its item size twice, in the header and in the first four body bytes
           // at offset 54. Both are set to 40, so the two agree and the size itself is what gets
           // refused.
           test_packets::as_data(b)->item_size = 40;
           const uint32_t own = 40;
           std::memcpy(b.data() + 54, &own, 4);
         });
       },
       SIZE_MAX, "bad message size 40 40"},
      {"message items 2",
       [] {
         return v1_with(test_packets::make_message_packet(4, 1, "hi"),
                        [](Bytes& b) { test_packets::as_data(b)->item_number = 2; });
       },
       SIZE_MAX, "bad item_number 2"},
      {"bad magic", [&] { return v1_with(sphere, [](Bytes& b) { b[0] = 0x11; }); }, SIZE_MAX, "bad magic"},
      {"bad checksum", [&] { return v1_with(sphere, [](Bytes& b) { b[60] ^= 1; }, false); }, SIZE_MAX,
       "crc32 mismatch for data packet"},
      {"size above received", [&] { return test_packets::to_protocol_v1(sphere); }, 100, "bad size 100"},
      {"received shorter than its header",
       [] { return test_packets::to_protocol_v1(test_packets::make_data_packet(kZelvItemTypeXyz, 0)); }, 40,
       "bad size 40 54"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes v1 = c.make();
    Unit unit(v1);
    ZelvDataPacket* packet = unit.data();
    int head_room = 16;
    // Drops what earlier cases logged, so that an old line cannot satisfy the search below.
    err_.drain();
    EXPECT_FALSE(adapt_v1_data_packet(&packet, c.received == SIZE_MAX ? v1.size() : c.received, &head_room));
    EXPECT_EQ(packet, unit.data());
    EXPECT_NE(err_.drain().find(c.expected_line), std::string::npos);
  }
}

// A message packet's item size lies at offset 54, after the 54-byte header: a datagram of 54 to 57 bytes must be
// refused before it is read there (each datagram sits in a block of exactly its size, so a read past it is caught
// by the address sanitizer).
TEST_F(Proto1AdaptTest, ShortMessageDatagramIsRefusedBeforeItsItemSizeIsRead) {
  const std::vector<uint8_t> header = {
      0x6A, 0x17,              // magic 0x176A
      0x01, 0x00,              // protocol 1.0
      0x00, 0x00,              // reserved
      0x00, 0x00, 0x00, 0x00,  // checksum (never reached)
      0x36, 0x00, 0x00, 0x00,  // size 54, patched to the datagram's length below
      0x00, 0x00,              // reserved
      0, 0, 0, 0, 0, 0, 0, 0,  // start_time_us
      0x00, 0x00,              // lidar_mode, reserved
      0, 0, 0, 0, 0, 0, 0, 0,  // idx
      0x00, 0x00,              // sub_idx
      0x00, 0x00,              // reserved
      0x02,                    // type 2: message
      0x01, 0x00, 0x00,        // item_number 1
      0x29, 0x00,              // item_size 41
      0x00, 0x00, 0x00, 0x00,  // reserved
      0x00, 0x00,              // flags
      0x00, 0x00, 0x00, 0x00,  // protocol-1 header bytes 50..53
  };
  ASSERT_EQ(header.size(), kZelvV1DataHeaderSize);
  for (size_t length = 54; length <= 57; ++length) {
    SCOPED_TRACE(length);
    // For length 54 nothing follows the header, and for 57 three bytes do, one short of the
    // four-byte item size at 54 to 57.
    std::vector<uint8_t> block(kZelvV1HeadRoom + length, 0x29);  // the bytes after the header: 0x29...
    std::memcpy(block.data() + kZelvV1HeadRoom, header.data(), header.size());
    // Offset 10 is the low byte of the size field, after magic, version, reserved and checksum (2
    // + 2 + 2 + 4). One byte is enough, as the lengths stay below 256.
    block[kZelvV1HeadRoom + 10] = static_cast<uint8_t>(length);
    ZelvDataPacket* packet = reinterpret_cast<ZelvDataPacket*>(block.data() + kZelvV1HeadRoom);
    int head_room = kZelvV1HeadRoom;
    err_.drain();
    EXPECT_FALSE(adapt_v1_data_packet(&packet, length, &head_room));
    // Both numbers are the length, since the header's size was patched to match what was received.
    // The checksum is left at zero, so the refusal has to come from the size.
    EXPECT_NE(err_.drain().find("bad size " + std::to_string(length) + " " + std::to_string(length)),
              std::string::npos);
    // Read from a stream (no received length) the packet's own size bounds the reads.
    EXPECT_FALSE(adapt_v1_data_packet(&packet, 0, &head_room));
  }
}

TEST_F(Proto1AdaptTest, RefusedStatusPackets) {
  const Bytes v1 = test_packets::to_protocol_v1(test_packets::make_status_packet());
  struct Case {
    const char* name;
    Bytes packet;
    size_t received;
    const char* line;
  };
  Bytes wrong_size = v1;
  // The expected lines name the smaller of header size and received length first, then the 598 a
  // protocol-1 status packet must have: 597 here, 500 in the last case.
  reinterpret_cast<ZelvCommonHeader*>(wrong_size.data())->size = 597;
  test_packets::reseal(wrong_size);
  Bytes bad_crc = v1;
  // Not resealed, so the changed body bit no longer agrees with the stored checksum.
  bad_crc[300] ^= 0x40;
  Bytes bad_magic = v1;
  bad_magic[1] = 0x17;
  const Case cases[] = {
      {"size 597", wrong_size, 598, "bad size status packet 597 598"},
      {"checksum", bad_crc, 598, "crc32 mismatch for status packet"},
      {"magic", bad_magic, 598, "bad magic"},
      {"above received", v1, 500, "bad size status packet 500 598"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unit unit(c.packet);
    ZelvStatusPacket* packet = unit.status();
    int head_room = 16;
    err_.drain();
    EXPECT_FALSE(adapt_v1_status_packet(&packet, c.received, &head_room));
    EXPECT_NE(err_.drain().find(c.line), std::string::npos);
  }
}

}  // namespace
}  // namespace zelvar
