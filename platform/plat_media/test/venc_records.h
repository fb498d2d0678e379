// Encoder records as the camera node fills them, for the tests and the benchmark.
#pragma once

#include <cstdint>

#include "mpe/mpe_venc.h"

namespace media_fixture {

// The camera's channel: a 5 MiB stream buffer, VBR at up to 4000 kbit/s, 30 frames a second, I/P delta 3.
inline mpe_venc_chn_attr CameraChannel(std::uint32_t width, std::uint32_t height, std::uint32_t gop) {
  mpe_venc_chn_attr attr{};
  attr.payload_type = MPE_VENC_PAYLOAD_H265;
  attr.max_pic_width = attr.pic_width = width;
  attr.max_pic_height = attr.pic_height = height;
  attr.buffer_size = 5u << 20;
  attr.profile = MPE_VENC_PROFILE_H265_MAIN;
  attr.by_frame = 1;
  attr.rc_mode = MPE_VENC_RC_MODE_H265_VBR;
  attr.gop = gop;
  attr.stat_time = 1;
  attr.src_frame_rate = attr.dst_frame_rate = 30;
  attr.max_bit_rate = 4000;
  attr.gop_mode = MPE_VENC_GOP_MODE_NORMAL_P;
  attr.ip_qp_delta = 3;
  return attr;
}

// A whole NV12 frame of width x height bytes per plane row at `data`.
inline mpe_video_frame_info Nv12Frame(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                                      std::uint64_t pts) {
  mpe_video_frame_info info{};
  info.frame.width = width;
  info.frame.height = height;
  info.frame.field = MPE_VIDEO_FIELD_FRAME;
  info.frame.pixel_format = MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  info.frame.color_gamut = 1;
  info.frame.width_stride[0] = info.frame.width_stride[1] = info.frame.width_stride[2] = width;
  info.frame.plane_address[0] = const_cast<std::uint8_t*>(data);
  info.frame.plane_address[1] = const_cast<std::uint8_t*>(data) + std::size_t{width} * height;
  info.frame.pts = pts;
  info.mod_id = MPE_MOD_ID_VENC;
  return info;
}

}  // namespace media_fixture
