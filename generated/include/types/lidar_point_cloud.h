// LidarPointCloudNew: one LiDAR scan frame, the points in the order the writer copied them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "field_codec/fields.h"
#include "field_codec/serialize.h"
#include "types/service_header.h"

struct LidarPoint {
  float x = 0.0F;                // metres, in the LiDAR's frame
  float y = 0.0F;
  float z = 0.0F;
  std::uint16_t intensity = 0;
  std::uint8_t ring = 0;         // scan line, low 8 bits
  std::uint8_t reserved = 0;     // always 0
};

static_assert(std::is_trivially_copyable_v<LidarPoint>, "points are copied as one block");
static_assert(sizeof(LidarPoint) == 16 && alignof(LidarPoint) == 4, "consumers read 16-byte records");
static_assert(offsetof(LidarPoint, x) == 0 && offsetof(LidarPoint, y) == 4 && offsetof(LidarPoint, z) == 8 &&
                  offsetof(LidarPoint, intensity) == 12 && offsetof(LidarPoint, ring) == 14 &&
                  offsetof(LidarPoint, reserved) == 15,
              "consumers read x, y, z, intensity, ring, reserved at fixed offsets");

struct LidarPointCloudNew {
  std::vector<LidarPoint> points;
  ServiceHeader header;
};

template <>
struct fields::Describe<LidarPoint> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("x", self.x);
    f("y", self.y);
    f("z", self.z);
    f("intensity", self.intensity);
    f("ring", self.ring);
    f("reserved", self.reserved);
  }
};

// The point sequence goes on the wire as one block of 16-byte records.
template <>
struct fields::BlockCopyable<LidarPoint> : std::true_type {};

template <>
struct fields::Describe<LidarPointCloudNew> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("points", self.points);
    f("header", self.header);
  }
};
