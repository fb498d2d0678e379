// perception::Cam2CamPerceptionStruct: one preprocessed camera frame whose packed BGR picture
// travels in a platform memory buffer beside the serialized fields (see field_codec/mbuf_plane.h).
#pragma once

#include <cstdint>

#include "field_codec/fields.h"
#include "field_codec/mbuf_plane.h"
#include "types/service_header.h"

namespace perception {

struct Cam2CamPerceptionStruct {
  std::int32_t dataLength = 0;    // bytes in the memory buffer
  std::uint8_t cameraIndex = 0;   // camera slot 0 to 3
  Mbuf* rawData = nullptr;        // not serialized in place: carried by the raw-data plane
  ServiceHeader header;           // frame id empty
};

}  // namespace perception

template <>
struct fields::Describe<perception::Cam2CamPerceptionStruct> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("dataLength", self.dataLength);
    f("cameraIndex", self.cameraIndex);
    f("rawData", self.rawData);
    f("header", self.header);
  }
};
