// The camera's H.265 encoder channel: creation, one frame's encoding and the hand-back of its stream.
#include <cstdio>
#include <memory>

#include "camera_parking/cam_preprocess.h"

namespace camera_parking {
namespace {

// Gives a stream back to the encoder only when mpe_venc_get_stream handed it out, then frees the record.
struct StreamDeleter {
  std::uint32_t channel = 0;
  bool obtained = false;
  void operator()(mpe_venc_stream* stream) const {
    if (obtained && mpe_venc_release_stream(channel, stream) != MPE_OK) {
      std::fputs("mpe_venc_release_stream failed\n", stdout);
      std::fflush(stdout);
    }
    delete[] stream->packs;
    delete stream;
  }
};

// A stream record with room for `packs` packs.
EncoderStream MakeStream(std::uint32_t channel, std::uint32_t packs) {
  auto* stream = new mpe_venc_stream{};
  stream->packs = new mpe_venc_pack[packs]{};
  stream->pack_count = packs;
  return EncoderStream(stream, StreamDeleter{channel, false});
}

}  // namespace

int CamPreprocess::createEncoderChannel(std::uint32_t width, std::uint32_t height, std::uint32_t buffer_mib) {
  const std::uint32_t channel = camera_index_;
  mpe_venc_mod_param module{};
  module.mod_type = MPE_VENC_MOD_H265;
  std::int32_t result = mpe_venc_get_mod_param(&module);
  if (result != MPE_OK) logger_.LogError() << "encoder get module parameter failed with result 0x" << result;
  module.h265.one_stream_buffer = 1;
  result = mpe_venc_set_mod_param(&module);
  if (result != MPE_OK) logger_.LogError() << "encoder set module parameter failed with result 0x" << result;

  mpe_venc_chn_attr attributes{};
  attributes.payload_type = MPE_VENC_PAYLOAD_H265;
  attributes.max_pic_width = width;
  attributes.max_pic_height = height;
  attributes.buffer_size = buffer_mib << 20;
  attributes.profile = MPE_VENC_PROFILE_H265_MAIN;
  attributes.by_frame = 1;
  attributes.pic_width = width;
  attributes.pic_height = height;
  attributes.rc_mode = MPE_VENC_RC_MODE_H265_VBR;
  attributes.gop = keys_.encoderGopNumber;
  attributes.stat_time = 1;
  attributes.src_frame_rate = 30;
  attributes.dst_frame_rate = 30;
  attributes.max_bit_rate = 4000;
  attributes.gop_mode = MPE_VENC_GOP_MODE_NORMAL_P;
  attributes.ip_qp_delta = 3;
  result = mpe_venc_create_chn(channel, &attributes);
  logger_.LogInfo() << "encoder create channel returned 0x" << result;
  encoder_created_ = result == MPE_OK;

  const mpe_venc_recv_pic_param receive{-1};
  result = mpe_venc_start_chn(channel, &receive);
  if (result != MPE_OK) logger_.LogError() << "encoder start channel failed with result 0x" << result;

  event_wait_handle_ = 0;
  encoder_fd_ = mpe_venc_get_fd(channel);
  result = mpe_sys_create_epoll(kEpollSize, &event_wait_handle_);
  if (result != MPE_OK) {
    logger_.LogError() << "encoder event wait creation failed with result 0x" << result;
    event_wait_handle_ = -1;
  }
  event_wait_created_ = result == MPE_OK;
  event_record_ = mpe_sys_epoll_event{MPE_EPOLL_IN, static_cast<std::uint64_t>(encoder_fd_)};
  result = mpe_sys_ctl_epoll(event_wait_handle_, MPE_EPOLL_CTL_ADD, encoder_fd_, &event_record_);
  if (result != MPE_OK) logger_.LogError() << "encoder event watch failed with result 0x" << result;
  return result;
}

int CamPreprocess::h265Encoder(EncoderStream* stream, std::uint64_t pts) {
  if (run_mode_ == ACC_HOST) {
    logger_.LogError() << "ACC_HOST mode is not supported";
    return kEncodeHostModeNotSupported;
  }
  const std::uint32_t channel = camera_index_;
  mpe_video_frame_info frame{};
  frame.frame.width = keys_.inputImageWidth;
  frame.frame.height = keys_.inputImageHeight;
  frame.frame.field = MPE_VIDEO_FIELD_FRAME;
  frame.frame.pixel_format = MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  frame.frame.color_gamut = 1;
  frame.frame.width_stride[0] = frame.frame.width_stride[1] = frame.frame.width_stride[2] = keys_.inputImageWidth;
  frame.frame.plane_address[0] = currentInput();
  auto* const luma = static_cast<std::uint8_t*>(currentInput());
  frame.frame.plane_address[1] =
      luma == nullptr ? nullptr : luma + std::size_t{keys_.inputImageWidth} * keys_.inputImageHeight;
  frame_time_ref_ += 2;
  frame.frame.time_ref = frame_time_ref_;
  frame.frame.pts = pts;
  frame.mod_id = MPE_MOD_ID_VENC;
  std::int32_t result = mpe_venc_send_frame(channel, &frame, -1);
  if (result != MPE_OK) return result;

  // A stream is fetched only once its event came, so that a fetch never blocks.
  mpe_sys_epoll_event events[kEpollEvents] = {};
  std::int32_t event_count = 0;
  result = mpe_sys_wait_epoll(event_wait_handle_, events, kEpollEvents, kEventWaitMs, &event_count);
  if (result != MPE_OK || event_count <= 0) {
    logger_.LogError() << "no encoder stream event within " << kEventWaitMs << " ms, result 0x" << result;
    return result != MPE_OK ? result : kEncodeNoStream;
  }
  // Streams of earlier frames (whose event did not come in time) wait before this frame's: they are dropped.
  // Only this worker sends to the channel, so each pass takes one of a fixed number of waiting streams.
  for (;;) {
    mpe_venc_chn_status status{};
    result = mpe_venc_query_status(channel, &status);
    if (result != MPE_OK) return result;
    if (status.cur_packs == 0) {
      logger_.LogError() << "encoder holds no stream for the frame of time stamp " << pts;
      return kEncodeNoStream;
    }
    EncoderStream fetched = MakeStream(channel, status.cur_packs);
    result = mpe_venc_get_stream(channel, fetched.get(), -1);
    if (result != MPE_OK) return result;
    std::get_deleter<StreamDeleter>(fetched)->obtained = true;
    if (fetched->pack_count == 0) {
      logger_.LogError() << "encoder stream without a pack";
      return kEncodeNoStream;
    }
    if (fetched->packs[0].pts != pts) {
      logger_.LogWarn() << "dropped an encoder stream of an earlier frame (time stamp " << fetched->packs[0].pts
                        << ", this frame " << pts << ")";
      continue;  // released as `fetched` goes
    }
    for (std::uint32_t i = 0; i < fetched->pack_count; ++i) {
      const mpe_venc_pack& pack = fetched->packs[i];
      if (pack.offset > pack.length || (pack.address == nullptr && pack.length != 0)) {
        logger_.LogError() << "encoder pack " << i << " has offset " << pack.offset << " beyond its length "
                           << pack.length;
        return kEncodeBadPack;
      }
    }
    *stream = std::move(fetched);
    return 0;
  }
}

int CamPreprocess::runEncoderPipeline(EncoderStream* stream, std::uint64_t pts) {
  const int result = h265Encoder(stream, pts);
  if (result != 0) {
    logger_.LogError() << "image H.265 encoding error with result: 0x" << result;
  } else {
    logger_.LogDebug() << "image encoded to H.265 successfully";
  }
  return result;
}

void CamPreprocess::releaseEncoder(const char* file, const char* function, int line) {
  if (event_wait_created_) {
    if (mpe_sys_close_epoll(event_wait_handle_) != MPE_OK) {
      logger_.LogError(file, function, line) << "failed to close the encoder event wait " << event_wait_handle_;
    }
    event_wait_created_ = false;
  }
  if (!encoder_created_) return;
  const std::uint32_t channel = camera_index_;
  const std::int32_t result = mpe_venc_destroy_chn(channel);
  if (result == MPE_OK) {
    logger_.LogInfo(file, function, line) << "destroy encoder channel " << channel;
  } else {
    logger_.LogError(file, function, line)
        << "failed to destroy encoder channel " << channel << " with value: " << result;
  }
  encoder_created_ = false;
}

}  // namespace camera_parking
