/*
 * Remaps, crops, resizes and colour-converts pictures directly in buffers the caller owns. Each
 * operation wraps the descriptors' memory in cv::Mat headers, lets OpenCV write through them, then
 * compares data pointers to prove that no output header moved to a new allocation. ComputeLut and
 * Remap meet only in the table: both reach it through ViewLut, so the table must be filled first
 * and keep the same destination size. No pixel data is kept between calls.
 */
#include "vpc_ops.h"

#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace plat_media::vpc_ops {
namespace {

// Video black, what remap points outside the source read.
constexpr double kBlackY = 16;
// Chroma 128 is the neutral value, so together with luma 16 the border has no tint.
constexpr double kBlackUV = 128;

// Both headers borrow the picture's memory and free nothing, so the buffer must outlive them.
struct Nv12Planes {
  cv::Mat y;   // CV_8UC1, width x height
  cv::Mat uv;  // CV_8UC2, width / 2 x height / 2
};

Nv12Planes ViewNv12(const mpe_vpc_pic_info& picture) {
  auto* base = static_cast<std::uint8_t*>(picture.picture_address);
  const std::size_t stride = picture.picture_width_stride;
  const int width = static_cast<int>(picture.picture_width);
  const int height = static_cast<int>(picture.picture_height);
  // The UV plane starts below the padded height, not the visible one: with a stride of 1920 and a
  // height stride of 1088 it begins at byte 2088960, even for 1080 visible rows. A UV row holds
  // width / 2 pairs, as many bytes as a Y row, so one stride serves both planes.
  return {cv::Mat(height, width, CV_8UC1, base, stride),
          cv::Mat(height / 2, width / 2, CV_8UC2,
                  base + stride * picture.picture_height_stride, stride)};
}

// The four fixed-point maps inside a table, for a w x h destination.
struct LutMaps {
  cv::Mat y_xy, y_fraction, uv_xy, uv_fraction;
};

// The maps lie end to end without row padding. For a 4 x 4 destination they start at bytes 0, 64,
// 96 and 112 and end at 120, the size LutBytes gives, so a layout change must be made in both
// functions.
LutMaps ViewLut(const mpe_vpc_lut_info& lut) {
  const int w = static_cast<int>(lut.dst_width);
  const int h = static_cast<int>(lut.dst_height);
  auto* at = static_cast<std::uint8_t*>(lut.lut_address);
  LutMaps maps;
  maps.y_xy = cv::Mat(h, w, CV_16SC2, at);
  at += static_cast<std::size_t>(w) * h * 4;
  maps.y_fraction = cv::Mat(h, w, CV_16UC1, at);
  at += static_cast<std::size_t>(w) * h * 2;
  maps.uv_xy = cv::Mat(h / 2, w / 2, CV_16SC2, at);
  at += static_cast<std::size_t>(w / 2) * (h / 2) * 4;
  maps.uv_fraction = cv::Mat(h / 2, w / 2, CV_16UC1, at);
  return maps;
}

// OpenCV must write into the caller's buffers, never into memory of its own.
void ExpectInPlace(const cv::Mat& mat, const void* data) {
  CV_Assert(mat.data == data);
}

}  // namespace

std::uint64_t LutBytes(std::uint32_t dst_width, std::uint32_t dst_height) {
  // One factor is widened before the multiplication, otherwise the product could wrap at 32 bits.
  const std::uint64_t luma = std::uint64_t{dst_width} * dst_height;
  const std::uint64_t chroma = std::uint64_t{dst_width / 2} * (dst_height / 2);
  return 6 * (luma + chroma);  // per point: a 2 x int16 position and a uint16 fraction
}

void ComputeLut(const mpe_vpc_remap_param& param, const mpe_vpc_lut_info& lut) {
  const int w = static_cast<int>(param.dst_width);
  const int h = static_cast<int>(param.dst_height);
  // cv::Mat takes no pointer to const data; the cast is harmless because the maps are only read.
  const cv::Mat map_x(h, w, CV_32FC1, const_cast<float*>(param.map_x));
  const cv::Mat map_y(h, w, CV_32FC1, const_cast<float*>(param.map_y));
  // A chroma sample stands at the centre of its 2 x 2 luma points: its source is the mean of their sources,
  // taken back to chroma coordinates.
  cv::Mat uv_x(h / 2, w / 2, CV_32FC1);
  cv::Mat uv_y(h / 2, w / 2, CV_32FC1);
  for (int row = 0; row < h / 2; ++row) {
    const float* x0 = map_x.ptr<float>(2 * row);
    const float* x1 = map_x.ptr<float>(2 * row + 1);
    const float* y0 = map_y.ptr<float>(2 * row);
    const float* y1 = map_y.ptr<float>(2 * row + 1);
    float* ux = uv_x.ptr<float>(row);
    float* uy = uv_y.ptr<float>(row);
    for (int col = 0; col < w / 2; ++col) {
      const int c = 2 * col;
      // With an identity luma map, column 3 averages 6 and 7 to 6.5, and (6.5 - 0.5) * 0.5 gives
      // 3: the chroma map is an identity as well.
      ux[col] = ((x0[c] + x0[c + 1] + x1[c] + x1[c + 1]) * 0.25f - 0.5f) * 0.5f;
      uy[col] = ((y0[c] + y0[c + 1] + y1[c] + y1[c + 1]) * 0.25f - 0.5f) * 0.5f;
    }
  }
  LutMaps maps = ViewLut(lut);
  const void* y_xy = maps.y_xy.data;
  const void* uv_xy = maps.uv_xy.data;
  // convertMaps keeps a destination whose size and type already fit, which is how the result lands
  // in the table.
  cv::convertMaps(map_x, map_y, maps.y_xy, maps.y_fraction, CV_16SC2);
  cv::convertMaps(uv_x, uv_y, maps.uv_xy, maps.uv_fraction, CV_16SC2);
  ExpectInPlace(maps.y_xy, y_xy);
  ExpectInPlace(maps.uv_xy, uv_xy);
}

void Remap(const mpe_vpc_pic_info& source, const mpe_vpc_pic_info& destination, const mpe_vpc_lut_info& lut) {
  const Nv12Planes in = ViewNv12(source);
  Nv12Planes out = ViewNv12(destination);
  const LutMaps maps = ViewLut(lut);
  // Taken before the calls, since a reallocation would replace the header's own pointer.
  const void* y = out.y.data;
  const void* uv = out.uv.data;
  cv::remap(in.y, out.y, maps.y_xy, maps.y_fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(kBlackY));
  // Both channels are given, because a Scalar of one value would leave V at 0.
  cv::remap(in.uv, out.uv, maps.uv_xy, maps.uv_fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar(kBlackUV, kBlackUV));
  ExpectInPlace(out.y, y);
  ExpectInPlace(out.uv, uv);
}

void CropResize(const mpe_vpc_pic_info& source, const mpe_vpc_crop_resize_region& region) {
  const Nv12Planes in = ViewNv12(source);
  Nv12Planes out = ViewNv12(region.dest_pic_info);
  const mpe_vpc_crop_region& crop = region.crop_region;
  const cv::Rect luma(static_cast<int>(crop.left_offset), static_cast<int>(crop.top_offset),
                      static_cast<int>(crop.crop_width), static_cast<int>(crop.crop_height));
  // One UV pair covers 2 x 2 luma pixels: a crop at (100, 40) of 640 x 480 becomes (50, 20) of 320
  // x 240. Odd values round down.
  const cv::Rect chroma(luma.x / 2, luma.y / 2, luma.width / 2, luma.height / 2);
  const void* y = out.y.data;
  const void* uv = out.uv.data;
  // Two taps alias once the scale falls below 1/2: an area filter averages every source pixel instead.
  const bool strong = 2 * out.y.cols < luma.width || 2 * out.y.rows < luma.height;
  const int filter = strong ? cv::INTER_AREA : cv::INTER_LINEAR;
  // Zero scale factors make OpenCV derive them from the two sizes.
  cv::resize(in.y(luma), out.y, out.y.size(), 0, 0, filter);
  cv::resize(in.uv(chroma), out.uv, out.uv.size(), 0, 0, filter);
  ExpectInPlace(out.y, y);
  ExpectInPlace(out.uv, uv);
}

void ConvertToBgr(const mpe_vpc_pic_info& source, const mpe_vpc_pic_info& destination) {
  const Nv12Planes in = ViewNv12(source);
  // The stride counts bytes, so a row needs at least three times the width.
  cv::Mat bgr(static_cast<int>(destination.picture_height), static_cast<int>(destination.picture_width), CV_8UC3,
              destination.picture_address, destination.picture_width_stride);
  const void* data = bgr.data;
  cv::cvtColorTwoPlane(in.y, in.uv, bgr, cv::COLOR_YUV2BGR_NV12);
  ExpectInPlace(bgr, data);
}

void UseCallingThreadOnly() {
  static std::once_flag once;
  // The setting is process-wide; concurrent first callers wait here until it has been made.
  std::call_once(once, [] { cv::setNumThreads(1); });
}

}  // namespace plat_media::vpc_ops
