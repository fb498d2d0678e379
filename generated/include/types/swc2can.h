// SWC2CAN: one control command for the CAN gateway.
#pragma once

#include <cstdint>

#include "field_codec/fields.h"

struct SWC2CAN {
  std::uint8_t command_index = 0;   // 0 to 12
  std::uint64_t command_value = 0;  // low 8 bits for an 8-bit command, IEEE-754 double bits for a float one
};

template <>
struct fields::Describe<SWC2CAN> {
  template <typename Self, typename F>
  static void Visit(Self& self, F&& f) {
    f("command_index", self.command_index);
    f("command_value", self.command_value);
  }
};
