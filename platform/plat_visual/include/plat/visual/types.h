// Message types of the visualization library used inside the programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::visual {

struct Header {
  std::uint32_t seq = 0;  // sequence number (unused by the programs)
  std::int32_t sec = 0;
  std::int32_t nsec = 0;
  std::string frameId;
};

struct PointXYZIR {
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  float intensity = 0.0F;
  std::uint16_t ring = 0;
};

template <typename Point>
struct PointCloud {
  Header header;
  std::vector<Point> points;
};

}  // namespace plat::visual
