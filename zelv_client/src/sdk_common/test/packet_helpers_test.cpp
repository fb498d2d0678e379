// Point counts, packet sizes, frame continuity, the raw-data header and the fatal paths of the packet API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines_capture.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

namespace tp = test_packets;
using test_support::LogLines;

// 10 blocks of one return, 7 of the 40 slots empty.
tp::Bytes ten_blocks_seven_empty(uint32_t type) {
  // The default header asks for one return, so only slots[0] reaches the packet.
  tp::HeaderSpec header;
  std::vector<tp::BlockSpec> blocks(10);
  // Every first-return slot gets a distance before single ones are emptied. Distance 0 marks an
  // empty slot, and the zeros below add up to 2 + 1 + 1 + 3 = 7.
  for (auto& block : blocks) {
    for (auto& slot : block.slots[0]) slot.distance = 1000;
  }
  blocks[0].slots[0][0].distance = 0;
  blocks[0].slots[0][3].distance = 0;
  blocks[3].slots[0][1].distance = 0;
  blocks[5].slots[0][2].distance = 0;
  blocks[9].slots[0][0].distance = 0;
  blocks[9].slots[0][1].distance = 0;
  blocks[9].slots[0][2].distance = 0;
  blocks[4].slots[1][0].distance = 500;  // second return: not part of a one-return packet
  return tp::make_sphere_packet(type, blocks, header);
}

// The two counts differ on purpose. The utility counts slots with a distance, 40 - 7 = 33; the
// public function counts all slots, 10 * 4 = 40, which suits the sizing of a buffer.
TEST(PointCountTest, FilledSlotsAgainstAllSlots) {
  for (uint32_t type : {1u, 5u, 7u, 9u}) {
    SCOPED_TRACE(type);
    const tp::Bytes packet = ten_blocks_seven_empty(type);
    ASSERT_TRUE(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
    EXPECT_EQ(ZelvDataPacketUtils::get_points_count(tp::as_data(packet)), 33u);
    EXPECT_EQ(zelv_lidar_get_points_count(tp::as_data(packet)), 40u);
  }
}

// Both returns count towards the total: 3 blocks * 2 returns * 4 slots = 24. Only the two slots
// given a distance count as filled, one in each return, and the largest 17-bit distance is an
// ordinary point.
TEST(PointCountTest, TwoReturns) {
  for (uint32_t mode : {2u, 3u}) {
    SCOPED_TRACE(mode);
    tp::HeaderSpec header;
    header.return_mode = mode;
    std::vector<tp::BlockSpec> blocks(3);
    blocks[1].slots[1][2].distance = 7;    // one second-return point
    blocks[2].slots[0][0].distance = 0x1FFFF;
    const tp::Bytes packet = tp::make_sphere_packet(1, blocks, header);
    EXPECT_EQ(ZelvDataPacketUtils::get_points_count(tp::as_data(packet)), 2u);
    EXPECT_EQ(zelv_lidar_get_points_count(tp::as_data(packet)), 24u);
  }
}

// These items have no slots to be empty, so both functions return the item number.
TEST(PointCountTest, CartesianPacketsCountItems) {
  for (uint32_t type : {4u, 6u, 8u, 10u}) {
    const tp::Bytes packet = tp::make_data_packet(type, 17);
    EXPECT_EQ(ZelvDataPacketUtils::get_points_count(tp::as_data(packet)), 17u);
    EXPECT_EQ(zelv_lidar_get_points_count(tp::as_data(packet)), 17u);
  }
}

// The size is 70 + count * item size. Two blocks of type 9 with two returns give 70 + 2 * 82 =
// 234. For sphere types a mode outside 1 to 3 gives 0, while Cartesian types ignore the mode, as
// type 8 with mode 9 shows.
TEST(PacketSizeTest, SizesByTypeAndReturnMode) {
  struct Case {
    int32_t type;
    uint32_t count;
    int32_t mode;
    size_t size;
  };
  const std::vector<Case> cases = {
      {1, 10, 1, 400}, {1, 10, 2, 560}, {1, 10, 3, 560}, {1, 10, 0, 0},  {1, 10, 4, 0},  {4, 10, 0, 330},
      {4, 0, 1, 70},   {5, 1, 1, 120},  {7, 1, 2, 152},  {9, 2, 3, 234}, {9, 1, 5, 0},   {6, 2, 1, 130},
      {8, 1, 9, 100},  {10, 3, 1, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.count << "/" << c.mode);
    EXPECT_EQ(zelv_lidar_get_data_packet_size(c.type, c.count, c.mode), c.size);
  }
  // Large counts do not wrap.
  EXPECT_EQ(zelv_lidar_get_data_packet_size(5, 0xFFFFFFFFu, 2), 70 + 82ull * 0xFFFFFFFFull);
}

using PacketApiDeathTest = testing::Test;

// A null pointer or an impossible type is a mistake of the caller and ends the process, whereas a
// bad packet is merely refused with false. The second argument is a regular expression matched
// against stderr, hence the escaped brackets.
TEST_F(PacketApiDeathTest, ProgrammingErrorsEndTheProcess) {
  // In this style the child process runs the test binary anew and does not go on from a fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(zelv_lidar_get_data_packet_size(0, 1, 1), "bad type = 0");
  EXPECT_DEATH(zelv_lidar_get_data_packet_size(2, 1, 1), "bad type = 2");
  EXPECT_DEATH(zelv_lidar_get_data_packet_size(11, 1, 1), "bad type = 11");
  EXPECT_DEATH(zelv_lidar_check_data_packet(nullptr, 0), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(zelv_lidar_check_status_packet(nullptr, 0), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(zelv_lidar_print_status_packet(nullptr, nullptr, 0), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(zelv_lidar_has_any_fault(nullptr), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(zelv_lidar_has_fault(nullptr, 1), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(zelv_lidar_get_points_count(nullptr), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(zelv_lidar_convert_to_xyz_pointcloud(nullptr, nullptr, 0, false), "condition check failed: \\(src\\)");
  // A well-formed message packet: it passes the checks, but it has no points, so asking for their
  // number is an error.
  const tp::Bytes message = tp::make_message_packet(6, 1, "text");
  EXPECT_DEATH(zelv_lidar_get_points_count(tp::as_data(message)), "invalid type 2");
  EXPECT_DEATH(ZelvDataPacketUtils::get_points_count(tp::as_data(message)), "invalid type 2");
}

// One packet of a stream for the continuity tracker.
tp::Bytes frame_packet(uint64_t idx, uint16_t sub_idx, bool last, uint32_t items = 1) {
  // Type 4 serves because its items can be left out: 0 items make an empty sub-frame that is still
  // a valid packet.
  tp::HeaderSpec header;
  header.idx = idx;
  header.sub_idx = sub_idx;
  header.last_sub_frame = last;
  return tp::make_data_packet(4, items, header);
}

// One packet and what the tracker must answer. In these streams the result is 0 when nothing is
// lost, -1 for a lost sub-frame or last packet and -2 for skipped frames. It is no count of
// sub-frames: a gap of two also gives -1.
struct StreamStep {
  uint64_t idx;
  uint16_t sub_idx;
  bool last;
  int result;
  std::vector<std::string> lines;
  // Placed last with a default, so that steps with a normal packet can leave it out.
  uint32_t items = 1;
};

// The tracker belongs to the caller and carries its state from step to step, so the order of the
// steps matters and the totals can be read afterwards.
void run_stream(FrameContinuityTracker& tracker, const std::vector<StreamStep>& steps) {
  LogLines log;
  // Sets the level explicitly, so that the expected lines do not depend on what an earlier test
  // left behind.
  set_log_level(kLogInfo);
  for (size_t i = 0; i < steps.size(); ++i) {
    const StreamStep& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " frame " << s.idx << " sub " << s.sub_idx);
    const tp::Bytes packet = frame_packet(s.idx, s.sub_idx, s.last, s.items);
    EXPECT_EQ(ZelvDataPacketUtils::check_frame_continuity(&tracker, tp::as_data(packet)), s.result);
    // Emptied at each step, so a line reported one packet late fails at the right step.
    EXPECT_EQ(log.take_messages(), s.lines);
  }
}

TEST(FrameContinuityTest, CompleteFramesInOrder) {
  FrameContinuityTracker tracker{};
  run_stream(tracker, {{5, 0, false, 0, {}},
                       {5, 1, false, 0, {}},
                       {5, 2, true, 0, {}},
                       {6, 0, false, 0, {}},
                       {6, 1, false, 0, {}},
                       {6, 2, true, 0, {}}});
  // The last flag closes a frame: the tracker then waits for sub-frame 0 of the next index, here
  // frame 7.
  EXPECT_EQ(tracker.frames, 2u);
  EXPECT_EQ(tracker.miss_events, 0u);
  EXPECT_EQ(tracker.current_frame_, 6u);
  EXPECT_EQ(tracker.expect_frame, 7);
  EXPECT_EQ(tracker.expect_sub_frame, 0);
  EXPECT_EQ(tracker.frame_done, 1u);
}

// A new frame that starts before the last flag was seen means that the end of the old one is lost.
// Skipped frames are counted separately.
TEST(FrameContinuityTest, LostLastSubFrameAndSkippedFrames) {
  FrameContinuityTracker tracker{};
  run_stream(tracker,
             {{5, 0, false, 0, {}},
              {5, 1, false, 0, {}},
              {5, 2, true, 0, {}},
              {6, 0, false, 0, {}},
              {6, 1, false, 0, {}},  // frame 6 loses its last sub-frame
              {7, 0, false, -1, {"Miss frame 6 's last one packet."}},
              {7, 1, true, 0, {}},
              {10, 0, false, -2, {"The expected frame is 8, but the current frame is 10"}},
              {10, 1, true, 0, {}}});
  // Frames 5, 6, 7 and 10: the incomplete frame 6 counts as well.
  EXPECT_EQ(tracker.frames, 4u);
  EXPECT_EQ(tracker.last_packet_misses, 1u);
  EXPECT_EQ(tracker.miss_events, 1u);
  // Frame 10 came where 8 was expected, so 10 - 8 = 2 frames are missing.
  EXPECT_EQ(tracker.frames_missed, 2u);
}

// After a gap the tracker continues from the packet that arrived: having seen sub-frame 3 it
// expects 4, so a single loss is not reported again and again.
TEST(FrameContinuityTest, SubFrameGapsAndEmptySubFrames) {
  FrameContinuityTracker tracker{};
  run_stream(tracker,
             {{3, 0, false, 0, {}},
              {3, 3, false, -1,
               {"UDP sub frame miss. The current frame is 3, expect_sub_frame = 1, but current_sub_frame = 3",
                "Miss sub frame id from 1 to 2"}},
              // A repeated sub-frame is a mismatch but loses nothing.
              {3, 3, false, 0,
               {"UDP sub frame miss. The current frame is 3, expect_sub_frame = 4, but current_sub_frame = 3"}},
              {3, 4, true, 0, {"Empty sub frame. Current_frame_ is 3, current_sub_frame = 4"}, 0},
              // A frame index that goes back is reported but not counted as missed.
              {2, 0, false, 0, {"The expected frame is 4, but the current frame is 2"}}});
  EXPECT_EQ(tracker.miss_events, 2u);
  // Sub-frames 1 and 2 from the jump to 3; the repeated packet adds nothing.
  EXPECT_EQ(tracker.sub_frames_missed, 2u);
  EXPECT_EQ(tracker.empty_sub_frames, 1u);
  // Frame 2 after an expected 4 must not become a difference, which would be huge in unsigned
  // numbers.
  EXPECT_EQ(tracker.frames_missed, 0u);
}

// One packet can reveal both kinds of loss. Both lines are logged and both counters rise, but the
// single result is -2, that of the skipped frames.
TEST(FrameContinuityTest, LostLastPacketAndSkippedFramesTogether) {
  FrameContinuityTracker tracker{};
  run_stream(tracker, {{1, 0, false, 0, {}},
                       {4, 0, false, -2,
                        {"Miss frame 1 's last one packet.", "The expected frame is 2, but the current frame is 4"}}});
  EXPECT_EQ(tracker.frames_missed, 2u);
  EXPECT_EQ(tracker.last_packet_misses, 1u);
}

// msg_id 0x00000102, packet_type 2, seq_no 42, aux 1.
const uint8_t kRawHeader[10] = {0x00, 0x00, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x2A, 0x01};

// The layout is msg_id in 4 bytes, packet_type in 1, seq_no in 4 and aux in 1, with the high byte
// first. Parsing and building are each compared with fixed bytes, so two matching mistakes cannot
// cancel out.
TEST(Raw4HeaderTest, ParseAndBuildBigEndianBytes) {
  Raw4UdpHeader header{};
  ASSERT_TRUE(ZelvDataPacketUtils::raw4_header_parse(kRawHeader, sizeof(kRawHeader), &header));
  EXPECT_EQ(header.msg_id, 0x102u);
  EXPECT_EQ(header.packet_type, kRaw4PacketTypeData);
  EXPECT_EQ(header.seq_no, 42u);
  EXPECT_EQ(header.aux, 1u);

  uint8_t out[10] = {};
  ASSERT_TRUE(ZelvDataPacketUtils::raw4_header_build(header, out, sizeof(out)));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 10), std::vector<uint8_t>(kRawHeader, kRawHeader + 10));

  // Four different bytes in msg_id reveal any wrong order, and the sequence number tests values
  // with the top bit set.
  const Raw4UdpHeader big{0xA1B2C3D4u, 0, 0xFFFFFFFEu, 0};
  ASSERT_TRUE(ZelvDataPacketUtils::raw4_header_build(big, out, sizeof(out)));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 10),
            (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x00}));

  const tp::Bytes datagram = tp::make_raw4_datagram(header, "chunk");
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin(), datagram.begin() + 10),
            std::vector<uint8_t>(kRawHeader, kRawHeader + 10));
  EXPECT_EQ(std::string(datagram.begin() + 10, datagram.end()), "chunk");
}

TEST(Raw4HeaderTest, ShortOrNullInputIsRefused) {
  // Filled with sevens so that a refused parse that still wrote to msg_id would show.
  Raw4UdpHeader header{7, 7, 7, 7};
  // One byte less than the header needs; there is no partial parse.
  EXPECT_FALSE(ZelvDataPacketUtils::raw4_header_parse(kRawHeader, 9, &header));
  EXPECT_FALSE(ZelvDataPacketUtils::raw4_header_parse(nullptr, 10, &header));
  EXPECT_FALSE(ZelvDataPacketUtils::raw4_header_parse(kRawHeader, 10, nullptr));
  EXPECT_EQ(header.msg_id, 7u);
  uint8_t out[10] = {};
  EXPECT_FALSE(ZelvDataPacketUtils::raw4_header_build(header, out, 9));
  EXPECT_FALSE(ZelvDataPacketUtils::raw4_header_build(header, nullptr, 10));
  EXPECT_EQ(out[0], 0u);
}

}  // namespace
}  // namespace zelvar
