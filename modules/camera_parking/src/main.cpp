// nimbra: the parking camera node. Reads cameras 4 to 7 and runs each camera's pipelines on the newest frame of every
// delivery: H.265 encoding published on VisualizationSoCB, preprocessing published on
// RavuzaDerovizPerceptionService.
//
// NIMBRA_READER_WAIT_MS=<ms>: after offering both services, wait up to that long for a reader of each before the
// cameras open (for a consumer that must see every frame from the first one).
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ara/log/logging.h"
#include "camera_parking/camera_config.h"
#include "camera_parking/camera_parking.h"
#include "camera_parking/camera_table.h"
#include "camera_parking/parking_pipelines.h"
#include "stop_signal/stop_signal.h"

namespace {

constexpr const char* kUsage =
    "usage: nimbra [-h | --help]\n"
    "  Parking camera node: reads cameras 4 to 7 and, for each camera's newest frame of every delivery,\n"
    "  publishes its H.265 encoding as CameraH265Image on VisualizationSoCB and its cropped, resized picture as\n"
    "  Cam2CamPerceptionStruct on RavuzaDerovizPerceptionService. Takes no arguments; runs until SIGTERM or\n"
    "  SIGINT.\n"
    "environment:\n"
    "  CM_CONFIG_FILE_PATH    the directory of zqm_b_cam_config.ini (required)\n"
    "  NIMBRA_READER_WAIT_MS  wait up to that long for a reader of each service before the cameras are read\n"
    "  PLAT_CAMERA_FPS, PLAT_CAMERA_PACE, PLAT_CAMERA_FRAMES, PLAT_CAMERA_NV12_<id>  the camera stand-in\n"
    "  ARA_LOG_LEVEL          off to verbose: replaces the log level\n";

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) {
    std::perror("nimbra: sigaction");
    return 1;
  }
  ara::log::InitLogging("MAIN", "Main of camera", ara::log::LogLevel::kInfo,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  ara::log::Logger& logger = ara::log::CreateLogger("MAIN", "main context", ara::log::LogLevel::kInfo);
  logger.LogInfo() << "start main!";

  // The whole configuration is checked before any service or camera starts.
  if (camera_parking::GetEnvOrEmpty(camera_parking::kConfigDirVariable).empty()) {
    logger.LogFatal() << camera_parking::kConfigDirVariable << " is not set: it names the directory of "
                      << camera_parking::kConfigFileName;
    return 1;
  }
  const std::string path = camera_parking::ConfigFilePath();
  camera_parking::CameraConfig config;
  const auto errors = camera_parking::LoadCameraConfig(path, camera_parking::CameraTable(), &config);
  if (!errors.empty()) {
    for (const auto& error : errors) {
      logger.LogFatal() << "Configuration error in " << path << ": " << camera_parking::ToString(error);
    }
    return 1;
  }

  camera_parking::RavuzaDeroviz node(camera_parking::MediaPipelineFactory());
  const std::string reader_wait = camera_parking::GetEnvOrEmpty("NIMBRA_READER_WAIT_MS");
  if (!reader_wait.empty()) {
    const std::optional<std::uint32_t> wait_ms = camera_parking::ParseUnsigned32(reader_wait);
    if (!wait_ms) {
      logger.LogFatal() << "NIMBRA_READER_WAIT_MS: '" << reader_wait << "' is not a number of milliseconds";
      return 1;
    }
    node.setReaderWait(std::chrono::milliseconds(*wait_ms));
  }
  std::thread stopper([&] {
    stop.Wait();
    if (const int signal_number = common::ReceivedStopSignal(); signal_number != 0) {
      logger.LogInfo() << "Stop requested by " << common::StopSignalName(signal_number)
                       << ": stopping the cameras and the workers";
    }
    node.stop();
  });
  const bool ran = node.run(config.tree);
  stop.Request();  // also ends the stopper when run returned by itself
  stopper.join();
  // run's last lines are the summary; a fatal line said why it did not run.
  return ran ? 0 : 1;
}
