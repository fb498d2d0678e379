/*
 * Encodes NV12 pictures to H.265 one at a time through libx265. Open turns the channel attributes
 * into x265 options, opens the encoder and points the input picture at one planar buffer. Each
 * Encode call refills that buffer, submits it and copies the resulting NAL units out. The buffer
 * and both pictures are reused from call to call, so one encoder must not be entered by two
 * threads at once.
 */
#include "x265_encoder.h"

#include <x265.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "fe_check/sanitizers.h"

namespace plat_media {

std::vector<std::pair<std::string, std::string>> X265Options(const mpe_venc_chn_attr& attr) {
  char ipratio[16];
  // Six QP steps double the quantiser scale, so a delta of 6 gives "2.00", 3 gives "1.41" and 0
  // gives "1.00".
  std::snprintf(ipratio, sizeof(ipratio), "%.2f", std::pow(2.0, attr.ip_qp_delta / 6.0));
  // The same value is used as the longest and the shortest key frame distance; with scene cuts
  // off, key frames come at a fixed interval unless one is forced.
  const std::string gop = std::to_string(attr.gop);
  // As the buffer size equals the rate per second, the rate control buffer holds one second of
  // stream at the maximum rate.
  const std::string rate = std::to_string(attr.max_bit_rate);
  return {
      {"input-res", std::to_string(attr.pic_width) + "x" + std::to_string(attr.pic_height)},
      {"input-csp", "i420"},
      {"fps", std::to_string(attr.dst_frame_rate)},
      {"keyint", gop},
      {"min-keyint", gop},
      {"scenecut", "0"},
      {"open-gop", "0"},
      {"annexb", "1"},
      {"repeat-headers", "1"},
      {"vbv-maxrate", rate},
      {"vbv-bufsize", rate},
      {"ipratio", ipratio},
      {"frame-threads", "1"},
      {"pools", "none"},
  };
}

std::unique_ptr<X265Encoder> X265Encoder::Open(const mpe_venc_chn_attr& attr, std::string* error) {
  // The constructor is private, which rules out std::make_unique. Holding the half-built object
  // here lets each early return below release what was already allocated.
  std::unique_ptr<X265Encoder> encoder(new X265Encoder);
  encoder->param_ = x265_param_alloc();
  if (encoder->param_ == nullptr || x265_param_default_preset(encoder->param_, kX265Preset, kX265Tune) != 0) {
    *error = "preset";
    return nullptr;
  }
  encoder->param_->logLevel = X265_LOG_ERROR;
  // Options go on top of the preset and tune, so they override what those chose. The first one
  // refused ends the loop and is reported as, for example, "keyint=0".
  for (const auto& [name, value] : X265Options(attr)) {
    if (x265_param_parse(encoder->param_, name.c_str(), value.c_str()) != 0) {
      *error = name + "=" + value;
      return nullptr;
    }
  }
  // The profile comes last because it constrains the parameters as they finally stand.
  if (x265_param_apply_profile(encoder->param_, kX265Profile) != 0) {
    *error = "profile";
    return nullptr;
  }
  encoder->encoder_ = x265_encoder_open(encoder->param_);
  encoder->input_ = x265_picture_alloc();
  encoder->output_ = x265_picture_alloc();
  if (encoder->encoder_ == nullptr || encoder->input_ == nullptr || encoder->output_ == nullptr) {
    *error = "open";
    return nullptr;
  }
  // Initialising writes default fields into the pictures, so it has to come before the planes and
  // strides are set.
  x265_picture_init(encoder->param_, encoder->input_);
  x265_picture_init(encoder->param_, encoder->output_);
  encoder->width_ = attr.pic_width;
  encoder->height_ = attr.pic_height;
  const std::size_t luma = std::size_t{attr.pic_width} * attr.pic_height;
  // Sized once: the input picture keeps raw pointers into this vector, and a later resize could
  // leave them dangling.
  encoder->i420_.resize(luma * 3 / 2);
  std::uint8_t* planes = encoder->i420_.data();
  encoder->input_->planes[0] = planes;
  encoder->input_->planes[1] = planes + luma;
  // A quarter of the luma size separates U from V. At 128 x 128 the planes start at 0, 16384 and
  // 20480, and the buffer ends at 24576.
  encoder->input_->planes[2] = planes + luma + luma / 4;
  encoder->input_->stride[0] = static_cast<int>(attr.pic_width);
  encoder->input_->stride[1] = static_cast<int>(attr.pic_width / 2);
  encoder->input_->stride[2] = static_cast<int>(attr.pic_width / 2);
  return encoder;
}

// Copes with an encoder that Open gave up on halfway, hence the null checks.
X265Encoder::~X265Encoder() {
  if (encoder_ != nullptr) x265_encoder_close(encoder_);
  if (input_ != nullptr) x265_picture_free(input_);
  if (output_ != nullptr) x265_picture_free(output_);
  if (param_ != nullptr) x265_param_free(param_);
}

bool X265Encoder::Encode(const std::uint8_t* y, std::uint32_t y_stride, const std::uint8_t* uv,
                         std::uint32_t uv_stride, std::uint64_t pts, bool force_key_frame, EncodedFrame* out) {
  // NV12 to I420: the Y rows as they are, the interleaved U, V split into two planes.
  auto* y_out = static_cast<std::uint8_t*>(input_->planes[0]);
  auto* u_out = static_cast<std::uint8_t*>(input_->planes[1]);
  auto* v_out = static_cast<std::uint8_t*>(input_->planes[2]);
  for (std::uint32_t row = 0; row < height_; ++row) {
    // Copied row by row because the source rows may be padded while the planar buffer is packed.
    std::memcpy(y_out + std::size_t{row} * width_, y + std::size_t{row} * y_stride, width_);
  }
  const std::uint32_t half_width = width_ / 2;
  for (std::uint32_t row = 0; row < height_ / 2; ++row) {
    const std::uint8_t* in = uv + std::size_t{row} * uv_stride;
    std::uint8_t* u = u_out + std::size_t{row} * half_width;
    std::uint8_t* v = v_out + std::size_t{row} * half_width;
    for (std::uint32_t col = 0; col < half_width; ++col) {
      u[col] = in[2 * col];
      v[col] = in[2 * col + 1];
    }
  }
  input_->pts = static_cast<int64_t>(pts);
  // AUTO leaves the choice to the encoder's key frame interval; IDR starts a new one at this
  // picture.
  input_->sliceType = force_key_frame ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_nal* nals = nullptr;
  std::uint32_t nal_count = 0;
  // The call returns 1 for a delivered frame, 0 for none and a negative value for an error.
  // Anything but 1 leaves *out as it was.
  if (x265_encoder_encode(encoder_, &nals, &nal_count, input_, output_) != 1 || nal_count == 0) return false;
  out->bytes.clear();
  out->nals.clear();
  for (std::uint32_t i = 0; i < nal_count; ++i) {
    // The offset is taken before the bytes are appended: units of 24, 40 and 10 bytes get offsets
    // 0, 24 and 64. Copying is needed because x265 owns the payloads and reuses them.
    out->nals.push_back({static_cast<std::uint32_t>(out->bytes.size()), nals[i].sizeBytes, nals[i].type});
    out->bytes.insert(out->bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
  }
  out->pts = static_cast<std::uint64_t>(output_->pts);
  switch (output_->sliceType) {
    case X265_TYPE_IDR: out->picture_type = MPE_VENC_PICTURE_IDR; break;
    case X265_TYPE_I: out->picture_type = MPE_VENC_PICTURE_I; break;
    case X265_TYPE_P: out->picture_type = MPE_VENC_PICTURE_P; break;
    default: out->picture_type = MPE_VENC_PICTURE_B; break;
  }
  return true;
}

}  // namespace plat_media

// libx265 3.5 leaks about 4.5 KB of its own each time an encoder is opened and closed (frame filter buffers,
// copied parameter strings), even when every x265 free function is called. LeakSanitizer is told to pass over
// leaks from inside that library only; the stand-in's own allocations stay checked. Defined here, in the file
// every program using the encoder links.
#if FE_ADDRESS_SANITIZER
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
