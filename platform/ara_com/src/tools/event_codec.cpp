/*
 * Linear searches that turn the words typed on a tool's command line into catalog entries; the
 * pointers returned lead into the caller's vectors and hold only as long as those stay unchanged.
 */
#include "ara/com/tools/service_catalog.h"

namespace ara::com::tools {

const ServiceEntry* FindService(const std::vector<ServiceEntry>& catalog, std::string_view name) {
  for (const ServiceEntry& entry : catalog) {
    if (entry.service->name == name) return &entry;
  }
  return nullptr;
}

const EventCodec* FindEvent(const ServiceEntry& service, std::string_view id_or_name) {
  if (service.events.empty()) return nullptr;
  if (id_or_name.empty()) return &service.events.front();
  for (const EventCodec& codec : service.events) {
    // The id is compared as decimal text: "7" finds id 7, "07" does not.
    if (codec.event->name == id_or_name || std::to_string(codec.event->id) == id_or_name) return &codec;
  }
  return nullptr;
}

}  // namespace ara::com::tools
