// perception::LiDAR2LiDARPerception: declared by the LiDAR and camera service interfaces; no
// program of this system fills or sends it. It carries a list of detected objects.
#pragma once

#include <cstdint>
#include <vector>

#include "field_codec/fields.h"
#include "types/service_header.h"

namespace perception {

struct LiDAR2LiDARObject {
  std::uint32_t id = 0;
  std::uint8_t classification = 0;
  float x = 0.0F;       // centre, metres
  float y = 0.0F;
  float z = 0.0F;
  float length = 0.0F;  // box size, metres
  float width = 0.0F;
  float height = 0.0F;
  float yaw = 0.0F;     // radians
};

struct LiDAR2LiDARPerception {
  std::vector<LiDAR2LiDARObject> objects;
  ServiceHeader header;
};

}  // namespace perception

template <>
struct fields::Describe<perception::LiDAR2LiDARObject> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("id", self.id);
    f("classification", self.classification);
    f("x", self.x);
    f("y", self.y);
    f("z", self.z);
    f("length", self.length);
    f("width", self.width);
    f("height", self.height);
    f("yaw", self.yaw);
  }
};

template <>
struct fields::Describe<perception::LiDAR2LiDARPerception> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("objects", self.objects);
    f("header", self.header);
  }
};
