// Frame and sub-frame continuity of one stream of data packets.
#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("frame_continuity");

namespace zelvar {

// Compares a packet with the frame and sub-frame expected next, then moves the expectation on.
// Returns 0, -1 for a missing last packet or missing sub-frames, or -2 for skipped frames, which
// replaces -1. An expected value below 1 turns its test off.
int ZelvDataPacketUtils::check_frame_continuity(FrameContinuityTracker* tracker, const ZelvDataPacket* pkt) {
  ZELV_CHECK(tracker != nullptr && pkt != nullptr, "NULL pointer");
  FrameContinuityTracker& t = *tracker;
  const uint64_t idx = pkt->idx;
  const uint32_t sub_idx = pkt->sub_idx;
  int result = 0;

  if (idx != t.current_frame_) {
    if (t.frame_done == 0 && t.expect_frame >= 1) {
      ZLOG_WARN("Miss frame %zd 's last one packet.", static_cast<ssize_t>(t.current_frame_));
      ++t.miss_events;
      ++t.last_packet_misses;
      result = -1;
    }
    if (t.expect_frame >= 1 && static_cast<uint64_t>(t.expect_frame) != idx) {
      ZLOG_WARN("The expected frame is %zd, but the current frame is %zu", static_cast<ssize_t>(t.expect_frame),
                static_cast<size_t>(idx));
      // Expecting 10 and receiving 13 adds 3 missed frames. An index that went back is only
      // logged.
      if (idx > static_cast<uint64_t>(t.expect_frame)) {
        t.frames_missed += idx - static_cast<uint64_t>(t.expect_frame);
        result = -2;
      }
    }
    t.current_frame_ = idx;
    t.expect_frame = static_cast<int64_t>(idx + 1);
    ++t.frames;
    t.frame_done = 0;
  }

  t.current_sub_frame = sub_idx;
  // After a loss at frame level the expected sub-frame still belongs to the old frame, so testing
  // it would report the same loss twice.
  if (result == 0 && t.expect_sub_frame >= 1 && static_cast<uint32_t>(t.expect_sub_frame) != sub_idx) {
    ZLOG_WARN("UDP sub frame miss. The current frame is %zu, expect_sub_frame = %d, but current_sub_frame = %u",
              static_cast<size_t>(t.current_frame_), t.expect_sub_frame, sub_idx);
    ++t.miss_events;
    // Expecting 3 and receiving 6 adds 3, for sub-frames 3 to 5. A lower index counts as a miss
    // event but leaves the result at 0.
    if (sub_idx > static_cast<uint32_t>(t.expect_sub_frame)) {
      t.sub_frames_missed += sub_idx - static_cast<uint32_t>(t.expect_sub_frame);
      ZLOG_WARN("Miss sub frame id from %d to %u", t.expect_sub_frame, sub_idx - 1);
      result = -1;
    }
  }

  t.expect_sub_frame = static_cast<int32_t>(sub_idx + 1);
  if (pkt->last_sub_frame()) {
    t.frame_done = 1;
    // Zero disables the sub-frame test for the first packet of the next frame.
    t.expect_sub_frame = 0;
  }
  if (pkt->item_number == 0) {
    ZLOG_INFO("Empty sub frame. Current_frame_ is %zu, current_sub_frame = %u", static_cast<size_t>(t.current_frame_),
              t.current_sub_frame);
    ++t.empty_sub_frames;
  }
  return result;
}

}  // namespace zelvar
