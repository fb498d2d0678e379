// Data, message and status packet checks: every rejection reason with its log line, in one table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_lines_capture.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/crc32c.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

namespace tp = test_packets;
using test_support::LogLines;

// Stands for the "checksum mismatch 0x%x vs 0x%x" line of the packet under test.
constexpr char kCrcLine[] = "{crc}";

// Stored value first, computed value second, both in hex without leading zeros, as the library
// logs them. The longest text has 42 characters, so it fits the buffer. The packet must hold at
// least the number of bytes its size field states, since calc_checksum reads that far.
std::string crc_mismatch_line(const tp::Bytes& packet) {
  const auto* common = reinterpret_cast<const ZelvCommonHeader*>(packet.data());
  char text[64];
  snprintf(text, sizeof(text), "checksum mismatch 0x%x vs 0x%x", static_cast<unsigned>(common->checksum),
           ZelvDataPacketUtils::calc_checksum(common));
  return text;
}

// Leaves the other header fields at the builder's defaults, so a case differs from a plain packet
// in the return mode alone.
tp::HeaderSpec with_mode(uint32_t return_mode) {
  tp::HeaderSpec header;
  header.return_mode = return_mode;
  return header;
}

// Builds a frame of a single packet with idx 7. The size follows from type and mode: sphere(1, 2)
// has 70 + 2 * 33 = 136 bytes, while sphere(1, 2, 2) has 70 + 2 * 49 = 168.
tp::Bytes sphere(uint32_t type, uint32_t blocks, uint32_t return_mode = kZelvReturnModeSingle) {
  return tp::make_frame(type, 7, 1, blocks, with_mode(return_mode)).front();
}

// Changes a packet through its record view, then sets the checksum again so that only the change is tested.
tp::Bytes edited(tp::Bytes packet, const std::function<void(ZelvDataPacket*)>& edit) {
  // The packet came in by value, so the caller's copy stays as it was. The edit sees the bytes in
  // place and cannot make the buffer longer; a case that needs more bytes resizes before it calls
  // this.
  edit(tp::as_data(packet));
  // Must follow the edit. The major version is tested after the checksum, so with an old seal
  // those cases would stop at the checksum line and never reach the rule they are meant for.
  tp::reseal(packet);
  return packet;
}

// Flips one bit of one byte without sealing the packet again.
tp::Bytes corrupted(tp::Bytes packet, size_t offset) {
  // An offset beyond the packet throws from at() and does not write outside the buffer. Flipping a
  // bit, unlike storing a fixed value, is certain to change the byte.
  packet.at(offset) ^= 0x10;
  return packet;
}

// One row of the table for data and message packets. The packet is kept as a function and not as
// bytes, so it is built only when its row runs, inside the trace that names the row.
struct DataCheckCase {
  const char* name;
  std::function<tp::Bytes()> make;
  // Buffer size given to the check: kPacketSize for the packet's own length, otherwise the number.
  long buffer;
  // Expected answer of both the library check and the public function, which must agree.
  bool accepted;
  int level;                        // level of the logged lines (when any)
  std::vector<std::string> lines;   // exact messages; kCrcLine for the checksum line of this packet
};
// Negative, so it cannot be mistaken for a real length. Zero is not free for this use: a buffer
// size of 0 tells the check to skip the comparison with the buffer.
constexpr long kPacketSize = -1;

// The numbered groups follow the order in which the check tests a packet, and each bad packet
// passes the groups before its own, so exactly the expected line appears. One row breaks two rules
// on purpose: type 0 in a buffer one byte short reports the size and not the type. Item sizes
// behind the numbers are 33 or 49 bytes for type 1, 50 or 82 for types 5, 7 and 9, 26 for type 4
// and 30 for types 6, 8 and 10.
const std::vector<DataCheckCase>& data_cases() {
  static const std::vector<DataCheckCase> cases = {
      // Accepted packets.
      {"type1_one_return", [] { return sphere(1, 3); }, kPacketSize, true, 0, {}},
      {"type1_mode2_item49", [] { return sphere(1, 3, 2); }, kPacketSize, true, 0, {}},
      {"type1_mode3_item49", [] { return sphere(1, 3, 3); }, kPacketSize, true, 0, {}},
      {"type5_one_return", [] { return sphere(5, 2); }, kPacketSize, true, 0, {}},
      {"type7_two_returns", [] { return sphere(7, 2, 2); }, kPacketSize, true, 0, {}},
      {"type9_two_returns", [] { return sphere(9, 2, 3); }, kPacketSize, true, 0, {}},
      {"type4_no_items_size70", [] { return tp::make_data_packet(4, 0); }, kPacketSize, true, 0, {}},
      {"type4_points", [] { return tp::make_data_packet(4, 5); }, kPacketSize, true, 0, {}},
      {"type6_8_10_points", [] { return tp::make_data_packet(8, 5); }, kPacketSize, true, 0, {}},
      {"type10_points", [] { return tp::make_data_packet(10, 1); }, kPacketSize, true, 0, {}},
      {"no_buffer_size_skips_size_test", [] { return sphere(1, 3); }, 0, true, 0, {}},
      {"larger_buffer", [] { return sphere(1, 3); }, 65536, true, 0, {}},
      {"message_item41_size111", [] { return tp::make_message_packet(4, 1, ""); }, kPacketSize, true, 0, {}},
      {"message_type3", [] { return tp::make_message_packet(6, 9, "hello", 3); }, kPacketSize, true, 0, {}},
      {"message_major3_no_version_test",
       [] { return edited(tp::make_message_packet(6, 9, "hi"), [](ZelvDataPacket* p) { p->common.major_version = 3; }); },
       kPacketSize, true, 0, {}},
      {"protocol_1_0_accepted",
       [] { return edited(sphere(1, 1), [](ZelvDataPacket* p) { p->common.major_version = 1; p->common.minor_version = 0; }); },
       kPacketSize, true, 0, {}},

      // 1. magic
      {"bad_magic", [] { return edited(sphere(1, 1), [](ZelvDataPacket* p) { p->common.magic = 0x186B; }); },
       kPacketSize, false, kLogWarn, {"bad magic 186b"}},
      // 2. size against the buffer, before the type is looked at
      {"size_above_buffer", [] { return sphere(1, 2); }, 70 + 2 * 33 - 1, false, kLogWarn, {"bad size 135 136"}},
      {"size_above_buffer_before_type_test",
       [] { return edited(sphere(1, 2), [](ZelvDataPacket* p) { p->type = 0; }); }, 135, false, kLogWarn,
       {"bad size 135 136"}},
      {"buffer_shorter_than_header", [] { return tp::make_data_packet(4, 0); }, 69, false, kLogWarn,
       {"bad size 69 70"}},
      // 3. by type
      {"type1_mode2_item33",
       [] { return edited(sphere(1, 2), [](ZelvDataPacket* p) { p->set_return_mode(2); }); }, kPacketSize, false,
       kLogWarn, {"bad block2 item size 33"}},
      {"type1_mode1_item49",
       [] { return edited(sphere(1, 2, 2), [](ZelvDataPacket* p) { p->set_return_mode(1); }); }, kPacketSize, false,
       kLogWarn, {"bad block1 item size 49, sizeof(ZelvBlock1): 33"}},
      {"type1_mode0", [] { return edited(sphere(1, 2), [](ZelvDataPacket* p) { p->set_return_mode(0); }); },
       kPacketSize, false, kLogWarn, {"bad return_mode 0"}},
      {"type1_mode4", [] { return edited(sphere(1, 2), [](ZelvDataPacket* p) { p->set_return_mode(4); }); },
       kPacketSize, false, kLogWarn, {"bad return_mode 4"}},
      {"type5_mode2_item50",
       [] { return edited(sphere(5, 2), [](ZelvDataPacket* p) { p->set_return_mode(2); }); }, kPacketSize, false,
       kLogWarn, {"bad block2 item size 50"}},
      {"type7_mode1_item82",
       [] { return edited(sphere(7, 2, 3), [](ZelvDataPacket* p) { p->set_return_mode(1); }); }, kPacketSize, false,
       kLogWarn, {"bad block1 item size 82, sizeof(ZelvEnBlock1): 50"}},
      {"type9_mode7", [] { return edited(sphere(9, 2), [](ZelvDataPacket* p) { p->set_return_mode(7); }); },
       kPacketSize, false, kLogWarn, {"bad return_mode 7"}},
      {"type4_item30", [] { return edited(tp::make_data_packet(4, 1), [](ZelvDataPacket* p) { p->item_size = 30; }); },
       kPacketSize, false, kLogWarn, {"bad ZelvXyzPoint item size 30"}},
      {"type6_item26", [] { return edited(tp::make_data_packet(6, 1), [](ZelvDataPacket* p) { p->item_size = 26; }); },
       kPacketSize, false, kLogWarn, {"bad ZelvEnXyzPoint item size 26"}},
      {"message_two_items",
       [] { return edited(tp::make_message_packet(4, 1, "x"), [](ZelvDataPacket* p) { p->item_number = 2; }); },
       kPacketSize, false, kLogWarn, {"bad item_number 2"}},
      {"message_item40",
       [] {
         // Forty bytes hold the fixed part but not even the closing zero of an empty text, so 41
         // is the smallest item accepted. All three sizes are lowered together (70 + 40 = 110),
         // which leaves the minimum as the only rule broken. The buffer keeps its 111 bytes, and a
         // larger buffer is allowed.
         return edited(tp::make_message_packet(4, 1, ""), [](ZelvDataPacket* p) {
           p->item_size = 40;
           p->item<MessageItem>(0)->size = 40;
           p->common.size = 110;
         });
       },
       kPacketSize, false, kLogWarn, {"bad message size 40 40"}},
      {"message_own_size_differs",
       [] {
         // The item takes 40 + 4 + 1 = 45 bytes. Its own field now says 44, and the line shows
         // both values.
         return edited(tp::make_message_packet(4, 1, "abcd"), [](ZelvDataPacket* p) { p->item<MessageItem>(0)->size = 44; });
       },
       kPacketSize, false, kLogWarn, {"bad message size 45 44"}},
      {"message_size_differs",
       [] {
         tp::Bytes packet = tp::make_message_packet(4, 1, "abcd");
         // The buffer has to grow from 115 to 120 bytes first. Otherwise the stated size of 120
         // would already fail against the buffer and the message rule would not be reached.
         packet.resize(packet.size() + 5, 0);
         // The size must be header plus item, 70 + 45 = 115, so the five extra bytes are refused
         // although they are present and sealed.
         return edited(packet, [](ZelvDataPacket* p) { p->common.size = 120; });
       },
       kPacketSize, false, kLogWarn, {"bad message size 120, 115"}},
      {"message_crc", [] { return corrupted(tp::make_message_packet(4, 1, "abcd"), 112); }, kPacketSize, false, kLogWarn,
       {kCrcLine, "crc32 mismatch for message packet"}},
      {"type0", [] { return edited(sphere(1, 1), [](ZelvDataPacket* p) { p->type = 0; }); }, kPacketSize, false,
       kLogWarn, {"bad type 0"}},
      {"type11", [] { return edited(sphere(1, 1), [](ZelvDataPacket* p) { p->type = 11; }); }, kPacketSize, false,
       kLogWarn, {"bad type 11"}},
      // 4. size of a point packet
      {"point_size_one_byte_long",
       [] {
         tp::Bytes packet = sphere(1, 2);
         // The extra byte keeps the stated size of 137 within the buffer, so the packet gets as
         // far as the exact size rule, which expects 70 + 2 * 33 = 136.
         packet.push_back(0);
         return edited(packet, [](ZelvDataPacket* p) { p->common.size = 137; });
       },
       kPacketSize, false, kLogWarn, {"bad size 136 137"}},
      {"point_size_one_item_short",
       [] { return edited(tp::make_data_packet(4, 3), [](ZelvDataPacket* p) { p->item_number = 4; }); }, kPacketSize,
       false, kLogWarn, {"bad size 174 148"}},
      // 5. checksum
      {"data_crc_in_items", [] { return corrupted(sphere(1, 2), 100); }, kPacketSize, false, kLogWarn,
       {kCrcLine, "crc32 mismatch for data packet"}},
      {"data_crc_in_header", [] { return corrupted(sphere(5, 2), 20); }, kPacketSize, false, kLogWarn,
       {kCrcLine, "crc32 mismatch for data packet"}},
      // 6. major version
      {"major_version_3",
       [] { return edited(sphere(1, 1), [](ZelvDataPacket* p) { p->common.major_version = 3; p->common.minor_version = 0; }); },
       kPacketSize, false, kLogError,
       {"please upgrade client sdk, lidar protocol major version:3 sdk major version:2"}},
  };
  // Built once, on the first call. The reference stays valid until the program ends.
  return cases;
}

// Runs each row through the library check and then through the public function. Result, messages
// and level all have to match, so a packet turned down for the wrong reason fails the test as
// well.
TEST(PacketCheckTest, DataAndMessagePacketTable) {
  LogLines log;
  for (const DataCheckCase& c : data_cases()) {
    SCOPED_TRACE(c.name);
    const tp::Bytes packet = c.make();
    // Replaces the marker by the real length before the cast to size_t, where -1 would turn into a
    // huge buffer size. A 0 goes through unchanged and switches the buffer comparison off.
    const size_t buffer = c.buffer == kPacketSize ? packet.size() : static_cast<size_t>(c.buffer);
    const tp::Bytes before = packet;
    EXPECT_EQ(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), buffer), c.accepted);
    EXPECT_EQ(packet, before) << "a check never changes the packet";

    std::vector<std::string> expected;
    // The checksum line can be written only now, because both of its numbers depend on the bytes
    // of the finished packet.
    for (const std::string& line : c.lines) expected.push_back(line == kCrcLine ? crc_mismatch_line(packet) : line);
    // Taking the lines also empties the capture, so each row sees its own lines and none from the
    // row before.
    const auto lines = log.take();
    std::vector<std::string> messages;
    for (const auto& line : lines) {
      messages.push_back(line.message);
      // Accepted rows log nothing, so this never runs for them and their level of 0 has no
      // meaning.
      EXPECT_EQ(line.level, c.level) << line.message;
    }
    EXPECT_EQ(messages, expected);

    // The public function gives the same answer.
    EXPECT_EQ(zelv_lidar_check_data_packet(tp::as_data(packet), buffer), c.accepted);
    // The public function may log the same rejection again. Those lines are dropped here, or they
    // would be counted against the next row.
    log.take();
  }
}

// The level decides what is logged and must not change the answer: the same packet is refused both
// times, silently at first and then with its line.
TEST(PacketCheckTest, RejectionLinesFollowTheLevel) {
  LogLines log;
  const tp::Bytes packet = edited(sphere(1, 1), [](ZelvDataPacket* p) { p->type = 0; });
  // One step below warning, the highest setting at which this line is held back.
  set_log_level(kLogWarn - 1);
  EXPECT_FALSE(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
  EXPECT_TRUE(log.take().empty());
  set_log_level(kLogWarn);
  EXPECT_FALSE(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
  EXPECT_EQ(log.take_messages(), std::vector<std::string>{"bad type 0"});
}

// A newer minor version is accepted, but the warning is thinned out so that a steady stream does
// not flood the log. The library counts such packets across the whole process, so the test works
// from the count it finds and does not assume that it starts at 0.
TEST(PacketCheckTest, NewerMinorVersionWarnsAtFirstAndEveryHundredth) {
  LogLines log;
  const tp::Bytes packet =
      edited(sphere(1, 1), [](ZelvDataPacket* p) { p->common.minor_version = 2; });
  // Must be read before the first check below, because each of those raises the count.
  const uint64_t seen_before = ZelvDataPacketUtils::newer_minor_version_count();
  std::vector<uint64_t> warned_at;  // 1-based packet numbers of this test
  // 201 packets are the fewest that show three warnings when the count starts at 0.
  for (uint64_t n = 1; n <= 201; ++n) {
    ASSERT_TRUE(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
    // Drained after each packet, so n tells exactly which packet caused the warning.
    for (const auto& line : log.take()) {
      EXPECT_EQ(line.level, kLogWarn);
      EXPECT_EQ(line.message, "please upgrade client sdk, lidar protocol minor version:2 sdk minor version:1");
      warned_at.push_back(n);
    }
  }
  std::vector<uint64_t> expected;
  for (uint64_t n = 1; n <= 201; ++n) {
    // Packet n finds seen_before + n - 1 packets counted ahead of it and warns when that number is
    // a multiple of 100. Starting from 0 this gives 1, 101 and 201; starting from 30 it gives 71
    // and 171.
    if ((seen_before + n - 1) % 100 == 0) expected.push_back(n);
  }
  EXPECT_EQ(warned_at, expected);
  // The plain numbers hold only if no earlier test in this process has raised the count. They
  // guard against the same mistake in both the formula above and the library.
  if (seen_before == 0) {
    EXPECT_EQ(warned_at, (std::vector<uint64_t>{1, 101, 201}));
  }
  // Packets that passed without a warning are counted too.
  EXPECT_EQ(ZelvDataPacketUtils::newer_minor_version_count(), seen_before + 201);
}

// Minor versions are compared only within the SDK's own major version. Here 1.9 has a higher minor
// number than 2.1, yet it is neither counted nor reported.
TEST(PacketCheckTest, MinorVersionOfProtocolOneIsNotCounted) {
  LogLines log;
  const tp::Bytes packet = edited(sphere(1, 1), [](ZelvDataPacket* p) {
    p->common.major_version = 1;
    p->common.minor_version = 9;
  });
  const uint64_t seen_before = ZelvDataPacketUtils::newer_minor_version_count();
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
  EXPECT_EQ(ZelvDataPacketUtils::newer_minor_version_count(), seen_before);
  EXPECT_TRUE(log.take().empty());
}

// Like DataCheckCase but without a level, since each status rejection in the table is logged as a
// warning. The buffer field follows the same convention: kPacketSize for the real length, 0 for no
// comparison.
struct StatusCheckCase {
  const char* name;
  std::function<tp::Bytes()> make;
  long buffer;
  bool accepted;
  std::vector<std::string> lines;
};

// The status counterpart of edited: the seal comes after the change, so a rejection is due to the
// changed field and not to the checksum.
tp::Bytes edited_status(tp::Bytes packet, const std::function<void(ZelvStatusPacket*)>& edit) {
  edit(tp::as_status(packet));
  tp::reseal(packet);
  return packet;
}

// Status packets have one fixed size, 674 bytes, and the size is tested before the checksum. There
// is no version rule, so major version 3 passes here although a point packet with it is refused.
TEST(PacketCheckTest, StatusPacketTable) {
  const std::vector<StatusCheckCase> cases = {
      {"valid", [] { return tp::make_status_packet(); }, kPacketSize, true, {}},
      {"valid_no_buffer_size", [] { return tp::make_status_packet(); }, 0, true, {}},
      {"major_3_has_no_version_test",
       [] { return edited_status(tp::make_status_packet(), [](ZelvStatusPacket* p) { p->common.major_version = 3; }); },
       kPacketSize, true, {}},
      {"bad_magic",
       [] { return edited_status(tp::make_status_packet(), [](ZelvStatusPacket* p) { p->common.magic = 0x176A; }); },
       kPacketSize, false, {"bad magic 176a"}},
      {"size_above_buffer", [] { return tp::make_status_packet(); }, 673, false, {"bad size status packet 673 674"}},
      {"buffer_shorter_than_header", [] { return tp::make_status_packet(); }, 20, false,
       {"bad size status packet 20 674"}},
      {"size_not_674",
       [] {
         tp::Bytes packet = tp::make_status_packet();
         // Cut to 598 bytes, the length to_protocol_v1 gives a status packet. Buffer and size
         // field agree, so the fixed size is the only reason left to refuse it.
         packet.resize(598);
         return edited_status(packet, [](ZelvStatusPacket* p) { p->common.size = 598; });
       },
       kPacketSize, false, {"bad size status packet 598 674"}},
      {"crc", [] { return corrupted(tp::make_status_packet(), 600); }, kPacketSize, false,
       {kCrcLine, "crc32 mismatch for status packet"}},
  };
  LogLines log;
  for (const StatusCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const tp::Bytes packet = c.make();
    const size_t buffer = c.buffer == kPacketSize ? packet.size() : static_cast<size_t>(c.buffer);
    EXPECT_EQ(ZelvDataPacketUtils::check_status_packet(tp::as_status(packet), buffer), c.accepted);
    std::vector<std::string> expected;
    // Same replacement as in the data table: the marker becomes the line with this packet's two
    // checksums.
    for (const std::string& line : c.lines) expected.push_back(line == kCrcLine ? crc_mismatch_line(packet) : line);
    const auto lines = log.take();
    std::vector<std::string> messages;
    for (const auto& line : lines) {
      messages.push_back(line.message);
      EXPECT_EQ(line.level, kLogWarn);
    }
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(zelv_lidar_check_status_packet(tp::as_status(packet), buffer), c.accepted);
    // Drops what the public function logged, so that the next row starts with an empty capture.
    log.take();
  }
}

// The 70-byte header of a type-4 packet without items, as it travels.
const uint8_t kEmptyXyzPacket[70] = {
    0x6a, 0x17,              // magic 0x176A
    0x02, 0x01,              // version 2.1
    0x00, 0x00,              // not interpreted
    0xca, 0x5a, 0x9f, 0x76,  // checksum 0x769F5ACA
    0x46, 0x00, 0x00, 0x00,  // size 70
    0x00, 0x00,              // not interpreted
    0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8f, 0x40,  // start_time_us 1000.0
    0x03, 0x00,                                      // lidar_mode 3
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // idx 5
    0x02, 0x00,                                      // sub_idx 2
    0x00, 0x00,                                      // not interpreted
    0x04, 0x00, 0x00, 0x00,                          // type 4, item_number 0
    0x1a, 0x00,                                      // item_size 26
    0x00, 0x00, 0x00, 0x00,                          // not interpreted
    0x84, 0x00,                                      // flags: return_mode 1, last_sub_frame
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // not interpreted (20 bytes)
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The bytes are written out by hand, which ties the layout to fixed numbers. A mistake shared by
// builder and checks would pass the other tests but not this one.
TEST(PacketChecksumTest, AnnotatedPacketBytes) {
  tp::Bytes packet(std::begin(kEmptyXyzPacket), std::end(kEmptyXyzPacket));
  const ZelvDataPacket* pkt = tp::as_data(packet);
  // The calculation leaves out bytes 6 to 9, so the checksum already stored there does not affect
  // the result.
  EXPECT_EQ(ZelvDataPacketUtils::calc_checksum(&pkt->common), 0x769F5ACAu);
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(pkt, packet.size()));
  EXPECT_EQ(pkt->idx, 5u);
  EXPECT_EQ(pkt->sub_idx, 2u);
  EXPECT_EQ(pkt->type, 4u);
  EXPECT_EQ(pkt->item_number, 0u);
  EXPECT_EQ(pkt->return_mode(), 1u);
  EXPECT_TRUE(pkt->last_sub_frame());
  EXPECT_EQ(pkt->scan_half(), 0u);

  // One byte short: the buffer no longer holds the packet.
  LogLines log;
  // Only the stated length shrinks; the vector still holds all 70 bytes, so the check can read the
  // whole header.
  EXPECT_FALSE(ZelvDataPacketUtils::check_data_packet(pkt, packet.size() - 1));
  EXPECT_EQ(log.take_messages(), std::vector<std::string>{"bad size 69 70"});

  // The builder produces the same bytes.
  tp::HeaderSpec header;
  // Only these four fields are set. The rest of the array, such as lidar_mode 3, return mode 1 and
  // version 2.1, has to come from the builder's defaults, so changing one of those breaks the
  // comparison below.
  header.start_time_us = 1000.0;
  header.idx = 5;
  header.sub_idx = 2;
  header.last_sub_frame = true;
  EXPECT_EQ(tp::make_data_packet(4, 0, header), packet);
}

// Recomputes the checksum independently, over a copy without the field. The packet has 70 + 4 * 82
// = 398 bytes, of which 394 are covered.
TEST(PacketChecksumTest, SetChecksumStoresTheCrcOfAllButTheChecksumField) {
  tp::Bytes packet = sphere(9, 4, 2);
  // Clears the seal made by the builder, so a set_checksum that did nothing could not pass.
  tp::as_data(packet)->common.checksum = 0;
  ZelvDataPacketUtils::set_checksum(tp::as_data(packet));
  // Bytes 0 to 5, then everything from byte 10 on, joined without a gap. Zeroing the field and
  // running over all the bytes would give a different value.
  tp::Bytes covered(packet.begin(), packet.begin() + 6);
  covered.insert(covered.end(), packet.begin() + 10, packet.end());
  // CRC-32C starts with all bits set and inverts the result at the end. The table function leaves
  // both steps to its caller.
  const uint32_t expected = ~calc_crc32c_table(0xFFFFFFFFu, covered.data(), covered.size());
  uint32_t stored = 0;
  std::memcpy(&stored, packet.data() + 6, 4);  // little-endian at offset 6
  EXPECT_EQ(stored, expected);
  EXPECT_TRUE(ZelvDataPacketUtils::check_checksum(tp::as_data(packet)));
}

// Any changed byte outside bytes 6..9 changes the checksum; bytes 6..9 are the stored value itself.
TEST(PacketChecksumTest, EveryByteOutsideTheChecksumFieldIsCovered) {
  // Each changed packet may log a mismatch line. They are collected here and thrown away at the
  // end, as only the results matter.
  LogLines log;
  const std::vector<tp::Bytes> packets = {sphere(1, 3, 2), tp::make_message_packet(6, 10, "ring ids changed"),
                                          tp::make_status_packet()};
  for (const tp::Bytes& original : packets) {
    const uint32_t original_crc =
        ZelvDataPacketUtils::calc_checksum(reinterpret_cast<const ZelvCommonHeader*>(original.data()));
    for (size_t offset = 0; offset < original.size(); ++offset) {
      SCOPED_TRACE(offset);
      tp::Bytes packet = original;
      packet[offset] ^= 0x01;
      // A changed size could send the calculation past the end of the buffer: with the lowest bit
      // flipped, 674 becomes 675. Such changes are tested separately, with room to spare.
      if (offset >= 10 && offset < 14) continue;  // the size field: the covered range itself changes
      const auto* common = reinterpret_cast<const ZelvCommonHeader*>(packet.data());
      const bool in_field = offset >= kZelvChecksumOffset && offset < kZelvChecksumOffset + kZelvChecksumSize;
      // Inside the field the computed value stays and the stored one differs; outside it is the
      // other way round. The two disagree in both cases, so the check below must fail at every
      // offset.
      EXPECT_EQ(ZelvDataPacketUtils::calc_checksum(common) == original_crc, in_field);
      EXPECT_FALSE(ZelvDataPacketUtils::check_checksum(common));
    }
  }
  log.take();
}

TEST(PacketChecksumTest, SizeFieldChangeBreaksTheChecksum) {
  LogLines log;
  tp::Bytes packet = sphere(1, 3);
  // Room for the larger size set next, so the calculation stays inside the buffer: 169 bytes
  // become 170.
  packet.push_back(0);
  tp::as_data(packet)->common.size += 1;
  EXPECT_FALSE(ZelvDataPacketUtils::check_checksum(tp::as_data(packet)));
  tp::as_data(packet)->common.size = 9;  // below the header: never a match, nothing read past it
  EXPECT_FALSE(ZelvDataPacketUtils::check_checksum(tp::as_data(packet)));
}

}  // namespace
}  // namespace zelvar
