#include "ara/com/runtime.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "ara/log/logging.h"
#include "dds_transport.h"

namespace ara::com::internal {
namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

Runtime& Runtime::Instance() {
  // Never destroyed: DDS entities and threads may still be in use while static objects go away.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

ara::log::Logger& Runtime::Log() {
  static ara::log::Logger& logger = ara::log::CreateLogger("ACOM", "ara::com stand-in", ara::log::LogLevel::kInfo);
  return logger;
}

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

void Runtime::SetDeployment(DeploymentTable table) {
  std::lock_guard<std::mutex> lock(mutex_);
  deployment_ = std::move(table);
  deployment_loaded_ = true;
}

const PortDeployment* Runtime::Lookup(const ara::core::InstanceSpecifier& port, std::string_view service_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!deployment_loaded_) {
    deployment_loaded_ = true;
    std::string path;
    bool explicit_path = false;
    if (const char* env = std::getenv("ARA_COM_DEPLOYMENT"); env != nullptr && *env != '\0') {
      path = env;
      explicit_path = true;
    } else {
      const std::string exe = ExecutablePath();
      if (!exe.empty()) path = exe + ".deployment.json";
    }
    if (!path.empty()) {
      std::string what;
      const DeploymentErrc result = DeploymentTable::Load(path, deployment_, &what);
      if (result == DeploymentErrc::kOk) {
        Log().LogInfo() << "deployment table " << path << ": " << deployment_.Size() << " ports";
      } else if (result != DeploymentErrc::kNotFound || explicit_path) {
        Log().LogError() << "deployment table " << path << " not used: " << what;
      }
    }
  }
  const PortDeployment* entry = deployment_.Find(std::string(port.ToString()));
  if (entry != nullptr && entry->service != service_name) {
    throw std::invalid_argument("port \"" + std::string(port.ToString()) + "\" is deployed for service " +
                                entry->service + ", not " + std::string(service_name));
  }
  return entry;
}

std::string Runtime::ProvidedInstance(const ara::core::InstanceSpecifier& port, std::string_view service_name) {
  const PortDeployment* entry = Lookup(port, service_name);
  if (entry != nullptr && entry->instance) return *entry->instance;
  return kDefaultProvidedInstance;
}

std::optional<std::string> Runtime::RequiredInstance(const ara::core::InstanceSpecifier& port,
                                                     std::string_view service_name) {
  const PortDeployment* entry = Lookup(port, service_name);
  if (entry != nullptr) return entry->instance;
  return std::nullopt;
}

}  // namespace ara::com::internal
