// Smooth NV12 test pictures, for the tests and the benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace media_fixture {

// A smooth NV12 picture: slow waves in Y, U and V that move by `shift` pixels a frame.
inline std::vector<std::uint8_t> SmoothNv12(std::uint32_t width, std::uint32_t height, int shift = 0) {
  std::vector<std::uint8_t> picture(std::size_t{width} * height * 3 / 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = (static_cast<double>(x) + shift) / 97.0;
      const double v = static_cast<double>(y) / 71.0;
      picture[std::size_t{y} * width + x] = static_cast<std::uint8_t>(126 + 90 * std::sin(u) * std::cos(v));
    }
  }
  std::uint8_t* uv = picture.data() + std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    for (std::uint32_t x = 0; x < width / 2; ++x) {
      const double u = (2.0 * x + shift) / 151.0;
      const double v = 2.0 * y / 113.0;
      uv[std::size_t{y} * width + 2 * x] = static_cast<std::uint8_t>(128 + 50 * std::sin(u + v));
      uv[std::size_t{y} * width + 2 * x + 1] = static_cast<std::uint8_t>(128 + 50 * std::cos(u - v));
    }
  }
  return picture;
}

// Frames of a smooth picture that moves 2 pixels a frame to the left, computed once for all frames.
class MovingPattern {
 public:
  MovingPattern(std::uint32_t width, std::uint32_t height, std::uint32_t frames)
      : width_(width), height_(height), wide_(width + 2 * frames), base_(SmoothNv12(wide_, height)) {}

  // Frame `index` (below `frames`) as NV12 of width x height.
  std::vector<std::uint8_t> Frame(std::uint32_t index) const {
    std::vector<std::uint8_t> frame(std::size_t{width_} * height_ * 3 / 2);
    const std::size_t shift = 2 * std::size_t{index};
    for (std::uint32_t row = 0; row < height_; ++row) {
      std::copy_n(base_.begin() + static_cast<std::ptrdiff_t>(row * std::size_t{wide_} + shift), width_,
                  frame.begin() + static_cast<std::ptrdiff_t>(row * std::size_t{width_}));
    }
    const std::size_t base_uv = std::size_t{wide_} * height_;
    const std::size_t frame_uv = std::size_t{width_} * height_;
    for (std::uint32_t row = 0; row < height_ / 2; ++row) {
      std::copy_n(base_.begin() + static_cast<std::ptrdiff_t>(base_uv + row * std::size_t{wide_} + shift), width_,
                  frame.begin() + static_cast<std::ptrdiff_t>(frame_uv + row * std::size_t{width_}));
    }
    return frame;
  }

 private:
  std::uint32_t width_, height_, wide_;
  std::vector<std::uint8_t> base_;
};

}  // namespace media_fixture
