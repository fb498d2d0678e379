// CameraH265Image: one H.265-encoded camera frame.
#pragma once

#include <cstdint>
#include <vector>

#include "field_codec/fields.h"
#include "types/service_header.h"

struct CameraH265Image {
  std::int32_t tag = 0;            // always 20 from the camera node
  std::uint8_t cameraIndex = 0;    // camera slot 0 to 3
  std::vector<std::uint8_t> data;  // the H.265 stream of one frame
  ServiceHeader header;            // frame id "plat_camera_instance_71"
  bool isKeyFrame = false;
};

template <>
struct fields::Describe<CameraH265Image> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("tag", self.tag);
    f("cameraIndex", self.cameraIndex);
    f("data", self.data);
    f("header", self.header);
    f("isKeyFrame", self.isKeyFrame);
  }
};
