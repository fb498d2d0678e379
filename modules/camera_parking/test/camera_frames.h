// Pictures for the camera node's tests: the camera stand-in's pattern frames and the contents of remap files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plat/camera/camera_test.h"

namespace camera_parking::testing_frames {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Frame `sequence` of camera `camera_id` as the camera stand-in fills it, in ordinary memory as the camera
// library lends it.
inline std::vector<std::uint8_t> CameraFrame(std::uint32_t camera_id, std::uint64_t sequence) {
  std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 3 / 2);
  plat::camera::test::FillPattern(camera_id, sequence, frame.data(), kWidth, kHeight);
  return frame;
}

// The bytes of a remap file for 1920 x 1080: the X map (source column x + shift) or the Y map (source row y).
inline std::string ShiftMapBytes(bool x_map, int shift) {
  std::vector<float> values(std::size_t{kWidth} * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      values[std::size_t{y} * kWidth + x] =
          x_map ? static_cast<float>(static_cast<int>(x) + shift) : static_cast<float>(y);
    }
  }
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace camera_parking::testing_frames
