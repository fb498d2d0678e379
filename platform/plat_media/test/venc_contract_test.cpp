/*
 * Checks how the encoder calls answer good and bad input, using small NV12 frames on channels that
 * each test creates for itself. The usual path is create, start, send a frame, get its stream,
 * release it; the tests leave that path at chosen points and expect a given error code. Module
 * parameters must be set before a channel is created to have an effect on it. Besides return
 * codes, the tests read the channel status, the recorded calls and the returned packs, to see that
 * a refused call changed nothing.
 */
#include "mpe/mpe_venc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "mpe/mpe_sys.h"
#include "plat/media_test.h"
#include "venc_records.h"

namespace {

// 128 is even and above 64, so the default picture passes the size checks that 127 and 32 fail
// below.
constexpr std::uint32_t kSide = 128;

// A set of attributes that the encoder accepts. Tests alter single fields of a fresh copy, so a
// refusal can be traced to the field they changed.
mpe_venc_chn_attr Attributes(std::uint32_t gop = 30) { return media_fixture::CameraChannel(kSide, kSide, gop); }

// Reads the current parameters first and changes one field, so the rest go back as they were. Call
// it before Open, because a channel keeps the setting it was created under. A failed ASSERT
// returns from this helper only; the test itself goes on.
void SetOneStreamBuffer(bool one) {
  mpe_venc_mod_param param{};
  param.mod_type = MPE_VENC_MOD_H265;
  ASSERT_EQ(mpe_venc_get_mod_param(&param), MPE_OK);
  param.h265.one_stream_buffer = one ? 1 : 0;
  ASSERT_EQ(mpe_venc_set_mod_param(&param), MPE_OK);
}

class VencContractTest : public media_fixture::MediaTest {
 protected:
  // Channel `number`, created and started.
  void Open(std::uint32_t number, const mpe_venc_chn_attr& attr = Attributes()) {
    ASSERT_EQ(mpe_venc_create_chn(number, &attr), MPE_OK);
    // -1 sets no limit on the number of pictures. A positive number is a limit, and 0 is refused,
    // as FramesAreCheckedAgainstTheChannel shows.
    const mpe_venc_recv_pic_param receive{-1};
    ASSERT_EQ(mpe_venc_start_chn(number, &receive), MPE_OK);
  }

  // The returned record points into picture_ and does not own the pixels. The next call replaces
  // that buffer, so a record from an earlier call must not be sent afterwards. The remainder keeps
  // the shift between 0 and 96 even for large time stamps: 2000000000 % 97 is 68.
  mpe_video_frame_info Frame(std::uint64_t pts) {
    picture_ = media_fixture::SmoothNv12(kSide, kSide, static_cast<int>(pts % 97));
    return media_fixture::Nv12Frame(picture_.data(), kSide, kSide, pts);
  }

  // Returns the encoder's code instead of asserting on it, so tests can also expect refusals.
  // Waiting with -1 does not hide a full stream buffer: that still comes back as an error.
  std::int32_t Send(std::uint32_t number, std::uint64_t pts) {
    const mpe_video_frame_info info = Frame(pts);
    return mpe_venc_send_frame(number, &info, -1);
  }

  // Holds the pixels behind the record that Frame returned last, so they outlive the send call.
  std::vector<std::uint8_t> picture_;
};

TEST_F(VencContractTest, ChannelAttributesOutsideWhatTheEncoderDoesAreRefused) {
  struct Case {
    const char* what;
    // Breaks one rule in attributes that are otherwise valid.
    std::function<void(mpe_venc_chn_attr&)> spoil;
    std::int32_t expected;
  };
  // Some cases change two fields so that only the intended rule is broken: width 127 is also set
  // as the maximum, and a rate of 0 is set on both sides so that it is no frame-rate conversion.
  // The smallest stream buffer is one second at the maximum bit rate plus 64 KiB: 4000 * 125 +
  // 65536 = 565536 bytes, so the last case is one byte short.
  const std::vector<Case> cases = {
      {"H.264", [](auto& a) { a.payload_type = 264; }, MPE_ERR_NOT_SUPPORTED},
      {"profile Main 10", [](auto& a) { a.profile = 1; }, MPE_ERR_NOT_SUPPORTED},
      {"output by slice", [](auto& a) { a.by_frame = 0; }, MPE_ERR_NOT_SUPPORTED},
      {"constant bit rate", [](auto& a) { a.rc_mode = 11; }, MPE_ERR_NOT_SUPPORTED},
      {"GOP mode dual P", [](auto& a) { a.gop_mode = 1; }, MPE_ERR_NOT_SUPPORTED},
      {"frame-rate conversion", [](auto& a) { a.dst_frame_rate = 15; }, MPE_ERR_NOT_SUPPORTED},
      {"odd width", [](auto& a) { a.pic_width = a.max_pic_width = 127; }, MPE_ERR_BAD_SIZE},
      {"width below 64", [](auto& a) { a.pic_width = a.max_pic_width = 32; }, MPE_ERR_BAD_SIZE},
      {"picture above the maximum", [](auto& a) { a.max_pic_height = 64; }, MPE_ERR_BAD_SIZE},
      {"GOP 0", [](auto& a) { a.gop = 0; }, MPE_ERR_BAD_ATTRIBUTE},
      {"statistics time 0", [](auto& a) { a.stat_time = 0; }, MPE_ERR_BAD_ATTRIBUTE},
      {"0 frames a second", [](auto& a) { a.src_frame_rate = a.dst_frame_rate = 0; }, MPE_ERR_BAD_ATTRIBUTE},
      {"1 kbit/s", [](auto& a) { a.max_bit_rate = 1; }, MPE_ERR_BAD_ATTRIBUTE},
      {"I/P delta 13", [](auto& a) { a.ip_qp_delta = 13; }, MPE_ERR_BAD_ATTRIBUTE},
      {"stream buffer below the VBV buffer", [](auto& a) { a.buffer_size = 4000 * 125 + 64 * 1024 - 1; },
       MPE_ERR_BAD_ATTRIBUTE},
  };
  for (const Case& bad : cases) {
    mpe_venc_chn_attr attr = Attributes();
    bad.spoil(attr);
    EXPECT_EQ(mpe_venc_create_chn(0, &attr), bad.expected) << bad.what;
  }
  // Every refusal above used channel 0, and none of them may leave a channel behind.
  EXPECT_EQ(plat::media_test::LiveVencChannels(), 0u);
  const mpe_venc_chn_attr attr = Attributes();
  EXPECT_EQ(mpe_venc_create_chn(0, nullptr), MPE_ERR_NULL_POINTER);
  // Channel numbers start at 0, so the maximum count is itself the first number out of range.
  EXPECT_EQ(mpe_venc_create_chn(kMpeVencMaxChannels, &attr), MPE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(mpe_venc_create_chn(3, &attr), MPE_OK);
  EXPECT_EQ(mpe_venc_create_chn(3, &attr), MPE_ERR_CHANNEL_EXISTS);
  const auto records = plat::media_test::Calls("mpe_venc_create_chn");
  ASSERT_FALSE(records.empty());
  // The recorded arguments are decimal text: 5u << 20 in CameraChannel is 5 * 1048576 = 5242880.
  EXPECT_EQ(plat::media_test::Argument(records.back(), "buffer_size"), "5242880");
  EXPECT_EQ(plat::media_test::Argument(records.back(), "rc_mode"), "12");
  EXPECT_EQ(plat::media_test::Argument(records.back(), "ip_qp_delta"), "3");
}

TEST_F(VencContractTest, ModuleParametersHoldForChannelsCreatedAfterThem) {
  mpe_venc_mod_param param{};
  EXPECT_EQ(mpe_venc_get_mod_param(nullptr), MPE_ERR_NULL_POINTER);
  // The caller fills in mod_type before the get call, since it selects which module's parameters
  // are read.
  param.mod_type = 2;
  EXPECT_EQ(mpe_venc_get_mod_param(&param), MPE_ERR_NOT_SUPPORTED);
  param.mod_type = MPE_VENC_MOD_H265;
  ASSERT_EQ(mpe_venc_get_mod_param(&param), MPE_OK);
  EXPECT_EQ(param.h265.one_stream_buffer, 0u);  // one pack per NAL unit unless set
  param.h265.one_stream_buffer = 2;
  EXPECT_EQ(mpe_venc_set_mod_param(&param), MPE_ERR_BAD_ATTRIBUTE);
  // The switch goes back to a valid 1 here, so that the reserved word alone causes the next
  // refusal.
  param.h265.one_stream_buffer = 1;
  param.h265.reserved[3] = 1;
  EXPECT_EQ(mpe_venc_set_mod_param(&param), MPE_ERR_BAD_ATTRIBUTE);

  Open(0);  // before the setting
  param.h265.reserved[3] = 0;
  ASSERT_EQ(mpe_venc_set_mod_param(&param), MPE_OK);
  Open(1);
  // Both channels get the same picture, so the different pack counts below can only come from the
  // setting each was created under.
  ASSERT_EQ(Send(0, 1), MPE_OK);
  ASSERT_EQ(Send(1, 1), MPE_OK);
  mpe_venc_chn_status status{};
  ASSERT_EQ(mpe_venc_query_status(0, &status), MPE_OK);
  EXPECT_EQ(status.cur_packs, 5u);  // VPS, SPS, PPS, SEI, IDR slice
  ASSERT_EQ(mpe_venc_query_status(1, &status), MPE_OK);
  // The same five NAL units, now together in one pack.
  EXPECT_EQ(status.cur_packs, 1u);
}

TEST_F(VencContractTest, FramesAreCheckedAgainstTheChannel) {
  struct Case {
    const char* what;
    std::function<void(mpe_video_frame_info&)> spoil;
    std::int32_t expected;
  };
  // A width of kSide - 2 is 126, still even, so it is refused for differing from the channel and
  // not for being odd. A UV stride of 127 is one byte less than a row of 128 needs.
  const std::vector<Case> cases = {
      {"no Y plane", [](auto& f) { f.frame.plane_address[0] = nullptr; }, MPE_ERR_NULL_POINTER},
      {"no UV plane", [](auto& f) { f.frame.plane_address[1] = nullptr; }, MPE_ERR_NULL_POINTER},
      {"BGR", [](auto& f) { f.frame.pixel_format = MPE_PIXEL_FORMAT_BGR_888; }, MPE_ERR_BAD_FORMAT},
      {"top field", [](auto& f) { f.frame.field = 1; }, MPE_ERR_NOT_SUPPORTED},
      {"colour gamut 3", [](auto& f) { f.frame.color_gamut = 3; }, MPE_ERR_INVALID_ARGUMENT},
      {"another width", [](auto& f) { f.frame.width = kSide - 2; }, MPE_ERR_BAD_SIZE},
      {"UV stride below the width", [](auto& f) { f.frame.width_stride[1] = kSide - 1; }, MPE_ERR_BAD_STRIDE},
  };
  Open(0);
  for (const Case& bad : cases) {
    // A new record for each case, so that one case's damage does not reach the next.
    mpe_video_frame_info info = Frame(0);
    bad.spoil(info);
    EXPECT_EQ(mpe_venc_send_frame(0, &info, -1), bad.expected) << bad.what;
  }
  const mpe_video_frame_info info = Frame(0);
  EXPECT_EQ(mpe_venc_send_frame(0, nullptr, -1), MPE_ERR_NULL_POINTER);
  // -1 is the lowest wait that is accepted; anything that gets past the null check with -2 is an
  // invalid argument.
  EXPECT_EQ(mpe_venc_send_frame(0, &info, -2), MPE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(mpe_venc_send_frame(7, &info, -1), MPE_ERR_UNKNOWN_CHANNEL);
  mpe_venc_chn_status status{};
  ASSERT_EQ(mpe_venc_query_status(0, &status), MPE_OK);
  EXPECT_EQ(status.left_stream_frames, 0u);  // nothing was encoded

  // Receiving: only between start and stop, and only as many pictures as the start allows.
  ASSERT_EQ(mpe_venc_stop_chn(0), MPE_OK);
  EXPECT_EQ(mpe_venc_stop_chn(0), MPE_ERR_NOT_STARTED);
  EXPECT_EQ(mpe_venc_send_frame(0, &info, -1), MPE_ERR_NOT_STARTED);
  mpe_venc_recv_pic_param receive{0};
  EXPECT_EQ(mpe_venc_start_chn(0, &receive), MPE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(mpe_venc_start_chn(0, nullptr), MPE_ERR_NULL_POINTER);
  // Two pictures are allowed: one is left after the first send, none after the second, and the
  // third is refused although its frame is good.
  receive.recv_pic_num = 2;
  ASSERT_EQ(mpe_venc_start_chn(0, &receive), MPE_OK);
  EXPECT_EQ(Send(0, 1), MPE_OK);
  ASSERT_EQ(mpe_venc_query_status(0, &status), MPE_OK);
  EXPECT_EQ(status.left_recv_pics, 1u);
  EXPECT_EQ(Send(0, 2), MPE_OK);
  EXPECT_EQ(Send(0, 3), MPE_ERR_RECEIVE_LIMIT);
}

TEST_F(VencContractTest, StreamsAreHandedOutOnceAndOnlyObtainedOnesAreTakenBack) {
  SetOneStreamBuffer(true);
  Open(0);
  const std::int32_t fd = mpe_venc_get_fd(0);
  ASSERT_GE(fd, 0);
  // A descriptor is zero or above, so this call returns its error codes negated to keep the two
  // apart.
  EXPECT_EQ(mpe_venc_get_fd(9), -MPE_ERR_UNKNOWN_CHANNEL);
  std::int32_t handle = -1;
  ASSERT_EQ(mpe_sys_create_epoll(10, &handle), MPE_OK);
  // The event carries the descriptor as its data, which is how the wait below tells which channel
  // is ready.
  const mpe_sys_epoll_event watch{MPE_EPOLL_IN, static_cast<std::uint64_t>(fd)};
  ASSERT_EQ(mpe_sys_ctl_epoll(handle, MPE_EPOLL_CTL_ADD, fd, &watch), MPE_OK);
  mpe_sys_epoll_event events[3];
  std::int32_t count = -1;
  EXPECT_EQ(mpe_sys_wait_epoll(handle, events, 3, 0, &count), MPE_ERR_TIMEOUT);  // nothing encoded yet

  ASSERT_EQ(Send(0, 2000000000), MPE_OK);
  ASSERT_EQ(mpe_sys_wait_epoll(handle, events, 3, 1000, &count), MPE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(events[0].data, static_cast<std::uint64_t>(fd));
  mpe_venc_chn_status status{};
  ASSERT_EQ(mpe_venc_query_status(0, &status), MPE_OK);
  EXPECT_EQ(status.cur_packs, 1u);
  EXPECT_EQ(status.left_stream_frames, 1u);

  mpe_venc_pack packs[2] = {};
  mpe_venc_stream stream{packs, 0, 0};
  // On input pack_count is the room in packs; on return it is the number filled. With room for 0
  // the one waiting pack does not fit.
  EXPECT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_ERR_PACK_CAPACITY);  // room for 0 packs
  stream.packs = nullptr;
  stream.pack_count = 1;
  EXPECT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_ERR_NULL_POINTER);
  EXPECT_EQ(mpe_venc_get_stream(0, nullptr, -1), MPE_ERR_NULL_POINTER);
  // The packs pointer is still null here, and that is reported ahead of the bad wait of -2. With
  // the pointer repaired, the same wait gives the argument error.
  EXPECT_EQ(mpe_venc_get_stream(0, &stream, -2), MPE_ERR_NULL_POINTER);
  stream = {packs, 2, 0};
  EXPECT_EQ(mpe_venc_get_stream(0, &stream, -2), MPE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_OK);  // the refusals left it waiting
  ASSERT_EQ(stream.pack_count, 1u);
  EXPECT_EQ(stream.seq, 0u);
  EXPECT_EQ(packs[0].pts, 2000000000u);
  EXPECT_EQ(packs[0].picture_type, MPE_VENC_PICTURE_IDR);
  EXPECT_EQ(packs[0].nal_type, 32u);  // a key frame starts with its VPS
  EXPECT_EQ(packs[0].nal_count, 5u);
  EXPECT_EQ(packs[0].offset, 0u);
  ASSERT_GT(packs[0].length, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(packs[0].address, packs[0].address + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));  // Annex B
  EXPECT_EQ(mpe_sys_wait_epoll(handle, events, 3, 0, &count), MPE_ERR_TIMEOUT);  // taken: not readable now
  // With nothing waiting, no wait and a short wait end in the same code.
  EXPECT_EQ(mpe_venc_get_stream(0, &stream, 0), MPE_ERR_NO_STREAM);
  EXPECT_EQ(mpe_venc_get_stream(0, &stream, 20), MPE_ERR_NO_STREAM);

  // Records that get_stream did not fill are refused; the right one is taken back once.
  mpe_venc_pack other_packs[1] = {};
  const mpe_venc_stream never{other_packs, 1, 0};
  EXPECT_EQ(mpe_venc_release_stream(0, &never), MPE_ERR_STREAM_NOT_OBTAINED);
  // The packs are the right ones, but the stream handed out has sequence number 0, so both must
  // match for a release.
  mpe_venc_stream wrong_seq{packs, 1, 5};
  EXPECT_EQ(mpe_venc_release_stream(0, &wrong_seq), MPE_ERR_STREAM_NOT_OBTAINED);
  const mpe_venc_stream empty{nullptr, 0, 0};
  EXPECT_EQ(mpe_venc_release_stream(0, &empty), MPE_ERR_STREAM_NOT_OBTAINED);
  EXPECT_EQ(mpe_venc_release_stream(0, nullptr), MPE_ERR_NULL_POINTER);
  EXPECT_EQ(mpe_venc_destroy_chn(0), MPE_ERR_BUSY);  // a stream is still out
  EXPECT_EQ(mpe_venc_release_stream(0, &stream), MPE_OK);
  EXPECT_EQ(mpe_venc_release_stream(0, &stream), MPE_ERR_STREAM_NOT_OBTAINED);

  // The next frame is a P frame of one NAL unit.
  ASSERT_EQ(Send(0, 2033333333), MPE_OK);
  // The last get left pack_count at 1, the number it filled, so the capacity has to be set again
  // before the record is reused.
  stream = {packs, 2, 0};
  ASSERT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_OK);
  EXPECT_EQ(stream.seq, 1u);
  EXPECT_EQ(packs[0].picture_type, MPE_VENC_PICTURE_P);
  EXPECT_EQ(packs[0].pts, 2033333333u);
  EXPECT_EQ(packs[0].nal_type, 1u);
  EXPECT_EQ(mpe_venc_release_stream(0, &stream), MPE_OK);
  // The channel is still started. Destroying it needs no stop first, only that no stream is still
  // out.
  EXPECT_EQ(mpe_venc_destroy_chn(0), MPE_OK);
  EXPECT_EQ(mpe_venc_destroy_chn(0), MPE_ERR_UNKNOWN_CHANNEL);
  EXPECT_EQ(mpe_venc_release_stream(0, &stream), MPE_ERR_UNKNOWN_CHANNEL);
  EXPECT_EQ(mpe_sys_close_epoll(handle), MPE_OK);
}

TEST_F(VencContractTest, WithoutOneStreamBufferEachNalUnitIsAPack) {
  SetOneStreamBuffer(false);
  // With a GOP of 2, frames 0 and 2 are key frames and frame 1 is a P frame.
  Open(0, Attributes(2));
  mpe_venc_pack packs[kMpeVencMaxPacks] = {};
  std::vector<std::vector<std::uint32_t>> types;
  std::vector<std::uint32_t> pictures;
  for (std::uint64_t frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(Send(0, frame), MPE_OK);
    // Four packs are one too few for the five NAL units of a key frame. The refusal must not
    // consume the stream, as the full-sized get right after it still has to succeed.
    mpe_venc_stream small{packs, 4, 0};
    if (frame == 0) {
      EXPECT_EQ(mpe_venc_get_stream(0, &small, -1), MPE_ERR_PACK_CAPACITY);
    }
    mpe_venc_stream stream{packs, kMpeVencMaxPacks, 0};
    ASSERT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_OK);
    std::vector<std::uint32_t> frame_types;
    for (std::uint32_t i = 0; i < stream.pack_count; ++i) {
      frame_types.push_back(packs[i].nal_type);
      EXPECT_EQ(packs[i].nal_count, 1u);
      EXPECT_EQ(packs[i].pts, frame);
      if (i > 0) {
        // The packs of a frame lie end to end in memory, so a reader may take them as one run of
        // bytes.
        EXPECT_EQ(packs[i].address, packs[i - 1].address + packs[i - 1].length);
      }
    }
    types.push_back(frame_types);
    pictures.push_back(packs[0].picture_type);
    ASSERT_EQ(mpe_venc_release_stream(0, &stream), MPE_OK);
  }
  // GOP 2: VPS, SPS, PPS (and the encoder's SEI) before every IDR slice.
  EXPECT_EQ(types, (std::vector<std::vector<std::uint32_t>>{{32, 33, 34, 39, 20}, {1}, {32, 33, 34, 39, 20}}));
  EXPECT_EQ(pictures, (std::vector<std::uint32_t>{MPE_VENC_PICTURE_IDR, MPE_VENC_PICTURE_P, MPE_VENC_PICTURE_IDR}));
}

TEST_F(VencContractTest, AFullStreamBufferRefusesTheFrameAndCountsIt) {
  mpe_venc_chn_attr attr = Attributes();
  // 2 kbit/s is the next rate above the refused 1 and makes the smallest buffer 2 * 125 + 65536 =
  // 65786 bytes.
  attr.max_bit_rate = 2;
  attr.buffer_size = 2 * 125 + 64 * 1024;  // the smallest buffer: room for one frame at a time
  Open(0, attr);
  SetOneStreamBuffer(true);
  ASSERT_EQ(Send(0, 1), MPE_OK);
  EXPECT_EQ(Send(0, 2), MPE_ERR_STREAM_BUFFER_FULL);  // the first stream still waits
  mpe_venc_pack packs[kMpeVencMaxPacks] = {};
  mpe_venc_stream stream{packs, kMpeVencMaxPacks, 0};
  ASSERT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_OK);
  EXPECT_EQ(Send(0, 3), MPE_ERR_STREAM_BUFFER_FULL);  // handed out but not released: still in the buffer
  mpe_venc_chn_status status{};
  ASSERT_EQ(mpe_venc_query_status(0, &status), MPE_OK);
  // The frames with time stamps 2 and 3 were refused; both count as dropped.
  EXPECT_EQ(status.dropped_frames, 2u);
  ASSERT_EQ(mpe_venc_release_stream(0, &stream), MPE_OK);
  // Only the release gives the room back, so the same send that failed twice now succeeds.
  EXPECT_EQ(Send(0, 4), MPE_OK);
}

TEST_F(VencContractTest, AWaitingGetStreamWakesWhenAFrameIsEncoded) {
  Open(0);
  mpe_venc_pack packs[kMpeVencMaxPacks] = {};
  mpe_venc_stream stream{packs, kMpeVencMaxPacks, 0};
  std::atomic<std::int32_t> result{-1};
  // The thread writes to stream and packs by reference, so they may be read only after the join.
  // The frame may be encoded before or after the waiter begins to wait; either order has to end in
  // MPE_OK.
  std::thread waiter([&] { result = mpe_venc_get_stream(0, &stream, -1); });
  ASSERT_EQ(Send(0, 77), MPE_OK);
  waiter.join();
  ASSERT_EQ(result.load(), MPE_OK);
  EXPECT_EQ(packs[0].pts, 77u);
  EXPECT_EQ(mpe_venc_release_stream(0, &stream), MPE_OK);
}

TEST_F(VencContractTest, ChannelsEncodeInParallel) {
  SetOneStreamBuffer(true);
  constexpr std::uint32_t kChannels = 4;
  constexpr std::uint64_t kFrames = 8;
  for (std::uint32_t c = 0; c < kChannels; ++c) Open(c, Attributes(4));
  std::vector<std::thread> workers;
  // One slot for each channel, sized before the threads start, so no two threads write to the same
  // element.
  std::vector<std::vector<std::uint32_t>> pictures(kChannels);
  std::vector<int> failures(kChannels, 0);
  for (std::uint32_t c = 0; c < kChannels; ++c) {
    workers.emplace_back([&, c] {
      // Each thread owns its picture. The fixture's Frame would replace the shared picture_ while
      // other threads are still sending it.
      const auto picture = media_fixture::SmoothNv12(kSide, kSide, static_cast<int>(c));
      mpe_video_frame_info info = media_fixture::Nv12Frame(picture.data(), kSide, kSide, 0);
      for (std::uint64_t frame = 0; frame < kFrames; ++frame) {
        info.frame.pts = frame;
        mpe_venc_pack packs[kMpeVencMaxPacks] = {};
        mpe_venc_stream stream{packs, kMpeVencMaxPacks, 0};
        // The get runs only if the send succeeded; otherwise a wait of -1 would have no frame to
        // end it. Time stamp and sequence number both have to equal the frame's index, which shows
        // that channels do not mix their streams.
        if (mpe_venc_send_frame(c, &info, -1) != MPE_OK || mpe_venc_get_stream(c, &stream, -1) != MPE_OK ||
            packs[0].pts != frame || stream.seq != frame) {
          ++failures[c];
          continue;
        }
        pictures[c].push_back(packs[0].picture_type);
        if (mpe_venc_release_stream(c, &stream) != MPE_OK) ++failures[c];
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures, std::vector<int>(kChannels, 0));
  // Eight frames with a GOP of 4 put the key frames at 0 and 4, the two places that hold a 1.
  const std::vector<std::uint32_t> gop4 = {1, 3, 3, 3, 1, 3, 3, 3};
  for (std::uint32_t c = 0; c < kChannels; ++c) EXPECT_EQ(pictures[c], gop4) << "channel " << c;
}

TEST_F(VencContractTest, ForcedFailuresAndThePackOffsetHook) {
  Open(0);
  ASSERT_TRUE(plat::media_test::FailNext("mpe_venc_get_fd"));
  EXPECT_EQ(mpe_venc_get_fd(0), -MPE_ERR_FORCED);
  EXPECT_GE(mpe_venc_get_fd(0), 0);
  // With these arguments the first send goes through and the two after it fail.
  ASSERT_TRUE(plat::media_test::FailNext("mpe_venc_send_frame", 2, 0, 1));
  EXPECT_EQ(Send(0, 1), MPE_OK);
  EXPECT_EQ(Send(0, 2), MPE_ERR_FORCED);
  EXPECT_EQ(Send(0, 3), MPE_ERR_FORCED);
  mpe_venc_chn_status status{};
  ASSERT_EQ(mpe_venc_query_status(0, &status), MPE_OK);
  EXPECT_EQ(status.left_stream_frames, 1u);  // forced failures encoded nothing

  // The offset is set while the stream is waiting and shows up in the pack that the next get
  // fills.
  plat::media_test::SetPackOffset(0, 10);
  mpe_venc_pack packs[kMpeVencMaxPacks] = {};
  mpe_venc_stream stream{packs, kMpeVencMaxPacks, 0};
  ASSERT_EQ(mpe_venc_get_stream(0, &stream, -1), MPE_OK);
  EXPECT_EQ(packs[0].offset, 10u);
  EXPECT_EQ(mpe_venc_release_stream(0, &stream), MPE_OK);
  const auto sent = plat::media_test::Calls("mpe_venc_send_frame");
  // Calls that were forced to fail are recorded too, so all three sends are in the list.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(plat::media_test::Argument(sent[0], "pts"), "1");
  EXPECT_EQ(plat::media_test::Argument(sent[0], "mod_id"), "8");
  EXPECT_EQ(sent[2].result, MPE_ERR_FORCED);
}

}  // namespace
