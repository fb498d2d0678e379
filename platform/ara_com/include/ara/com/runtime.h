// Process-wide state of the stand-in: the transport and the deployment table.
//
// Deployment: every port (instance specifier) of a program maps to its service and, for provided
// ports, the instance id it offers. The table is a JSON file:
//   { "ports": { "tarnis/tarnis/CAN2SWCPPort": { "service": "CANService", "instance": "3" },
//                "tarnis/tarnis/Lat2CANRPort":  { "service": "QSVLLatService" } } }
// found, in this order, at the path in ARA_COM_DEPLOYMENT, or next to the executable as
// "<executable name>.deployment.json". Without a table (or without the port in it) a provided
// port offers instance "1" and a required port finds every instance. A required port with an
// "instance" only finds that instance. A port that a loaded table lacks (another program's table, say) is
// warned of once, at its first use: the table's file, the port and what it falls back to.
//
// Start-up errors: a table that ARA_COM_DEPLOYMENT names but that cannot be read, a table that is not a valid
// table (named or found next to the executable), and an ARA_COM_DOMAIN_ID that is not a domain id would each put
// the program on other instances or another domain than it was meant for. At the middleware's first use (the
// Runtime's creation, before anything is offered or subscribed) each ends the process: one line on standard error
// naming the variable or file and why, exit status 1.
//
// Middleware environment: ARA_COM_DOMAIN_ID (DDS domain 0 to 232, default 0), ARA_COM_DDS_TAG (a DDS
// domain tag: participants with a different tag ignore each other), CYCLONEDDS_URI (Cyclone's
// own configuration; unset, the built-in copy of config/cyclonedds-loopback.xml),
// ARA_COM_START_TIMEOUT_MS (how long creating the DDS participant may take, default 10000; with
// shared memory on and no iox-roudi running it blocks).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ara/com/transport/transport.h"
#include "ara/core/instance_specifier.h"
#include "ara/log/logger.h"

namespace ara::com::internal {

struct PortDeployment {
  std::string service;                 // service name, e.g. "CANService"
  std::optional<std::string> instance; // instance id, e.g. "3"
};

// Instance ids become DDS partition names: 1 to 64 letters, digits or '_' (no wildcards).
bool IsValidInstanceId(const std::string& id);

enum class DeploymentErrc : std::uint8_t { kOk = 0, kNotFound, kUnreadable, kMalformed };
const char* ToString(DeploymentErrc error) noexcept;

class DeploymentTable final {
 public:
  DeploymentTable() = default;

  // Parses a table; kMalformed with a message in *what when the text is not a valid table.
  static DeploymentErrc Parse(const std::string& json_text, DeploymentTable& out, std::string* what);
  static DeploymentErrc Load(const std::string& path, DeploymentTable& out, std::string* what);

  const PortDeployment* Find(const std::string& port) const;
  void Set(const std::string& port, PortDeployment deployment) { ports_[port] = std::move(deployment); }
  std::size_t Size() const noexcept { return ports_.size(); }

 private:
  std::map<std::string, PortDeployment> ports_;
};

inline constexpr const char* kDefaultProvidedInstance = "1";

// For the transport binding: the middleware could not start, for this reason (MiddlewareUnavailableReason).
void SetMiddlewareUnavailableReason(std::string reason);

class Runtime final {
 public:
  static Runtime& Instance();

  // The middleware transport; created on first use (the DDS binding unless a test replaced it).
  transport::Transport& Transport();

  // Instance id a provided port offers for the service (deployment, else "1"). Throws
  // std::invalid_argument when the deployment maps the port to a different service.
  std::string ProvidedInstance(const ara::core::InstanceSpecifier& port, std::string_view service_name);
  // Instance id a required port is limited to, if any. Throws like ProvidedInstance.
  std::optional<std::string> RequiredInstance(const ara::core::InstanceSpecifier& port,
                                              std::string_view service_name);

  // The start-up error of the environment's settings: empty when ARA_COM_DOMAIN_ID is unset or a domain id and
  // the deployment table is absent (not named) or valid, which then is in *table; else the line that names the
  // variable or file. Reads the environment and the file each time.
  static std::string CheckSettings(DeploymentTable* table, std::string* loaded_from);

  // Test hooks: replace the table or the transport before first use. Not thread-safe. `source` names the file the
  // table stands for in the warning of a port it lacks; empty (a program's own table), none is given.
  void SetDeployment(DeploymentTable table, std::string source = {});
  void SetTransport(std::unique_ptr<transport::Transport> transport);

  ara::log::Logger& Log();

 private:
  // Checks the settings (CheckSettings) and loads the table; a start-up error ends the process.
  Runtime();
  // The port's entry, or null (after the warning, at the port's first lookup, when a loaded table lacks it).
  // `fallback` says what the caller does without an entry.
  const PortDeployment* Lookup(const ara::core::InstanceSpecifier& port, std::string_view service_name,
                               const std::string& fallback);

  std::mutex mutex_;  // guards deployment_, deployment_source_, warned_ports_, transport_
  DeploymentTable deployment_;
  std::string deployment_source_;       // the file deployment_ came from; empty: none, or the program's own
  std::set<std::string> warned_ports_;  // ports deployment_ lacks that were warned of
  std::unique_ptr<transport::Transport> transport_;
};

}  // namespace ara::com::internal
