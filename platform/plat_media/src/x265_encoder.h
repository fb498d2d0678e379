// One libx265 encoder with the settings of an encoder channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mpe/mpe_venc.h"

struct x265_encoder;
struct x265_param;
struct x265_picture;

namespace plat_media {

constexpr const char* kX265Preset = "ultrafast";
constexpr const char* kX265Tune = "zerolatency";
constexpr const char* kX265Profile = "main";

// The x265 options (name, value) that a channel's attributes give, in the order they are applied after the
// preset and tune; the same list serves `ffmpeg -x265-params` in the benchmark.
std::vector<std::pair<std::string, std::string>> X265Options(const mpe_venc_chn_attr& attr);

// One encoded frame: its NAL units back to back in Annex B form.
struct EncodedFrame {
  struct Nal {
    std::uint32_t offset;  // into bytes
    std::uint32_t length;
    std::uint32_t type;    // nal_unit_type
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Nal> nals;
  std::uint32_t picture_type = 0;  // MPE_VENC_PICTURE_*
  std::uint64_t pts = 0;
};

class X265Encoder {
 public:
  // Nothing (and the refused option in *error) when x265 refuses the settings.
  static std::unique_ptr<X265Encoder> Open(const mpe_venc_chn_attr& attr, std::string* error);
  ~X265Encoder();
  X265Encoder(const X265Encoder&) = delete;
  X265Encoder& operator=(const X265Encoder&) = delete;

  // Encodes one NV12 picture of the channel's size (planes with their row strides); a key frame when
  // force_key_frame. False when x265 fails or gives no frame back (it never holds frames with these settings).
  bool Encode(const std::uint8_t* y, std::uint32_t y_stride, const std::uint8_t* uv, std::uint32_t uv_stride,
              std::uint64_t pts, bool force_key_frame, EncodedFrame* out);

 private:
  X265Encoder() = default;

  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* input_ = nullptr;
  x265_picture* output_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> i420_;  // the picture in the planar layout x265 reads
};

}  // namespace plat_media
