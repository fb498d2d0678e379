// Configuration files read at start: oriel's JSON configuration (its checks, then what start-up does with a file
// that passed them) and the middleware's deployment table of a program.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "ara/com/runtime.h"
#include "ara/core/instance_specifier.h"
#include "ara/log/sink.h"
#include "config_check/config_check.h"
#include "fuzz_support/check.h"
#include "fuzz_support/memory_file.h"
#include "oriel/server_config.h"
#include "zelvar/zelv_client_types.h"

namespace {

fuzz_support::MemoryFile* config_file = nullptr;

// A file that passed the checks starts the server: its texts fit the library's open record whole.
void CheckOrielConfiguration(const std::string& text) {
  FUZZ_CHECK(config_file->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::optional<std::vector<std::string>> errors = oriel::ValidateConfig(config_file->path());
  if (errors) {
    FUZZ_CHECK(!errors->empty());
    return;
  }
  const oriel::LidarServerConfig config = oriel::ParseConfig(config_file->path());
  FUZZ_CHECK(common::IsValidIPv4(config.lidar_ip));
  zelvar::ZelvInputParam param;
  FUZZ_CHECK(param.set_lidar_ip(config.lidar_ip));
  FUZZ_CHECK(param.set_file_name(config.input_filename));
  FUZZ_CHECK(config.play_rate >= 0);
}

// A table that parsed holds only valid ports, services and instance ids.
void CheckDeploymentTable(const std::string& text) {
  ara::com::internal::DeploymentTable table;
  std::string what;
  const ara::com::internal::DeploymentErrc result = ara::com::internal::DeploymentTable::Parse(text, table, &what);
  if (result != ara::com::internal::DeploymentErrc::kOk) {
    FUZZ_CHECK(!what.empty());
    return;
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  FUZZ_CHECK(reader->parse(text.data(), text.data() + text.size(), &root, nullptr));
  const std::vector<std::string> ports = root["ports"].getMemberNames();
  FUZZ_CHECK(table.Size() == ports.size());
  for (const std::string& port : ports) {
    FUZZ_CHECK(ara::core::InstanceSpecifier::IsValid(port));
    const ara::com::internal::PortDeployment* deployment = table.Find(port);
    FUZZ_CHECK(deployment != nullptr && !deployment->service.empty());
    if (deployment->instance) FUZZ_CHECK(ara::com::internal::IsValidInstanceId(*deployment->instance));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ara::log::SetLogSink([](const ara::log::LogRecord&) {});  // the readers' lines are not what is tested
  config_file = new fuzz_support::MemoryFile("config.json");
  FUZZ_CHECK(!config_file->path().empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckOrielConfiguration(text);
  CheckDeploymentTable(text);
  return 0;
}
