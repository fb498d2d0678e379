#include "dds_participant.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "console_lines/line_queue.h"
#include "default_dds_configuration.h"
#include "shared_memory_daemon.h"

namespace ara::com::internal::dds {
namespace {

bool ParseInt(const char* text, long min, long max, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

bool IsValidTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-') return false;
  }
  return true;
}

// Cyclone's own lines (a malformed packet received, a peer lost, ...) go to standard error through its line
// queue instead of Cyclone's blocking write: a reader of standard error that stops reading never holds up the
// middleware's receive threads, and so never the samples they deliver or the end of the process.
void QueueDdsLine(void*, const dds_log_data_t* data) {
  if (data == nullptr || data->message == nullptr) return;
  try {
    // The header (time, domain, thread) precedes the message in Cyclone's buffer.
    std::string line(data->message - data->hdrsize, data->hdrsize + data->size);
    line += '\n';
    static_cast<void>(console::Err().Write(line));
  } catch (...) {
    // No memory for the line: it is lost.
  }
  // Cyclone aborts once a fatal line's sink returns: the line is out first, within a bound.
  if ((data->priority & DDS_LC_FATAL) != 0) static_cast<void>(console::Err().Flush(console::kExitFlushBound));
}

// Before the first domain: a domain takes Cyclone's sinks as they are when it is created.
void RouteDdsLinesToTheConsoleQueue() {
  static std::once_flag once;
  std::call_once(once, [] { dds_set_log_sink(&QueueDdsLine, nullptr); });
}

// Where the domain's configuration comes from, for the line that names it.
std::string ConfigurationSource() {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  if (uri == nullptr || *uri == '\0') return "the built-in loopback configuration (CYCLONEDDS_URI unset)";
  return std::string("the configuration of CYCLONEDDS_URI (") + uri + ")";
}

}  // namespace

bool ParseDomainId(const char* text, dds_domainid_t* id) {
  long value = 0;
  // Digits only: strtol would take a sign or leading blanks.
  if (text == nullptr || *text < '0' || *text > '9' || !ParseInt(text, 0, kMaxDomainId, &value)) return false;
  *id = static_cast<dds_domainid_t>(value);
  return true;
}

ParticipantSettings SettingsFromEnvironment(ara::log::Logger& log) {
  ParticipantSettings settings;
  long value = 0;
  const char* domain = std::getenv("ARA_COM_DOMAIN_ID");
  if (domain != nullptr && *domain != '\0' && !ParseDomainId(domain, &settings.domain_id)) {
    log.LogError() << "ARA_COM_DOMAIN_ID \"" << domain << "\" is not a domain id 0 to " << kMaxDomainId << "; using 0";
  }
  if (const char* env = std::getenv("ARA_COM_DDS_TAG"); env != nullptr && *env != '\0') {
    if (IsValidTag(env)) {
      settings.tag = env;
    } else {
      log.LogError() << "ARA_COM_DDS_TAG \"" << env << "\" ignored: letters, digits, '_' and '-' only";
    }
  }
  if (const char* env = std::getenv("ARA_COM_START_TIMEOUT_MS"); env != nullptr) {
    if (ParseInt(env, 1, 600000, &value)) {
      settings.start_timeout_ms = static_cast<int>(value);
    } else {
      log.LogError() << "ARA_COM_START_TIMEOUT_MS \"" << env << "\" ignored";
    }
  }
  return settings;
}

std::string DomainConfiguration(const std::string& tag) {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  std::string config = uri != nullptr && *uri != '\0' ? uri : kDefaultDdsConfiguration;
  if (!tag.empty()) config += ",<Discovery><Tag>" + tag + "</Tag></Discovery>";
  return config;
}

dds_entity_t CreateParticipant(const ParticipantSettings& settings, ara::log::Logger& log, std::string* failure) {
  RouteDdsLinesToTheConsoleQueue();
  // iceoryx aborts the process when it cannot map the daemon's memory.
  if (std::string unmappable = SharedMemoryNotMappable(DomainConfiguration(settings.tag)); !unmappable.empty()) {
    unmappable = "DDS participant of domain " + std::to_string(settings.domain_id) + " not created: " + unmappable;
    log.LogFatal() << unmappable;
    if (failure != nullptr) *failure = std::move(unmappable);
    return DDS_RETCODE_PRECONDITION_NOT_MET;
  }
  struct Created {
    dds_entity_t entity = 0;
    bool domain_failed = false;  // the domain (Cyclone's configuration) was refused, not the participant
  };
  // Runs on its own thread so that a creation blocked on a missing RouDi cannot hang the caller.
  auto result = std::make_shared<std::promise<Created>>();
  std::future<Created> done = result->get_future();
  std::thread([settings, result] {
    // An explicit domain: Cyclone reads CYCLONEDDS_URI only for the domains it creates itself. A domain this
    // process already has is kept.
    const std::string config = DomainConfiguration(settings.tag);
    const dds_entity_t domain = dds_create_domain(settings.domain_id, config.c_str());
    if (domain < 0 && domain != DDS_RETCODE_PRECONDITION_NOT_MET) {
      result->set_value({domain, true});
      return;
    }
    result->set_value({dds_create_participant(settings.domain_id, nullptr, nullptr), false});
  }).detach();

  std::string reason;
  dds_entity_t participant = DDS_RETCODE_TIMEOUT;
  if (done.wait_for(std::chrono::milliseconds(settings.start_timeout_ms)) != std::future_status::ready) {
    reason = "DDS participant of domain " + std::to_string(settings.domain_id) + " not created within " +
             std::to_string(settings.start_timeout_ms) +
             " ms; with shared memory on (CYCLONEDDS_URI) iox-roudi must be running";
  } else {
    const Created created = done.get();
    participant = created.entity;
    if (participant < 0 && created.domain_failed) {
      // Cyclone's own lines before this one say what it refused.
      reason = "DDS domain " + std::to_string(settings.domain_id) + " not created with " + ConfigurationSource() +
               ": " + dds_strretcode(participant);
    } else if (participant < 0) {
      reason = "DDS participant of domain " + std::to_string(settings.domain_id) +
               " not created: " + dds_strretcode(participant) + " (check CYCLONEDDS_URI)";
    }
  }
  if (!reason.empty()) {
    log.LogFatal() << reason;
    if (failure != nullptr) *failure = std::move(reason);
  }
  return participant;
}

}  // namespace ara::com::internal::dds
