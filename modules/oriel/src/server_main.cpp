#include "oriel/server_main.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <filesystem>

#include "ara/exec/execution_client.h"
#include "ara/log/logging.h"
#include "config_check/config_check.h"
#include "oriel/callback_processor.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_config.h"
#include "oriel/server_logger.h"
#include "zelvar/zelv_log.h"

ZELV_LOG_FILE_NAME("server_main.cpp")

namespace oriel {
namespace {

// The start-up lines carry the function name of the program's main.
constexpr const char* kMainFunction = "main";
#define ORIEL_MAIN_LOG(level) ServerLogger().level(__FILE__, kMainFunction, __LINE__)

constexpr const char* kConfigDirVariable = "CM_CONFIG_FILE_PATH";
constexpr std::chrono::milliseconds kDonePollStep{10};

// The configuration path, or std::nullopt when there is none (the fatal line is written).
std::optional<std::string> ConfigPath(int argc, char** argv) {
  if (argc < 2) {
    ORIEL_MAIN_LOG(LogWarn) << "No argument provided for json config file.";
    const std::string directory = common::GetEnv(kConfigDirVariable);
    if (directory.empty()) {
      ORIEL_MAIN_LOG(LogFatal)
          << "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found";
      return std::nullopt;
    }
    return directory + "/config.json";
  }
  ORIEL_MAIN_LOG(LogInfo) << "argument provided for json config file.";
  return std::string(argv[1]);
}

bool PathExists(const std::string& path) {
  std::error_code error;
  // symlink_status: an entry that exists (also a dangling link) counts; ReadJsonFile reports the rest.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::int32_t OpenLidar(LidarLibrary& library, const LidarServerConfig& config) {
  if (config.use_pcap != 0) {
    zelvar::ZelvInputParam param;  // all zero
    param.source = zelvar::kZelvSourcePcap;
    // Both fit: the address is valid IPv4 text and the name's length was checked with the configuration.
    const bool fits = param.set_lidar_ip(config.lidar_ip) && param.set_file_name(config.input_filename);
    ZELV_CHECK(fits, "lidar_ip or input_filename does not fit the open record");
    param.play_rate = config.play_rate;
    param.play_round = 0;
    param.data_port = config.lidar_udp_port;
    param.message_port = config.lidar_udp_port;
    param.status_port = config.lidar_udp_port;
    return library.OpenPcap("pcap", &param);
  }
  return library.OpenLive("live", config.lidar_ip.c_str(), config.lidar_port, kLiveProtocolUdp,
                          config.lidar_udp_port);
}

void ReportState(const ara::exec::ExecutionClient& client, ara::exec::ExecutionState state) {
  // The report's result is not looked at: the server relies on nothing in return.
  static_cast<void>(client.ReportExecutionState(state));
}

}  // namespace

int RunServer(const ServerVariant& variant, LidarLibrary& library, int argc, char** argv) {
  ara::log::InitLogging(kAppId, variant.app_description, ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");

  const std::optional<std::string> path = ConfigPath(argc, argv);
  if (!path) {
    return 1;
  }
  ORIEL_MAIN_LOG(LogInfo) << "json config path: " << *path;
  if (!PathExists(*path)) {
    ORIEL_MAIN_LOG(LogError) << "json config file cannot be found";
    ORIEL_MAIN_LOG(LogError)
        << "there are 2 ways to provide json config file: 1- put it in CM_CONFIG_FILE_PATH directory. its name "
           "should be config.json. 2- provide complete path of it as argument. its name can be anything you want.";
    return 1;
  }
  if (const auto errors = ValidateConfig(*path)) {
    for (const std::string& error : *errors) {
      ORIEL_MAIN_LOG(LogError) << " - " << error;
    }
    return 1;
  }

  const ara::exec::ExecutionClient execution_client;
  ReportState(execution_client, ara::exec::ExecutionState::kRunning);
  ORIEL_MAIN_LOG(LogInfo) << "Let's produce some camera data...";

  ZLOG_INFO("zelv_api_version %s", library.ApiVersion());
  ZLOG_INFO("zelv_api_build_tag %s", library.ApiBuildTag());
  ZLOG_INFO("zelv_api_build_time %s", library.ApiBuildTime());
  library.SetLogLevel(0);

  const LidarServerConfig config = ParseConfig(*path);

  auto publisher =
      std::make_unique<PointCloudPublisher>(&ServerLogger(), variant.make_port(variant.port_name, &ServerLogger()));
  auto processor = std::make_unique<CallbackProcessor>(publisher.get());

  const std::int32_t handle = OpenLidar(library, config);
  ZELV_CHECK(handle > 0, "cannot open lidar");
  std::int32_t ret = library.SetCallbacks(handle, &message_callback, &data_callback, &status_callback, nullptr,
                                          processor.get());
  ZELV_CHECK(ret == 0, "set_callbacks failed %d", ret);
  ret = library.Start(handle);
  ZELV_CHECK(ret == 0, "start failed %d", ret);

  std::thread publisher_thread(&RunPublisher, publisher.get());

  // The publisher runs until the library reports the end of its input (a finished replay, or input that
  // cannot be read); a live LiDAR keeps the server running until it is terminated.
  while (!processor->is_done()) {
    std::this_thread::sleep_for(kDonePollStep);
  }
  ORIEL_MAIN_LOG(LogInfo) << "Done.";
  ReportState(execution_client, ara::exec::ExecutionState::kTerminating);
  ret = library.Stop(handle);
  ZELV_CHECK(ret == 0, "stop failed %d", ret);
  ret = library.Close(handle);
  ZELV_CHECK(ret == 0, "close failed %d", ret);

  // No callback runs any more: the publisher copies what is queued, sends every frame a later one closed,
  // and ends. Destroying it withdraws the service.
  publisher->RequestStop();
  publisher_thread.join();
  ORIEL_MAIN_LOG(LogInfo) << "Published " << publisher->PublishedSamples() << " point-cloud samples @ "
                          << variant.port_name;
  processor.reset();
  publisher.reset();
  return 0;
}

}  // namespace oriel
