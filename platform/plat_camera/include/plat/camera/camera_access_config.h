// One row of the camera table that a program hands to CameraInit.
#pragma once

#include <cstdint>
#include <string>

namespace plat::camera {

struct CameraAccessConfig {
  std::string model;             // sensor and module model
  std::uint32_t cameraId = 0;    // id reported with every delivery; unique in the table
  std::uint32_t value2 = 0;      // link and sensor settings: passed through, recorded
  std::uint32_t value3 = 0;
  std::uint32_t width = 0;       // frame width in pixels; non-zero and even
  std::uint32_t height = 0;      // frame height in pixels; non-zero and even
  std::uint32_t value6 = 0;
  std::uint32_t value7 = 0;
  std::uint32_t value8 = 0;
  std::string format;            // pixel format; only "YUV420_NV12"
  std::uint32_t lastValue = 0;
};

}  // namespace plat::camera
