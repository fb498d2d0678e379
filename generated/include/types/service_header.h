// ServiceHeader: time stamp and frame id that end the service data types.
#pragma once

#include <cstdint>
#include <string>

#include "field_codec/fields.h"

struct ServiceHeader {
  std::int32_t sec = 0;   // seconds of the stamp (platform clock id 100), truncated to 32 bits
  std::int32_t nsec = 0;  // nanoseconds of the same reading
  std::string frame_id;
};

template <>
struct fields::Describe<ServiceHeader> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("sec", self.sec);
    f("nsec", self.nsec);
    f("frame_id", self.frame_id);
  }
};
