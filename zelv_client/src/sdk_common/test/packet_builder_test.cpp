// The test packet builder: every packet it makes passes the library's checks and carries what was asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_lines_capture.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

namespace tp = test_packets;

// Runs 1 to kZelvItemTypeMax against return modes 1, 2 and 3, so a new type is tried as soon as
// the maximum is raised. Each type goes to the builder function of its family.
TEST(PacketBuilderTest, EveryTypePassesTheCheck) {
  test_support::LogLines log;
  for (uint32_t type = 1; type <= kZelvItemTypeMax; ++type) {
    for (uint32_t mode : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " mode " << mode);
      tp::HeaderSpec header;
      header.return_mode = mode;
      tp::Bytes packet;
      if (zelv_is_message_type(type)) {
        packet = tp::make_message_packet(6, 9, "message text", type, header);
      } else if (zelv_is_sphere_type(type)) {
        packet = tp::make_frame(type, 3, 1, 12, header).front();
      } else {
        // A type that is neither message nor sphere is taken to have Cartesian items, here five
        // with default fields. A further family of types would need its own branch.
        packet = tp::make_xyz_packet(type, std::vector<tp::XyzSpec>(5), header);
      }
      EXPECT_EQ(tp::as_data(packet)->common.size, packet.size());
      EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
    }
  }
  const tp::Bytes status = tp::make_status_packet();
  EXPECT_TRUE(ZelvDataPacketUtils::check_status_packet(tp::as_status(status), status.size()));
  // The log is not drained inside the loop, so this one line covers every packet above: none of
  // the checks may have logged anything.
  EXPECT_TRUE(log.take().empty());
}

// Fills one two-return block with distinct values and reads each back through the packed record,
// so a field that is shifted, cut or loses its sign shows up.
TEST(PacketBuilderTest, SphereBlocksCarryTheirFields) {
  tp::BlockSpec block;
  block.horizontal_angle = -1234;
  block.vertical_angle = 567;
  block.time_offset_10us = 42;
  block.block_tag = 0x2AAA;
  block.scan_line = 300;
  block.facet = 5;
  block.h_angle_diff[2] = -1024;  // the smallest 11-bit value
  block.v_angle_diff[0] = 127;
  // Indexes are return, then slot, both from 0. The distance 0x1FFFF sets all 17 low bits.
  block.slots[1][3] = {0x1FFFF, 200, true, 0};
  tp::HeaderSpec header;
  header.return_mode = 2;
  header.scan_half = true;
  const tp::Bytes packet = tp::make_sphere_packet(1, {block}, header);
  const ZelvDataPacket* pkt = tp::as_data(packet);
  // Return mode 2 needs room for two returns: 17 + 2 * 4 * 4 = 49 bytes.
  EXPECT_EQ(pkt->item_size, 49u);
  EXPECT_EQ(pkt->scan_half(), 1u);
  const ZelvBlock2* b = pkt->item<ZelvBlock2>(0);
  EXPECT_EQ(b->header.horizontal_angle, -1234);
  EXPECT_EQ(b->header.vertical_angle, 567);
  EXPECT_EQ(b->header.time_offset_10us, 42u);
  EXPECT_EQ(b->header.block_tag, 0x2AAAu);
  EXPECT_EQ(b->header.scan_line, 300u);
  EXPECT_EQ(b->header.facet, 5u);
  // The spec array counts from 0 and the packed fields from 1, so h_angle_diff[2] lands in
  // h_angle_diff_3.
  EXPECT_EQ(b->header.h_angle_diff_3, -1024);
  EXPECT_EQ(b->header.v_angle_diff_1, 127);
  EXPECT_EQ(b->points[1][3].distance, 0x1FFFFu);
  EXPECT_EQ(b->points[1][3].intensity, 200u);
  EXPECT_EQ(b->points[1][3].second_return, 1u);
  // Slots left at their defaults have distance 0 and do not count, so one of the eight slots
  // remains.
  EXPECT_EQ(ZelvDataPacketUtils::get_points_count(pkt), 1u);
  // The slot sits at 17 + 16 r + 4 c within the block.
  uint32_t raw = 0;
  // With r = 1 and c = 3 the slot starts at 70 + 17 + 16 + 12 = 115, the last four bytes of the
  // 119-byte packet. The offset is not a multiple of four, hence memcpy and not a pointer cast.
  std::memcpy(&raw, packet.data() + 70 + 17 + 16 + 12, 4);
  EXPECT_EQ(raw & 0x1FFFF, 0x1FFFFu);
}

// The four packets must form one frame: same idx, sub_idx counting from 0, last flag on packet 3
// alone, start times 5000, 5100, 5200 and 5300.
TEST(PacketBuilderTest, FramesAreContinuousStreams) {
  tp::HeaderSpec header;
  header.start_time_us = 5000.0;
  const auto frame = tp::make_frame(5, 9, 4, 10, header);
  ASSERT_EQ(frame.size(), 4u);
  FrameContinuityTracker tracker{};
  for (size_t i = 0; i < frame.size(); ++i) {
    const ZelvDataPacket* pkt = tp::as_data(frame[i]);
    EXPECT_EQ(pkt->idx, 9u);
    EXPECT_EQ(pkt->sub_idx, i);
    EXPECT_EQ(pkt->last_sub_frame(), i == 3);
    EXPECT_DOUBLE_EQ(pkt->common.start_time_us, 5000.0 + 100.0 * static_cast<double>(i));
    EXPECT_EQ(ZelvDataPacketUtils::get_points_count(pkt), 40u) << "every slot holds a return";
    // The zeroed tracker takes frame 9 as its starting point, and each later packet must be the
    // one it expects.
    EXPECT_EQ(ZelvDataPacketUtils::check_frame_continuity(&tracker, pkt), 0);
  }
  // Packets are joined without padding: 4 * (70 + 500) = 2280 bytes.
  EXPECT_EQ(tp::concat(frame).size(), 4 * (70 + 10 * 50u));
}

// The protocol 1 header ends at byte 54 and the current one at 70, so the conversion drops bytes
// 54 to 69 and moves the items forward. With three 33-byte blocks, 169 bytes become 153.
TEST(PacketBuilderTest, ProtocolOneForms) {
  const tp::Bytes current = tp::make_frame(1, 2, 1, 3).front();
  const tp::Bytes v1 = tp::to_protocol_v1(current);
  ASSERT_EQ(v1.size(), current.size() - 16);
  const auto* common = reinterpret_cast<const ZelvCommonHeader*>(v1.data());
  EXPECT_EQ(common->major_version, 1u);
  EXPECT_EQ(common->size, v1.size());
  // Version and size are both covered by the checksum, so the conversion has to seal the packet
  // again. For the same reason the comparison below starts at byte 14, behind the changed fields.
  EXPECT_TRUE(ZelvDataPacketUtils::check_checksum(common));
  EXPECT_EQ(0, std::memcmp(v1.data() + 14, current.data() + 14, 54 - 14)) << "header bytes 14..53 kept";
  EXPECT_EQ(0, std::memcmp(v1.data() + 54, current.data() + 70, current.size() - 70)) << "items from 54";

  const tp::Bytes status_v1 = tp::to_protocol_v1(tp::make_status_packet());
  ASSERT_EQ(status_v1.size(), 598u);
  const auto* status_common = reinterpret_cast<const ZelvCommonHeader*>(status_v1.data());
  EXPECT_EQ(status_common->size, 598u);
  EXPECT_EQ(status_common->magic, kZelvStatusMagic);
  EXPECT_TRUE(ZelvDataPacketUtils::check_checksum(status_common));
}

TEST(PacketBuilderTest, MessageText) {
  const tp::Bytes packet = tp::make_message_packet(1, 10002, "10,5,1.0");
  const ZelvDataPacket* pkt = tp::as_data(packet);
  const MessageItem* item = pkt->item<MessageItem>(0);
  // The fixed part takes 40 bytes, the text 8 and its closing zero 1. The item's own size field
  // must repeat the same 49.
  EXPECT_EQ(pkt->item_size, 40u + 9u);
  EXPECT_EQ(item->size, pkt->item_size);
  EXPECT_EQ(item->level, 1u);
  EXPECT_EQ(item->code, 10002u);
  EXPECT_STREQ(reinterpret_cast<const char*>(packet.data() + 110), "10,5,1.0");
  EXPECT_EQ(packet.back(), 0);
}

}  // namespace
}  // namespace zelvar
