// Media processing library: the H.265 video encoder channels (VENC).
//
// A channel encodes the NV12 frames sent to it, in the sending thread, with libx265 (preset ultrafast, tune
// zerolatency: each frame's stream is ready when mpe_venc_send_frame returns). Its settings: key frames (IDR)
// exactly every `gop` frames (keyint = min-keyint = gop, no scene cuts, closed GOPs), VPS, SPS and PPS with every
// key frame, Annex B start codes, the channel's frame rate, a VBV of max_bit_rate kbit/s (rate and buffer) over
// a constant-quality rate, I/P quantiser ratio 2^(ip_qp_delta / 6), Main profile, one frame thread and no
// thread pool.
//
// Streams wait in the channel's stream buffer (buffer_size bytes) until mpe_venc_get_stream hands them out and
// mpe_venc_release_stream gives them back. When the buffer cannot take a frame's stream, the frame is dropped
// (MPE_ERR_STREAM_BUFFER_FULL, counted in dropped_frames) and the next encoded frame is a key frame.
// The channel's descriptor (mpe_venc_get_fd) is readable while a stream waits.
#pragma once

#include <cstdint>

#include "mpe/mpe_common.h"

// Module parameters, set before channels are created; a channel keeps those in force at its creation.
enum : std::uint32_t {
  MPE_VENC_MOD_H265 = 3,  // the only module type here
};
struct mpe_venc_mod_h265 {
  std::uint32_t one_stream_buffer;  // 1: a frame's stream is one pack; 0 (the default): one pack per NAL unit
  std::uint32_t reserved[7];        // 0
};
struct mpe_venc_mod_param {
  std::uint32_t mod_type;  // MPE_VENC_MOD_H265
  union {
    mpe_venc_mod_h265 h265;
    std::uint8_t raw[64];
  };
};

enum : std::uint32_t {
  MPE_VENC_PAYLOAD_H265 = 265,
  MPE_VENC_PROFILE_H265_MAIN = 0,
  MPE_VENC_RC_MODE_H265_VBR = 12,
  MPE_VENC_GOP_MODE_NORMAL_P = 0,
};

struct mpe_venc_chn_attr {
  std::uint32_t payload_type;    // MPE_VENC_PAYLOAD_H265
  std::uint32_t max_pic_width;   // at least pic_width
  std::uint32_t max_pic_height;  // at least pic_height
  std::uint32_t buffer_size;     // stream buffer in bytes: at least the VBV buffer (max_bit_rate x 125) + 64 KiB
  std::uint32_t profile;         // MPE_VENC_PROFILE_H265_MAIN
  std::uint32_t by_frame;        // 1: streams are handed out by whole frames (the only mode)
  std::uint32_t pic_width;       // even, 64 to kMpeMaxSide
  std::uint32_t pic_height;      // even, 64 to kMpeMaxSide
  std::uint32_t rc_mode;         // MPE_VENC_RC_MODE_H265_VBR
  std::uint32_t gop;             // frames from one key frame to the next, 1 to 65535
  std::uint32_t stat_time;       // seconds of the bit-rate statistics, 1 to 60
  std::uint32_t src_frame_rate;  // frames per second, 1 to 240
  std::uint32_t dst_frame_rate;  // equal to src_frame_rate (no frame-rate conversion here)
  std::uint32_t max_bit_rate;    // kbit/s, 2 to 200000
  std::uint32_t gop_mode;        // MPE_VENC_GOP_MODE_NORMAL_P
  std::int32_t ip_qp_delta;      // -12 to 12
};

struct mpe_venc_recv_pic_param {
  std::int32_t recv_pic_num;  // pictures to take before the channel stops receiving; -1: without limit
};

enum : std::uint32_t {
  MPE_VIDEO_FIELD_FRAME = 4,  // a whole (progressive) frame, the only field kind taken
  MPE_MOD_ID_VENC = 8,
};

struct mpe_video_frame {
  std::uint32_t width;            // the channel's picture size
  std::uint32_t height;
  std::uint32_t field;            // MPE_VIDEO_FIELD_FRAME
  std::uint32_t pixel_format;     // MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420
  std::uint32_t color_gamut;      // 0 to 2; recorded, the stream carries no colour description
  std::uint32_t width_stride[3];  // bytes per row of the Y and the UV plane (at least width); [2] unused
  void* plane_address[3];         // the Y and the UV plane; [2] unused
  std::uint32_t time_ref;
  std::uint64_t pts;              // presentation time stamp, handed back with the frame's packs
};

struct mpe_video_frame_info {
  mpe_video_frame frame;
  std::uint32_t pool_id;  // recorded
  std::uint32_t mod_id;   // recorded
};

struct mpe_venc_chn_status {
  std::uint32_t left_pics;           // pictures waiting to be encoded (0: encoding is synchronous)
  std::uint32_t left_stream_bytes;   // bytes of the streams waiting
  std::uint32_t left_stream_frames;  // streams waiting
  std::uint32_t cur_packs;           // packs of the next stream to be handed out (0: none waits)
  std::uint32_t left_recv_pics;      // pictures the channel still takes (UINT32_MAX: without limit)
  std::uint32_t left_enc_pics;       // 0 (encoding is synchronous)
  std::uint64_t dropped_frames;      // frames refused or dropped because the stream buffer was full
};

enum : std::uint32_t {
  MPE_VENC_PICTURE_IDR = 1,
  MPE_VENC_PICTURE_I = 2,
  MPE_VENC_PICTURE_P = 3,
  MPE_VENC_PICTURE_B = 4,
};

// One piece of a frame's stream: the valid bytes are address[offset] to address[length - 1].
struct mpe_venc_pack {
  std::uint8_t* address;        // valid until the stream is released
  std::uint32_t length;
  std::uint32_t offset;
  std::uint64_t pts;            // the frame's presentation time stamp
  std::uint32_t picture_type;   // MPE_VENC_PICTURE_* of the frame
  std::uint32_t nal_type;       // H.265 nal_unit_type of the pack's first NAL unit
  std::uint32_t nal_count;      // NAL units in the pack
};

struct mpe_venc_stream {
  mpe_venc_pack* packs;     // the caller's array
  std::uint32_t pack_count; // in: how many packs the array holds; out: how many were filled
  std::uint32_t seq;        // out: the frame's number on the channel, from 0
};

// Channel numbers 0 to kMpeVencMaxChannels - 1.
constexpr std::uint32_t kMpeVencMaxChannels = 16;
// Packs a frame's stream has at most.
constexpr std::uint32_t kMpeVencMaxPacks = 16;

// Module parameters of param->mod_type: read into *param / set from *param.
std::int32_t mpe_venc_get_mod_param(mpe_venc_mod_param* param);
std::int32_t mpe_venc_set_mod_param(const mpe_venc_mod_param* param);

// Creates encoder channel `channel` (not receiving yet).
std::int32_t mpe_venc_create_chn(std::uint32_t channel, const mpe_venc_chn_attr* attr);
// Destroys it: MPE_ERR_BUSY while a stream it handed out is not released; waiting streams are dropped.
std::int32_t mpe_venc_destroy_chn(std::uint32_t channel);
// Starts and stops receiving pictures; a start again sets a new picture count.
std::int32_t mpe_venc_start_chn(std::uint32_t channel, const mpe_venc_recv_pic_param* param);
std::int32_t mpe_venc_stop_chn(std::uint32_t channel);

// The channel's descriptor (readable while a stream waits; owned by the channel), or the negative of a code.
std::int32_t mpe_venc_get_fd(std::uint32_t channel);

// Encodes one frame; its stream waits in the stream buffer afterwards. timeout_ms: -1 or more (the frame is
// encoded at once, so it bounds nothing here).
std::int32_t mpe_venc_send_frame(std::uint32_t channel, const mpe_video_frame_info* frame, std::int32_t timeout_ms);

std::int32_t mpe_venc_query_status(std::uint32_t channel, mpe_venc_chn_status* status);

// Hands out the oldest waiting stream, waiting up to timeout_ms for one (-1: without limit, 0: not at all;
// MPE_ERR_NO_STREAM when none came). stream->pack_count is the capacity of stream->packs: below the stream's
// pack count, MPE_ERR_PACK_CAPACITY and the stream keeps waiting.
std::int32_t mpe_venc_get_stream(std::uint32_t channel, mpe_venc_stream* stream, std::int32_t timeout_ms);

// Gives back a stream that mpe_venc_get_stream handed out (as it filled the record).
std::int32_t mpe_venc_release_stream(std::uint32_t channel, const mpe_venc_stream* stream);
