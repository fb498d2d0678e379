// The services of the system with a JSON codec per event, for the command-line tools.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ara/com/internal/service_description.h"
#include "fields/json.h"
#include "fields/serialize.h"

namespace ara::com::tools {

struct EventCodec {
  const internal::EventDescription* event = nullptr;
  // Serialized sample -> one line of JSON; false (and *error) when the bytes do not decode.
  std::function<bool(const std::uint8_t* data, std::size_t size, const fields::JsonOptions& options,
                     std::string* line, std::string* error)>
      to_json;
  // JSON -> serialized sample; false (and *error) when the JSON does not fit the type.
  std::function<bool(const Json::Value& json, std::vector<std::uint8_t>* bytes, std::string* error)> from_json;
};

struct ServiceEntry {
  const internal::ServiceDescription* service = nullptr;
  std::vector<EventCodec> events;
};

// Every service of the system (defined by the generated_service_catalog target).
const std::vector<ServiceEntry>& ServiceCatalog();

// The entry of a service name ("CANService"), or null.
const ServiceEntry* FindService(const std::vector<ServiceEntry>& catalog, std::string_view name);
// The event with this id or member name ("15226" or "CAN2SWC"); the first event for an empty text.
const EventCodec* FindEvent(const ServiceEntry& service, std::string_view id_or_name);

template <typename T>
EventCodec MakeEventCodec(const internal::EventDescription& event) {
  EventCodec codec;
  codec.event = &event;
  codec.to_json = [](const std::uint8_t* data, std::size_t size, const fields::JsonOptions& options,
                     std::string* line, std::string* error) {
    T sample{};
    const fields::DecodeStatus status = fields::DeserializeFrom(data, size, sample);
    if (status != fields::DecodeStatus::kOk) {
      *error = fields::ToString(status);  // the decode released what it had adopted
      return false;
    }
    *line = fields::ToJsonLine(fields::ToJson(sample, options));
    fields::ReleaseReceivedRawData(sample);  // printed: the tool keeps no buffer
    return true;
  };
  codec.from_json = [](const Json::Value& json, std::vector<std::uint8_t>* bytes, std::string* error) {
    T sample{};
    if (!fields::FromJson(json, sample, error)) return false;
    *bytes = fields::Serialize(sample);
    return true;
  };
  return codec;
}

// Entry points of cm_echo and cm_send; they return the process's exit status.
int RunEcho(const std::vector<ServiceEntry>& catalog, int argc, const char* const* argv);
int RunSend(const std::vector<ServiceEntry>& catalog, int argc, const char* const* argv);

}  // namespace ara::com::tools
