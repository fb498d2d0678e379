// Static description of a service interface, as the generated skeletons and proxies carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ara::com::internal {

inline constexpr std::string_view kServiceIdPrefix = "/zorera/ap/Service/instance/";

struct EventDescription {
  std::string_view name;     // member name in the generated classes, e.g. "CAN2SWC"
  std::uint32_t id;          // event (entity) id, e.g. 15226
  std::string_view type_name;  // e.g. "CAN2SWC", "perception::LiDAR2LiDARPerception"
};

struct ServiceDescription {
  std::string_view name;  // "CANService"
  const EventDescription* events;
  std::size_t event_count;

  std::string ServiceId() const { return std::string(kServiceIdPrefix) + std::string(name); }
};

}  // namespace ara::com::internal
