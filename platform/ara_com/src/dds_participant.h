// Creation of the process's DDS participant, with a time limit.
#pragma once

#include <dds/dds.h>

#include <string>

#include "ara/log/logger.h"

namespace ara::com::internal::dds {

struct ParticipantSettings {
  dds_domainid_t domain_id = 0;  // ARA_COM_DOMAIN_ID
  std::string tag;               // ARA_COM_DDS_TAG
  int start_timeout_ms = 10000;  // ARA_COM_START_TIMEOUT_MS
};

// Cyclone's port mapping leaves room for domain ids up to 232.
inline constexpr dds_domainid_t kMaxDomainId = 232;

// The text of ARA_COM_DOMAIN_ID as a domain id: decimal, 0 to kMaxDomainId.
bool ParseDomainId(const char* text, dds_domainid_t* id);

// Reads the settings from the environment; logs and ignores malformed values (a malformed domain id ended the
// process when the Runtime was created, unless the environment changed since).
ParticipantSettings SettingsFromEnvironment(ara::log::Logger& log);

// The configuration of the process's DDS domain: CYCLONEDDS_URI's, or without it the shipped loopback
// configuration (built in), so that a program started without the variable stays on this machine; then the
// tag's discovery setting, if any.
std::string DomainConfiguration(const std::string& tag);

// Creates the participant. With shared memory on and no iox-roudi running Cyclone blocks inside
// this call: after the time limit it gives up (the blocked creation is left behind on its own
// thread). On failure it returns a negative value, logs the cause (the step, the domain and the
// configuration's source) as a fatal line and puts the same text in *failure.
dds_entity_t CreateParticipant(const ParticipantSettings& settings, ara::log::Logger& log, std::string* failure);

}  // namespace ara::com::internal::dds
