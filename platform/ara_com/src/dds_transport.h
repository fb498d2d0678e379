// The Cyclone DDS binding of the byte transport.
//
// Mapping: one DDS topic per event, named from the service and the event id
// ("zorera_ap_Service_instance_<Service>_e<id>", as DDS topic names take no '/', '.' or '-');
// the instance id is the DDS partition of the event's writer and readers; the sample cache size
// is a RELIABLE, KEEP_LAST reader history of that depth. Writers are RELIABLE, KEEP_LAST 16 on the network and
// with shared memory alike, so that no write waits for a reader; they write serialized samples from reused buffers
// (dds_writecdr with a serdata of their own, an iceoryx chunk with shared memory), each with the writer's GUID and
// its sequence number, from which every reader counts what it missed of each writer. Offers are instances of the
// keyed, TRANSIENT_LOCAL topic "zorera_ap_ServiceOffers" (service name, instance id): alive while a
// provider offers them, gone after StopOfferService or, for a provider that died, when its DDS
// lease expires.
#pragma once

#include <memory>
#include <string>

#include "ara/com/transport/transport.h"
#include "ara/log/logger.h"

namespace ara::com::internal::dds {

std::unique_ptr<transport::Transport> CreateDdsTransport(ara::log::Logger& log);

// "zorera_ap_Service_instance_CANService_e15226" for ("/zorera/ap/Service/instance/CANService", 15226).
std::string EventTopicName(const std::string& service_id, std::uint32_t event_id);

inline constexpr const char* kOffersTopic = "zorera_ap_ServiceOffers";

}  // namespace ara::com::internal::dds
