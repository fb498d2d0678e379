// The camera's H.265 encoder channel: creation, one frame's encoding and the hand-back of its stream.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_parking/cam_preprocess.h"

namespace camera_parking {
namespace {

// Gives a stream back to the encoder only when mpe_venc_get_stream handed it out, counting a hand-back that fails
// (the camera's worker says it), then frees the record.
struct StreamDeleter {
  // Which encoder channel the stream came from; mpe_venc_release_stream needs it, as the record
  // itself is all the deleter is handed.
  std::uint32_t channel = 0;
  // Shared, so that a stream still held elsewhere can count its failed hand-back even after the
  // CamPreprocess that fetched it is gone.
  std::shared_ptr<StreamReturnTally> returns;
  // Stays false until fetchStreams sets it after a successful fetch, so that a record the encoder
  // never filled is freed without a release call.
  bool obtained = false;
  void operator()(mpe_venc_stream* stream) const {
    if (obtained) {
      const std::int32_t released = mpe_venc_release_stream(channel, stream);
      if (released != MPE_OK) {
        // The result is stored before the count is raised with release order; failedStreamReturns
        // loads the count first with acquire order, so a reader that sees the new count also sees
        // this result or a later one.
        returns->last_result.store(released, std::memory_order_relaxed);
        returns->failed.fetch_add(1, std::memory_order_release);
      }
    }
    delete[] stream->packs;
    delete stream;
  }
};

// A stream record with room for `packs` packs.
EncoderStream MakeStream(std::uint32_t channel, std::uint32_t packs, std::shared_ptr<StreamReturnTally> returns) {
  auto* stream = new mpe_venc_stream{};
  stream->packs = new mpe_venc_pack[packs]{};
  // Tells mpe_venc_get_stream how many packs the array has room for.
  stream->pack_count = packs;
  return EncoderStream(stream, StreamDeleter{channel, std::move(returns), false});
}

constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;

// A media call's result for a log line: the number and its name, e.g. "3363 (MPE_ERR_TIMEOUT)".
std::string CallResult(std::int32_t result) { return std::to_string(result) + " (" + mpe_error_name(result) + ")"; }

// The encoder's presentation time stamp of a frame: its time stamp in nanoseconds.
std::uint64_t PresentationTime(const FrameStamp& frame) {
  // The constant is 64 bits wide, so the product is too: 12 s and 500 ns give 12000000500, which
  // would not fit in 32 bits.
  return frame.seconds * kNanosecondsPerSecond + frame.nanoseconds;
}

}  // namespace

// Sets up the channel numbered like the camera, then an event wait on its descriptor. A failing
// step is logged and the next one is still tried. The value returned is the result of the event
// wait's setup; encoder_created_ records separately whether there is a channel to destroy.
int CamPreprocess::createEncoderChannel(std::uint32_t width, std::uint32_t height, std::uint32_t buffer_mib) {
  const std::uint32_t channel = camera_index_;
  mpe_venc_mod_param module{};
  module.mod_type = MPE_VENC_MOD_H265;
  // The current parameters are read first, so that setting them back changes one_stream_buffer and
  // leaves the others as they were.
  std::int32_t result = mpe_venc_get_mod_param(&module);
  if (result != MPE_OK) logger_.LogError() << "encoder get module parameter failed with result 0x" << result;
  module.h265.one_stream_buffer = 1;
  result = mpe_venc_set_mod_param(&module);
  if (result != MPE_OK) logger_.LogError() << "encoder set module parameter failed with result 0x" << result;

  mpe_venc_chn_attr attributes{};
  attributes.payload_type = MPE_VENC_PAYLOAD_H265;
  attributes.max_pic_width = width;
  attributes.max_pic_height = height;
  // MiB to bytes: 4 becomes 4194304. The shift is done in 32 bits, so the argument must stay below
  // 4096.
  attributes.buffer_size = buffer_mib << 20;
  attributes.profile = MPE_VENC_PROFILE_H265_MAIN;
  attributes.by_frame = 1;
  attributes.pic_width = width;
  attributes.pic_height = height;
  attributes.rc_mode = MPE_VENC_RC_MODE_H265_VBR;
  attributes.gop = keys_.encoderGopNumber;
  attributes.stat_time = 1;
  attributes.src_frame_rate = kFrameRate;
  attributes.dst_frame_rate = kFrameRate;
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
  // A negative descriptor carries the negated error number: -3363 is logged as 3363 with its name.
  if (encoder_fd_ < 0) logger_.LogError() << "mpe_venc_get_fd failed with result " << CallResult(-encoder_fd_);
  result = mpe_sys_create_epoll(kEpollSize, &event_wait_handle_);
  // Two flags, because they can differ: event_wait_created_ says that the wait exists and has to
  // be closed, event_watch_ further down that the encoder's descriptor is registered with it and
  // waiting on it makes sense.
  event_wait_created_ = result == MPE_OK;
  if (!event_wait_created_) {
    logger_.LogError() << "mpe_sys_create_epoll failed with result " << CallResult(result);
    event_wait_handle_ = -1;
  } else {
    event_record_ = mpe_sys_epoll_event{MPE_EPOLL_IN, static_cast<std::uint64_t>(encoder_fd_)};
    result = mpe_sys_ctl_epoll(event_wait_handle_, MPE_EPOLL_CTL_ADD, encoder_fd_, &event_record_);
    if (result != MPE_OK) logger_.LogError() << "mpe_sys_ctl_epoll failed with result " << CallResult(result);
  }
  // Here `result` comes from the creation when that failed, otherwise from the registration.
  event_watch_ = result == MPE_OK;
  if (!event_watch_) {
    logger_.LogWarn() << "encoder channel " << channel
                      << " has no event watch: its streams are fetched by polling the encoder's status";
  }
  return result;
}

// Sends the current input picture to the encoder and collects what streams are out. The list is
// emptied first and may hold streams of earlier frames even when the return value is an error, so
// the caller has to handle both. Returns 0 when this frame's own stream came and passed
// checkPacks, kEncodeStreamPending when it has not come yet.
int CamPreprocess::h265Encoder(const FrameStamp& frame, std::shared_ptr<const void> input,
                               std::vector<FetchedStream>* streams) {
  streams->clear();
  if (run_mode_ == ACC_HOST) {
    logger_.LogError() << "ACC_HOST mode is not supported";
    return kEncodeHostModeNotSupported;
  }
  const std::uint32_t channel = camera_index_;
  // Room for this frame may have come meanwhile.
  if (in_flight_.full()) static_cast<void>(fetchStreams(false, StreamWait::kReady, streams));
  // Each frame sent has to be noted in in_flight_, or its stream could not be matched to it later;
  // with no room left, the frame is refused before the encoder sees it.
  if (in_flight_.full()) {
    logger_.LogError() << "encoder channel " << channel << " has " << in_flight_.size()
                       << " frames without a stream; frame " << frame.sequence << " not sent";
    return kEncodeTooManyInFlight;
  }
  mpe_video_frame_info picture{};
  picture.frame.width = keys_.inputImageWidth;
  picture.frame.height = keys_.inputImageHeight;
  picture.frame.field = MPE_VIDEO_FIELD_FRAME;
  picture.frame.pixel_format = MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  picture.frame.color_gamut = 1;
  picture.frame.width_stride[0] = picture.frame.width_stride[1] = picture.frame.width_stride[2] = keys_.inputImageWidth;
  picture.frame.plane_address[0] = currentInput();
  auto* const luma = static_cast<std::uint8_t*>(currentInput());
  // The interleaved chroma plane follows the luma plane without a gap: for 1920 x 1080 it starts
  // 2073600 bytes in. A null input stays null instead of becoming a small bogus address.
  picture.frame.plane_address[1] =
      luma == nullptr ? nullptr : luma + std::size_t{keys_.inputImageWidth} * keys_.inputImageHeight;
  // Advances before the send, so a frame that the encoder refuses uses up its value too.
  frame_time_ref_ += 2;
  picture.frame.time_ref = frame_time_ref_;
  picture.frame.pts = PresentationTime(frame);
  picture.mod_id = MPE_MOD_ID_VENC;
  const std::int32_t result = mpe_venc_send_frame(channel, &picture, -1);
  if (result != MPE_OK) {
    // Not sent: the streams of earlier frames that are ready go on all the same.
    static_cast<void>(fetchStreams(false, StreamWait::kReady, streams));
    return result;
  }
  // Noted only once the encoder has accepted it, so that the queue lists exactly the frames a
  // stream is still owed for. The shared pointer moves in with it and keeps the picture's memory
  // owned while the encoder may still read it.
  in_flight_.sent(frame, std::move(input));
  return fetchStreams(true, StreamWait::kFrame, streams);
}

// Takes the streams that are already out, without waiting.
void CamPreprocess::fetchReadyStreams(std::vector<FetchedStream>* streams) {
  streams->clear();
  static_cast<void>(fetchStreams(false, StreamWait::kReady, streams));
}

// Waits up to kLeftStreamWaitMs before each stream and gives up on the first that does not come in
// that time, so the whole call is bounded by the number of frames in flight.
void CamPreprocess::fetchLeftStreams(std::vector<FetchedStream>* streams) {
  streams->clear();
  static_cast<void>(fetchStreams(false, StreamWait::kLeft, streams));
}

// Only passes the time until a stream may be there. It returns nothing, since fetchStreams asks
// the encoder's status afterwards in any case; an event, a timeout and a failed wait therefore
// lead to the same next step and differ just in the log.
void CamPreprocess::waitForStream(std::int32_t wait_ms, bool log_failure) {
  if (event_watch_) {
    mpe_sys_epoll_event events[kEpollEvents] = {};
    std::int32_t event_count = 0;
    const std::int32_t waited = mpe_sys_wait_epoll(event_wait_handle_, events, kEpollEvents, wait_ms, &event_count);
    if (!log_failure || (waited == MPE_OK && event_count > 0)) return;
    if (waited == MPE_OK || waited == MPE_ERR_TIMEOUT) {
      logger_.LogWarn() << "no encoder stream event within " << wait_ms << " ms; asking the encoder for its stream";
    } else {
      logger_.LogWarn() << "mpe_sys_wait_epoll failed with result " << CallResult(waited)
                        << "; asking the encoder for its stream";
    }
    return;
  }
  // Without an event watch the status is polled. It is read before the deadline is checked, so a
  // wait of 0 ms still looks once; a failed query counts as nothing there yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    mpe_venc_chn_status status{};
    if (mpe_venc_query_status(camera_index_, &status) == MPE_OK && status.cur_packs != 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStatusPollMs));
  }
}

std::int32_t CamPreprocess::fetchStreams(bool sent, StreamWait wait, std::vector<FetchedStream>* streams) {
  const std::uint32_t channel = camera_index_;
  // Until this frame's stream turns up, a call that sent a frame reports it as pending; one that
  // sent none reports success.
  std::int32_t result = sent ? kEncodeStreamPending : MPE_OK;
  // The frame's own step waits for events at most kEventWaitMs in all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
  bool first_wait = true;
  // One stream at a time, oldest frame first: streams of earlier frames that did not come in their own step are
  // fetched before this frame's. Whatever the wait gave, the status tells whether a stream is there, and a
  // stream is fetched only then, so that the fetch never blocks.
  while (!in_flight_.empty()) {
    // A kFrame fetch without an event watch does not wait at all: it goes straight to the status,
    // and a stream that is not out is left to a later call.
    if (wait == StreamWait::kFrame && event_watch_) {
      std::int32_t wait_ms = kEventWaitMs;
      if (!first_wait) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The later waits share what is left of the first one's time. With the deadline 3 ms past,
        // -3 becomes 0 and the wait merely looks.
        wait_ms = static_cast<std::int32_t>(std::clamp<std::int64_t>(left.count(), 0, kEventWaitMs));
      }
      waitForStream(wait_ms, first_wait);
      first_wait = false;
    } else if (wait == StreamWait::kLeft) {
      waitForStream(kLeftStreamWaitMs, false);
    }
    mpe_venc_chn_status status{};
    const std::int32_t queried = mpe_venc_query_status(channel, &status);
    // Leaving the loop drops no frame: those without a stream stay in in_flight_ for the next
    // fetch.
    if (queried != MPE_OK) {
      logger_.LogError() << "mpe_venc_query_status failed with result " << CallResult(queried);
      break;
    }
    if (status.cur_packs == 0) break;  // nothing out of the encoder yet
    EncoderStream fetched = MakeStream(channel, status.cur_packs, stream_returns_);
    const std::int32_t got = mpe_venc_get_stream(channel, fetched.get(), 0);
    if (got != MPE_OK) {
      logger_.LogError() << "mpe_venc_get_stream failed with result " << CallResult(got);
      break;
    }
    // Must follow the successful fetch at once: from here on destroying the record has to give the
    // stream back to the encoder, whatever path is taken.
    std::get_deleter<StreamDeleter>(fetched)->obtained = true;
    FetchedStream out;
    out.frame = in_flight_.fetched();
    // Once the oldest frame is taken out, an empty queue means that it was also the newest, hence
    // the one this call sent. With frame 41 still pending when 42 is sent, the first stream leaves
    // 42 queued and is late; the second empties the queue and is not.
    out.late = !(sent && in_flight_.empty());
    out.fault = checkPacks(*fetched);
    out.stream = std::move(fetched);
    // A faulty late stream does not change the return value; its fault travels in its own
    // FetchedStream.
    if (!out.late) result = out.fault;
    streams->push_back(std::move(out));
  }
  return result;
}

FailedStreamReturns CamPreprocess::failedStreamReturns() const noexcept {
  FailedStreamReturns failed;
  failed.count = stream_returns_->failed.load(std::memory_order_acquire);
  failed.last_result = stream_returns_->last_result.load(std::memory_order_relaxed);
  return failed;
}

std::int32_t CamPreprocess::checkPacks(const mpe_venc_stream& stream) {
  if (stream.pack_count == 0) {
    logger_.LogError() << "encoder stream without a pack";
    return kEncodeNoStream;
  }
  for (std::uint32_t i = 0; i < stream.pack_count; ++i) {
    const mpe_venc_pack& pack = stream.packs[i];
    // An offset equal to the length passes, as a pack without payload: length 100 accepts offset
    // 100 and refuses 101. A null address passes only with length 0.
    if (pack.offset > pack.length || (pack.address == nullptr && pack.length != 0)) {
      logger_.LogError() << "encoder pack " << i << " has offset " << pack.offset << " beyond its length "
                         << pack.length;
      return kEncodeBadPack;
    }
  }
  return 0;
}

int CamPreprocess::runEncoderPipeline(const FrameStamp& frame, std::shared_ptr<const void> input,
                                      std::vector<FetchedStream>* streams) {
  const int result = h265Encoder(frame, std::move(input), streams);
  // A pending stream is a warning and not an error, because a later fetch can still deliver it;
  // the result goes to the caller unchanged.
  if (result == 0) {
    logger_.LogDebug() << "image encoded to H.265 successfully";
  } else if (result == kEncodeStreamPending) {
    logger_.LogWarn() << "the H.265 stream of frame " << frame.sequence
                      << " is not out of the encoder yet; it is fetched when it comes";
  } else {
    logger_.LogError() << "image H.265 encoding error with result: 0x" << result;
  }
  return result;
}

void CamPreprocess::releaseEncoder(const char* file, const char* function, int line) {
  // The wait is closed before the channel is destroyed, since it watches that channel's
  // descriptor. Both flags are cleared even when a call fails, so a second release does nothing.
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
