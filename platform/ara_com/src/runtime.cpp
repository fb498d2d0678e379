/*
 * Builds the process-wide runtime on first use: it checks the environment settings, loads the
 * deployment table and ends the process if either cannot be used. Instance() then gives access to
 * the logger, the transport and the instance a port maps to. After construction mutex_ guards the
 * transport, the table, its source text and the set of ports already warned about. The reason why
 * the middleware is unavailable is kept apart under its own mutex, so it can be set and read
 * without a Runtime.
 */
#include "ara/com/runtime.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "ara/log/logging.h"
#include "dds_participant.h"
#include "dds_transport.h"

namespace ara::com::internal {
namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A failed
  // call gives an empty path, and CheckSettings then goes without a table unless
  // ARA_COM_DEPLOYMENT names one.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Nothing is offered or subscribed yet: the program stops before it runs under settings it did not ask for. Other
// threads may run already, so the process ends without destructors; the line goes straight to standard error.
[[noreturn]] void EndAtStartUp(const std::string& line) {
  // _Exit flushes no stdio buffers, so anything the program printed earlier is written out first.
  std::fflush(stdout);
  std::fprintf(stderr, "ara::com: %s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct UnavailableReason {
  std::mutex mutex;  // guards text
  std::string text;
};

UnavailableReason& Unavailable() {
  static UnavailableReason* reason = new UnavailableReason();  // never destroyed, like the runtime
  return *reason;
}

}  // namespace

void SetMiddlewareUnavailableReason(std::string reason) {
  std::lock_guard<std::mutex> lock(Unavailable().mutex);
  Unavailable().text = std::move(reason);
}

// Returns the error text, empty when the settings can be used; loaded_from is set only if a table
// was really loaded. An environment variable set to an empty string counts as unset.
std::string Runtime::CheckSettings(DeploymentTable* table, std::string* loaded_from) {
  const char* domain = std::getenv("ARA_COM_DOMAIN_ID");
  dds_domainid_t id = 0;
  if (domain != nullptr && *domain != '\0' && !dds::ParseDomainId(domain, &id)) {
    return std::string("ARA_COM_DOMAIN_ID \"") + domain + "\" is not a DDS domain id: a whole number from 0 to " +
           std::to_string(dds::kMaxDomainId);
  }
  std::string path;
  bool named = false;
  if (const char* env = std::getenv("ARA_COM_DEPLOYMENT"); env != nullptr && *env != '\0') {
    path = env;
    named = true;
  } else {
    const std::string exe = ExecutablePath();
    // A program /opt/demo/bin/app looks for /opt/demo/bin/app.deployment.json. This default file
    // may be missing, while one named in ARA_COM_DEPLOYMENT must exist; a file that is found but
    // fails to load is an error in both cases.
    if (!exe.empty()) path = exe + ".deployment.json";
  }
  if (path.empty()) return {};
  std::string what;
  const DeploymentErrc result = DeploymentTable::Load(path, *table, &what);
  if (result == DeploymentErrc::kOk) {
    *loaded_from = path;
    return {};
  }
  if (result == DeploymentErrc::kNotFound && !named) return {};  // no table: the defaults
  return "deployment table " + path + (named ? " (ARA_COM_DEPLOYMENT)" : "") + " cannot be used: " + what;
}

// Runs inside the initialisation of the static in Instance(), so nothing called from here may call
// Instance() again.
Runtime::Runtime() {
  std::string loaded_from;
  if (const std::string error = CheckSettings(&deployment_, &loaded_from); !error.empty()) {
    EndAtStartUp(error);
  }
  if (!loaded_from.empty()) {
    Log().LogInfo() << "deployment table " << loaded_from << ": " << deployment_.Size() << " ports";
    const char* named = std::getenv("ARA_COM_DEPLOYMENT");
    // A non-empty source also tells Lookup that a table is present.
    deployment_source_ = loaded_from + (named != nullptr && *named != '\0' ? " (ARA_COM_DEPLOYMENT)" : "");
  }
}

Runtime& Runtime::Instance() {
  // Never destroyed: DDS entities and threads may still be in use while static objects go away.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

ara::log::Logger& Runtime::Log() {
  static ara::log::Logger& logger = ara::log::CreateLogger("ACOM", "ara::com stand-in", ara::log::LogLevel::kInfo);
  return logger;
}

// The DDS transport is made only if none was set before the first call. The reference holds until
// SetTransport replaces the transport; passing null there makes the next call build a new DDS one.
transport::Transport& Runtime::Transport() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!transport_) {
    transport_ = dds::CreateDdsTransport(Log());
  }
  return *transport_;
}

void Runtime::SetTransport(std::unique_ptr<transport::Transport> transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  transport_ = std::move(transport);
}

void Runtime::SetDeployment(DeploymentTable table, std::string source) {
  std::lock_guard<std::mutex> lock(mutex_);
  deployment_ = std::move(table);
  deployment_source_ = std::move(source);
  // Warnings are given once per port and table, so a new table starts afresh.
  warned_ports_.clear();
}

// Returns null when the table lacks the port; the caller then applies the default that fallback
// describes. A port deployed for another service throws instead.
const PortDeployment* Runtime::Lookup(const ara::core::InstanceSpecifier& port, std::string_view service_name,
                                      const std::string& fallback) {
  const std::string name(port.ToString());
  std::string warning;
  const PortDeployment* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry = deployment_.Find(name);
    if (entry != nullptr && entry->service != service_name) {
      throw std::invalid_argument("port \"" + name + "\" is deployed for service " + entry->service + ", not " +
                                  std::string(service_name));
    }
    // A table that is there but lacks the port is most likely another program's: the defaults would put the
    // port on other instances than meant without a word.
    if (entry == nullptr && !deployment_source_.empty() && warned_ports_.insert(name).second) {
      warning = "deployment table " + deployment_source_ + " has no port \"" + name + "\": " + fallback;
    }
  }
  if (!warning.empty()) Log().LogWarn() << warning;
  return entry;
}

std::string Runtime::ProvidedInstance(const ara::core::InstanceSpecifier& port, std::string_view service_name) {
  const PortDeployment* entry =
      Lookup(port, service_name, "it offers " + std::string(service_name) + " instance " + kDefaultProvidedInstance);
  if (entry != nullptr && entry->instance) return *entry->instance;
  return kDefaultProvidedInstance;
}

std::optional<std::string> Runtime::RequiredInstance(const ara::core::InstanceSpecifier& port,
                                                     std::string_view service_name) {
  const PortDeployment* entry = Lookup(port, service_name, "it finds every instance of " + std::string(service_name));
  // An entry without an instance gives nullopt too, which the searches take as every instance.
  if (entry != nullptr) return entry->instance;
  return std::nullopt;
}

}  // namespace ara::com::internal

namespace ara::com {

std::string MiddlewareUnavailableReason() {
  std::lock_guard<std::mutex> lock(internal::Unavailable().mutex);
  return internal::Unavailable().text;
}

}  // namespace ara::com
