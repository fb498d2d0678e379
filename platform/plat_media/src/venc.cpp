// Encoder channels: attributes, the stream buffer, the readiness descriptor and stream hand-out.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "call_hooks.h"
#include "channel_registry.h"
#include "media_internal.h"
#include "mpe/mpe_venc.h"
#include "x265_encoder.h"

namespace plat_media {
namespace {

constexpr std::uint32_t kMinSide = 64;
// Added to VbvBytes both in the smallest accepted buffer and in the free space send_frame demands;
// the two must agree, or a buffer that passed creation could refuse frames even when empty.
constexpr std::uint32_t kStreamBufferHeadroom = 64 * 1024;

// One encoded frame. Packs hold indexes into frame.nals, not pointers, so they stay valid when the
// stream is moved between containers.
struct Stream {
  std::uint32_t seq = 0;
  EncodedFrame frame;
  // Packs as [first, last) ranges of frame.nals.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> packs;
};

// One encoder channel. send_frame puts a stream into `waiting`, get_stream moves it to
// `handed_out`, and release_stream erases it; its bytes count in buffered_bytes for that whole
// time.
struct VencChannel {
  // encode_mutex serialises the encoder (taken before mutex); mutex guards everything below it.
  std::mutex encode_mutex;
  std::unique_ptr<X265Encoder> encoder;  // used under encode_mutex

  std::mutex mutex;
  std::condition_variable stream_ready;  // a stream waits, or the channel is destroyed
  mpe_venc_chn_attr attr{};
  // Copied from the module parameters at creation, so changing those later leaves this channel as
  // it is.
  bool one_stream_buffer = false;
  int event_fd = -1;             // semaphore eventfd: its count is the number of waiting streams
  bool destroyed = false;
  bool started = false;
  std::int64_t receive_left = -1;  // -1: without limit
  std::deque<Stream> waiting;
  std::map<std::uint32_t, Stream> handed_out;  // by seq
  std::uint64_t buffered_bytes = 0;            // of waiting and handed-out streams
  // Taken only by streams that reach `waiting`, so a dropped frame leaves no gap in the numbers.
  std::uint32_t next_seq = 0;
  std::uint64_t dropped_frames = 0;
  bool key_frame_next = false;  // after a dropped frame, so that decoding can start again
  std::uint32_t pack_offset = 0;  // test hook
};

struct ModuleParameters {
  std::mutex mutex;  // guards h265
  mpe_venc_mod_h265 h265{};
};

ModuleParameters& Module() {
  static auto* module = new ModuleParameters;  // process lifetime: calls may come until exit
  return *module;
}

ChannelRegistry<VencChannel>& Channels() {
  static auto* channels = new ChannelRegistry<VencChannel>;  // process lifetime: calls may come until exit
  return *channels;
}

// The channel when the system is up and the channel exists, else the code in *fault.
std::shared_ptr<VencChannel> OpenChannel(std::uint32_t number, std::int32_t* fault) {
  *fault = CheckSystem();
  if (*fault != MPE_OK) return nullptr;
  auto channel = Channels().Find(number);
  if (channel == nullptr) *fault = MPE_ERR_UNKNOWN_CHANNEL;
  // The shared pointer keeps the object alive but not open: a caller must still check `destroyed`
  // once it holds the mutex.
  return channel;
}

// One second of stream at max_bit_rate counted in kbit/s, since 1000 / 8 = 125: a rate of 4000
// gives 500000 bytes.
std::uint64_t VbvBytes(const mpe_venc_chn_attr& attr) { return std::uint64_t{attr.max_bit_rate} * 125; }

// Checks run from unsupported modes to sizes to value ranges, so attributes with several faults
// report the first kind found.
std::int32_t CheckAttributes(const mpe_venc_chn_attr& a) {
  if (a.payload_type != MPE_VENC_PAYLOAD_H265 || a.profile != MPE_VENC_PROFILE_H265_MAIN || a.by_frame != 1 ||
      a.rc_mode != MPE_VENC_RC_MODE_H265_VBR || a.gop_mode != MPE_VENC_GOP_MODE_NORMAL_P ||
      a.src_frame_rate != a.dst_frame_rate) {
    return MPE_ERR_NOT_SUPPORTED;
  }
  // Sides must be even because 4:2:0 chroma has half the luma's width and height: 64 and 66 pass,
  // 65 doesn't.
  const auto side_ok = [](std::uint32_t side) { return side >= kMinSide && side <= kMpeMaxSide && side % 2 == 0; };
  if (!side_ok(a.pic_width) || !side_ok(a.pic_height) || a.max_pic_width < a.pic_width ||
      a.max_pic_height < a.pic_height || a.max_pic_width > kMpeMaxSide || a.max_pic_height > kMpeMaxSide) {
    return MPE_ERR_BAD_SIZE;
  }
  // The buffer must hold one VBV's worth plus the headroom: a max_bit_rate of 4000 needs at least
  // 500000 + 65536 = 565536 bytes.
  if (a.gop < 1 || a.gop > 65535 || a.stat_time < 1 || a.stat_time > 60 || a.dst_frame_rate < 1 ||
      a.dst_frame_rate > 240 || a.max_bit_rate < 2 || a.max_bit_rate > 200000 || a.ip_qp_delta < -12 ||
      a.ip_qp_delta > 12 || a.buffer_size < VbvBytes(a) + kStreamBufferHeadroom) {
    return MPE_ERR_BAD_ATTRIBUTE;
  }
  return MPE_OK;
}

// Called before the attributes are checked, so the record also shows the values of a refused
// creation.
void AddAttributes(Args& args, const mpe_venc_chn_attr& a) {
  args.Add("payload_type", a.payload_type)
      .Add("max_pic_width", a.max_pic_width)
      .Add("max_pic_height", a.max_pic_height)
      .Add("buffer_size", a.buffer_size)
      .Add("profile", a.profile)
      .Add("by_frame", a.by_frame)
      .Add("pic_width", a.pic_width)
      .Add("pic_height", a.pic_height)
      .Add("rc_mode", a.rc_mode)
      .Add("gop", a.gop)
      .Add("stat_time", a.stat_time)
      .Add("src_frame_rate", a.src_frame_rate)
      .Add("dst_frame_rate", a.dst_frame_rate)
      .Add("max_bit_rate", a.max_bit_rate)
      .Add("gop_mode", a.gop_mode)
      .Add("ip_qp_delta", a.ip_qp_delta);
}

void AddFrame(Args& args, const mpe_video_frame_info& info) {
  const mpe_video_frame& f = info.frame;
  args.Add("width", f.width)
      .Add("height", f.height)
      .Add("field", f.field)
      .Add("pixel_format", f.pixel_format)
      .Add("color_gamut", f.color_gamut)
      .Add("stride0", f.width_stride[0])
      .Add("stride1", f.width_stride[1])
      .Add("stride2", f.width_stride[2])
      .Add("plane0", f.plane_address[0])
      .Add("plane1", f.plane_address[1])
      .Add("plane2", f.plane_address[2])
      .Add("time_ref", f.time_ref)
      .Add("pts", f.pts)
      .Add("pool_id", info.pool_id)
      .Add("mod_id", info.mod_id);
}

std::int32_t CheckFrame(const mpe_video_frame& f, const mpe_venc_chn_attr& attr) {
  // The semi-planar format has two planes, luma and interleaved chroma, so the third address and
  // stride are recorded but not checked.
  if (f.plane_address[0] == nullptr || f.plane_address[1] == nullptr) return MPE_ERR_NULL_POINTER;
  if (f.pixel_format != MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420) return MPE_ERR_BAD_FORMAT;
  if (f.field != MPE_VIDEO_FIELD_FRAME) return MPE_ERR_NOT_SUPPORTED;
  if (f.color_gamut > 2) return MPE_ERR_INVALID_ARGUMENT;
  if (f.width != attr.pic_width || f.height != attr.pic_height) return MPE_ERR_BAD_SIZE;
  // The chroma stride is held to the full width too: a 1280-pixel row has 640 chroma pairs of two
  // bytes, again 1280 bytes.
  if (f.width_stride[0] < f.width || f.width_stride[1] < f.width) return MPE_ERR_BAD_STRIDE;
  return MPE_OK;
}

// Expects the channel's lock held.
void SignalStreamLocked(VencChannel& channel) {
  // Adds one to the eventfd's count, which keeps the descriptor readable for as long as a stream
  // waits.
  const std::uint64_t one = 1;
  const ssize_t written = ::write(channel.event_fd, &one, sizeof(one));
  (void)written;  // a semaphore eventfd only refuses at 2^64 - 2 waiting streams
  channel.stream_ready.notify_all();
}

// Expects the channel's lock held.
void ConsumeSignalLocked(VencChannel& channel) {
  std::uint64_t one = 0;
  // The semaphore mode makes this read take exactly one from the count, and the non-blocking mode
  // keeps it from stalling with the channel's lock held.
  const ssize_t read = ::read(channel.event_fd, &one, sizeof(one));
  (void)read;  // one count per waiting stream: the read takes that stream's count
}

// Expects the channel's lock held. Closes the descriptor and drops the streams.
void DestroyLocked(VencChannel& channel) {
  // Set before the waiters are woken, so that a get_stream blocked on stream_ready sees it and
  // returns. The encoder is left alone here; it goes with the last shared pointer to the channel.
  channel.destroyed = true;
  channel.waiting.clear();
  channel.handed_out.clear();
  channel.buffered_bytes = 0;
  if (channel.event_fd >= 0) ::close(channel.event_fd);
  channel.event_fd = -1;
  channel.stream_ready.notify_all();
}

}  // namespace

std::size_t VencChannelCount() { return Channels().Count(); }

void SetVencPackOffset(std::uint32_t number, std::uint32_t offset) {
  // An unknown number is ignored. The offset shows up in streams obtained from now on.
  if (const auto channel = Channels().Find(number)) {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->pack_offset = offset;
  }
}

void ResetVenc() {
  // TakeAll empties the registry first, so new calls no longer find these channels. Taking
  // encode_mutex then waits for a running encode, in the lock order the struct demands. Unlike
  // mpe_venc_destroy_chn, this doesn't refuse while streams are handed out, so their pack
  // addresses become invalid.
  for (const auto& channel : Channels().TakeAll()) {
    std::lock_guard<std::mutex> encode_lock(channel->encode_mutex);
    std::lock_guard<std::mutex> lock(channel->mutex);
    DestroyLocked(*channel);
  }
  ModuleParameters& module = Module();
  std::lock_guard<std::mutex> lock(module.mutex);
  module.h265 = mpe_venc_mod_h265{};
}

}  // namespace plat_media

using plat_media::Args;
using plat_media::RunCall;

std::int32_t mpe_venc_get_mod_param(mpe_venc_mod_param* param) {
  Args in;
  if (param != nullptr) in.Add("mod_type", param->mod_type);
  return RunCall("mpe_venc_get_mod_param", in, [&](Args& args) {
    if (param == nullptr) return MPE_ERR_NULL_POINTER;
    // mod_type is an input: the caller sets it to choose which parameters to read.
    if (param->mod_type != MPE_VENC_MOD_H265) return MPE_ERR_NOT_SUPPORTED;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    auto& module = plat_media::Module();
    std::lock_guard<std::mutex> lock(module.mutex);
    param->h265 = module.h265;
    args.Add("one_stream_buffer", param->h265.one_stream_buffer);
    return MPE_OK;
  });
}

std::int32_t mpe_venc_set_mod_param(const mpe_venc_mod_param* param) {
  Args in;
  if (param != nullptr) in.Add("mod_type", param->mod_type).Add("one_stream_buffer", param->h265.one_stream_buffer);
  return RunCall("mpe_venc_set_mod_param", in, [&](Args&) {
    if (param == nullptr) return MPE_ERR_NULL_POINTER;
    if (param->mod_type != MPE_VENC_MOD_H265) return MPE_ERR_NOT_SUPPORTED;
    if (param->h265.one_stream_buffer > 1) return MPE_ERR_BAD_ATTRIBUTE;
    // Non-zero reserved words are refused, so a caller has to clear the structure before filling
    // it in.
    for (const std::uint32_t reserved : param->h265.reserved) {
      if (reserved != 0) return MPE_ERR_BAD_ATTRIBUTE;
    }
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    auto& module = plat_media::Module();
    std::lock_guard<std::mutex> lock(module.mutex);
    // Replaces the parameters for channels created from now on; existing ones keep their own copy.
    module.h265 = param->h265;
    return MPE_OK;
  });
}

std::int32_t mpe_venc_create_chn(std::uint32_t channel, const mpe_venc_chn_attr* attr) {
  Args in;
  in.Add("chn", channel);
  if (attr != nullptr) plat_media::AddAttributes(in, *attr);
  return RunCall("mpe_venc_create_chn", in, [&](Args& args) {
    if (attr == nullptr) return MPE_ERR_NULL_POINTER;
    if (channel >= kMpeVencMaxChannels) return MPE_ERR_INVALID_ARGUMENT;
    if (const std::int32_t fault = plat_media::CheckAttributes(*attr); fault != MPE_OK) return fault;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    // An early test that spares opening an encoder for a number already in use. Insert below
    // settles the case where two threads get past it together.
    if (plat_media::Channels().Find(channel) != nullptr) return MPE_ERR_CHANNEL_EXISTS;
    auto created = std::make_shared<plat_media::VencChannel>();
    std::string refused;
    created->encoder = plat_media::X265Encoder::Open(*attr, &refused);
    if (created->encoder == nullptr) {
      args.AddText("refused", refused);
      return MPE_ERR_ENCODER;
    }
    // EFD_SEMAPHORE lets each read take one stream's count, and EFD_NONBLOCK makes a read at zero
    // return at once.
    created->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (created->event_fd < 0) return MPE_ERR_SYSTEM_CALL;
    created->attr = *attr;
    {
      auto& module = plat_media::Module();
      std::lock_guard<std::mutex> lock(module.mutex);
      created->one_stream_buffer = module.h265.one_stream_buffer == 1;
    }
    // Copied because `created` is moved into the registry below and can't be read afterwards.
    const int event_fd = created->event_fd;
    const bool one_stream_buffer = created->one_stream_buffer;
    // Other threads can find the channel from this point, so its fields are filled in beforehand.
    // VencChannel has no destructor that closes the descriptor, so the losing thread has to close
    // it by hand.
    if (!plat_media::Channels().Insert(channel, std::move(created))) {  // created meanwhile by another thread
      ::close(event_fd);
      return MPE_ERR_CHANNEL_EXISTS;
    }
    args.Add("one_stream_buffer", one_stream_buffer);
    return MPE_OK;
  });
}

std::int32_t mpe_venc_destroy_chn(std::uint32_t channel) {
  Args in;
  in.Add("chn", channel);
  return RunCall("mpe_venc_destroy_chn", in, [&](Args&) {
    std::int32_t fault = MPE_OK;
    const auto found = plat_media::OpenChannel(channel, &fault);
    if (found == nullptr) return fault;
    // Waits for a frame being encoded to finish, so the channel doesn't go away in the middle of
    // send_frame.
    std::lock_guard<std::mutex> encode_lock(found->encode_mutex);
    {
      std::lock_guard<std::mutex> lock(found->mutex);
      if (found->destroyed) return MPE_ERR_UNKNOWN_CHANNEL;
      // The caller still has packs pointing into these streams, so they must be released first.
      // Streams that only wait don't prevent destruction and are dropped.
      if (!found->handed_out.empty()) return MPE_ERR_BUSY;
      plat_media::DestroyLocked(*found);
    }
    // Passing the pointer makes sure that only this channel is removed, not another one that has
    // taken the number since.
    plat_media::Channels().Remove(channel, found.get());
    return MPE_OK;
  });
}

std::int32_t mpe_venc_start_chn(std::uint32_t channel, const mpe_venc_recv_pic_param* param) {
  Args in;
  in.Add("chn", channel);
  if (param != nullptr) in.Add("recv_pic_num", param->recv_pic_num);
  return RunCall("mpe_venc_start_chn", in, [&](Args&) {
    if (param == nullptr) return MPE_ERR_NULL_POINTER;
    // Allowed are -1 for no limit or a positive number of frames.
    if (param->recv_pic_num < -1 || param->recv_pic_num == 0) return MPE_ERR_INVALID_ARGUMENT;
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VencChannel& found, auto&) {
      found.started = true;
      // Starting again sets the count anew, even on a channel that is already started: after a
      // limit of 5 with 3 used, another start with 5 allows 5 more.
      found.receive_left = param->recv_pic_num;
      return MPE_OK;
    });
  });
}

std::int32_t mpe_venc_stop_chn(std::uint32_t channel) {
  Args in;
  in.Add("chn", channel);
  return RunCall("mpe_venc_stop_chn", in, [&](Args&) {
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VencChannel& found, auto&) {
      if (!found.started) return MPE_ERR_NOT_STARTED;
      // Only stops new frames. Streams already waiting can still be obtained, since get_stream
      // doesn't look at `started`.
      found.started = false;
      return MPE_OK;
    });
  });
}

// The return value carries either the descriptor or a negated error code, which is why a forced
// code is negated as well. The descriptor stays the channel's and is closed on destruction. It is
// meant for waiting on: a caller reading from it would take a count that get_stream expects to
// consume.
std::int32_t mpe_venc_get_fd(std::uint32_t channel) {
  Args in;
  in.Add("chn", channel);
  return RunCall(
      "mpe_venc_get_fd", in,
      [&](Args&) -> std::int32_t {
        std::int32_t fd = -1;
        const std::int32_t fault = plat_media::Channels().WithChannel(channel, [&](auto& found, auto&) {
          fd = found.event_fd;
          return MPE_OK;
        });
        return fault == MPE_OK ? fd : -fault;
      },
      plat_media::ForcedCode::kNegated);
}

// Works in three steps: checks under the channel's mutex, encoding under encode_mutex alone, then
// queueing under the mutex again. Streams can thus be obtained and released while a frame is being
// encoded. timeout_ms is range-checked and recorded, but a full buffer is reported at once.
std::int32_t mpe_venc_send_frame(std::uint32_t channel, const mpe_video_frame_info* frame, std::int32_t timeout_ms) {
  Args in;
  in.Add("chn", channel).Add("timeout", timeout_ms);
  if (frame != nullptr) plat_media::AddFrame(in, *frame);
  return RunCall("mpe_venc_send_frame", in, [&](Args& args) {
    if (frame == nullptr) return MPE_ERR_NULL_POINTER;
    if (timeout_ms < -1) return MPE_ERR_INVALID_ARGUMENT;
    std::int32_t fault = MPE_OK;
    const auto found = plat_media::OpenChannel(channel, &fault);
    if (found == nullptr) return fault;
    const mpe_video_frame& f = frame->frame;
    // Held until the call returns, so frames sent by several threads are encoded and numbered in
    // the same order.
    std::lock_guard<std::mutex> encode_lock(found->encode_mutex);
    bool key_frame = false;
    {
      std::lock_guard<std::mutex> lock(found->mutex);
      // The channel may have been destroyed between the lookup and this lock.
      if (found->destroyed) return MPE_ERR_UNKNOWN_CHANNEL;
      if (const std::int32_t bad = plat_media::CheckFrame(f, found->attr); bad != MPE_OK) return bad;
      if (!found->started) return MPE_ERR_NOT_STARTED;
      if (found->receive_left == 0) return MPE_ERR_RECEIVE_LIMIT;
      // Room for the largest stream the VBV lets through; a frame refused here was never encoded, so the
      // stream stays decodable without a new key frame.
      if (found->attr.buffer_size - found->buffered_bytes <
          plat_media::VbvBytes(found->attr) + plat_media::kStreamBufferHeadroom) {
        ++found->dropped_frames;
        return MPE_ERR_STREAM_BUFFER_FULL;
      }
      // Counted before encoding, so a frame that is then dropped or fails to encode has used up
      // its place too. With a limit of 2, the third accepted attempt gets MPE_ERR_RECEIVE_LIMIT.
      if (found->receive_left > 0) --found->receive_left;
      // Copied out because the mutex isn't held while Encode runs.
      key_frame = found->key_frame_next;
    }
    plat_media::Stream stream;
    const bool encoded = found->encoder->Encode(
        static_cast<const std::uint8_t*>(f.plane_address[0]), f.width_stride[0],
        static_cast<const std::uint8_t*>(f.plane_address[1]), f.width_stride[1], f.pts, key_frame, &stream.frame);
    // key_frame_next hasn't been cleared yet, so a pending key frame request carries over to the
    // next frame.
    if (!encoded) return MPE_ERR_ENCODER;
    // `destroyed` needs no second check: both ways of destroying a channel take encode_mutex,
    // which is still held.
    std::lock_guard<std::mutex> lock(found->mutex);
    // The first check used an estimate, this one the real size. Since encoding started,
    // buffered_bytes can only have shrunk, and it never exceeds buffer_size, so the subtraction
    // can't wrap.
    if (found->attr.buffer_size - found->buffered_bytes < stream.frame.bytes.size()) {
      // Encoded but dropped: the decoder misses a reference, so the next frame starts a new GOP.
      ++found->dropped_frames;
      found->key_frame_next = true;
      return MPE_ERR_STREAM_BUFFER_FULL;
    }
    found->key_frame_next = false;
    const auto nal_count = static_cast<std::uint32_t>(stream.frame.nals.size());
    // For a frame of three NAL units this gives one pack [0, 3), otherwise the packs [0, 1), [1,
    // 2) and [2, 3).
    if (found->one_stream_buffer) {
      stream.packs.push_back({0, nal_count});
    } else {
      for (std::uint32_t i = 0; i < nal_count; ++i) stream.packs.push_back({i, i + 1});
    }
    if (stream.packs.size() > kMpeVencMaxPacks) {  // more NAL units than packs: the rest share the last pack
      stream.packs.resize(kMpeVencMaxPacks);
      // Extends the last pack to the end of the frame so that no NAL unit is lost. With a limit of
      // 8 packs and 10 units, the last pack would be [7, 10).
      stream.packs.back().second = nal_count;
    }
    stream.seq = found->next_seq++;
    found->buffered_bytes += stream.frame.bytes.size();
    // Recorded before the stream is moved into the queue below.
    args.Add("seq", stream.seq).Add("bytes", stream.frame.bytes.size()).Add("packs", stream.packs.size())
        .Add("picture_type", stream.frame.picture_type);
    found->waiting.push_back(std::move(stream));
    // Signalled under the lock that guarded the push, which keeps the eventfd's count equal to the
    // queue's length.
    plat_media::SignalStreamLocked(*found);
    return MPE_OK;
  });
}

std::int32_t mpe_venc_query_status(std::uint32_t channel, mpe_venc_chn_status* status) {
  Args in;
  in.Add("chn", channel);
  return RunCall("mpe_venc_query_status", in, [&](Args& args) {
    if (status == nullptr) return MPE_ERR_NULL_POINTER;
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VencChannel& found, auto&) {
      mpe_venc_chn_status out{};
      // Counts waiting streams only, so the sum is below buffered_bytes while streams are handed
      // out.
      for (const auto& stream : found.waiting) out.left_stream_bytes += stream.frame.bytes.size();
      out.left_stream_frames = static_cast<std::uint32_t>(found.waiting.size());
      // The size of the pack array that the next get_stream needs, or 0 when nothing waits.
      out.cur_packs = found.waiting.empty() ? 0 : static_cast<std::uint32_t>(found.waiting.front().packs.size());
      // No limit is kept as -1 and reported as UINT32_MAX.
      out.left_recv_pics = found.receive_left < 0 ? UINT32_MAX : static_cast<std::uint32_t>(found.receive_left);
      out.dropped_frames = found.dropped_frames;
      *status = out;
      args.Add("cur_packs", out.cur_packs).Add("left_stream_frames", out.left_stream_frames)
          .Add("dropped_frames", out.dropped_frames);
      return MPE_OK;
    });
  });
}

std::int32_t mpe_venc_get_stream(std::uint32_t channel, mpe_venc_stream* stream, std::int32_t timeout_ms) {
  Args in;
  in.Add("chn", channel).Add("timeout", timeout_ms);
  if (stream != nullptr) in.Add("packs", stream->packs).Add("pack_count", stream->pack_count);
  return RunCall("mpe_venc_get_stream", in, [&](Args& args) {
    // A null array with pack_count 0 is let through; if a stream waits, the call then ends in the
    // capacity error, with the needed number in the record.
    if (stream == nullptr || (stream->packs == nullptr && stream->pack_count > 0)) return MPE_ERR_NULL_POINTER;
    if (timeout_ms < -1) return MPE_ERR_INVALID_ARGUMENT;
    const bool zero_pts = plat_media::ZeroStreamPts();  // read before the channel's lock is taken
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VencChannel& found,
                                                           std::unique_lock<std::mutex>& lock) {
      // Tested again after each wake-up, so a spurious one or a stream taken by another thread
      // just continues the wait. Waiting releases the channel's mutex, which send_frame needs to
      // queue a stream.
      const auto ready = [&] { return found.destroyed || !found.waiting.empty(); };
      if (timeout_ms < 0) {
        found.stream_ready.wait(lock, ready);
      } else {
        // A timeout of 0 checks the queue once without sleeping.
        found.stream_ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
      }
      // Tested before the queue, because destruction also empties it and the caller would
      // otherwise be told that no stream had come.
      if (found.destroyed) return MPE_ERR_UNKNOWN_CHANNEL;
      if (found.waiting.empty()) return MPE_ERR_NO_STREAM;
      plat_media::Stream& next = found.waiting.front();
      // The stream stays at the front and its count in the eventfd, so the caller can try again
      // with a larger array.
      if (stream->pack_count < next.packs.size()) {
        args.Add("needed", next.packs.size());
        return MPE_ERR_PACK_CAPACITY;
      }
      std::uint8_t* bytes = next.frame.bytes.data();
      for (std::size_t i = 0; i < next.packs.size(); ++i) {
        const auto& nal_first = next.frame.nals[next.packs[i].first];
        // `second` is one past the pack's last NAL unit, hence the - 1.
        const auto& nal_last = next.frame.nals[next.packs[i].second - 1];
        mpe_venc_pack& pack = stream->packs[i];
        pack.address = bytes + nal_first.offset;
        // Runs from the start of the first unit to the end of the last: units at offsets 0, 30 and
        // 40 with lengths 30, 10 and 500 make one pack of 540 bytes.
        pack.length = nal_last.offset + nal_last.length - nal_first.offset;
        // Only reported: address and length stay those of the real data, whatever offset the test
        // has set.
        pack.offset = found.pack_offset;
        pack.pts = zero_pts ? std::uint64_t{0} : next.frame.pts;
        pack.picture_type = next.frame.picture_type;
        // A pack of several units carries the type of its first one.
        pack.nal_type = nal_first.type;
        pack.nal_count = next.packs[i].second - next.packs[i].first;
      }
      stream->pack_count = static_cast<std::uint32_t>(next.packs.size());
      stream->seq = next.seq;
      args.Add("seq", next.seq).Add("pack_count", stream->pack_count).Add("pts", zero_pts ? std::uint64_t{0} : next.frame.pts)
          .Add("picture_type", next.frame.picture_type);
      const std::uint32_t seq = next.seq;
      found.handed_out.emplace(seq, std::move(next));  // moving keeps the bytes where the packs point
      found.waiting.pop_front();
      // Takes this stream's count; without it the descriptor would stay readable with nothing
      // waiting.
      plat_media::ConsumeSignalLocked(found);
      return MPE_OK;
    });
  });
}

std::int32_t mpe_venc_release_stream(std::uint32_t channel, const mpe_venc_stream* stream) {
  Args in;
  in.Add("chn", channel);
  if (stream != nullptr) {
    in.Add("seq", stream->seq).Add("pack_count", stream->pack_count);
    // Runs before the call's own checks, so it must test the array and the count before reading
    // the first pack.
    if (stream->packs != nullptr && stream->pack_count > 0) in.Add("pack0", stream->packs[0].address);
  }
  return RunCall("mpe_venc_release_stream", in, [&](Args&) {
    if (stream == nullptr) return MPE_ERR_NULL_POINTER;
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VencChannel& found, auto&) {
      const auto it = found.handed_out.find(stream->seq);
      // Releasing the same stream twice ends here, since the first release erased its number.
      if (it == found.handed_out.end() || stream->packs == nullptr) return MPE_ERR_STREAM_NOT_OBTAINED;
      // The record must be the one get_stream filled: same frame, same first pack.
      const plat_media::Stream& out = it->second;
      if (stream->pack_count != out.packs.size() ||
          stream->packs[0].address != out.frame.bytes.data() + out.frame.nals[out.packs[0].first].offset) {
        return MPE_ERR_STREAM_NOT_OBTAINED;
      }
      // Done before the erase, which destroys what `out` refers to. This gives the space back to
      // send_frame, and the pack addresses are invalid from here on.
      found.buffered_bytes -= out.frame.bytes.size();
      found.handed_out.erase(it);
      return MPE_OK;
    });
  });
}
