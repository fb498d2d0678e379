// nimbra: the parking camera node. Reads cameras 4 to 7 and hands each camera's newest frame of every delivery to
// that camera's pipelines; offers VisualizationSoCB and RavuzaDerovizPerceptionService.
#include <cstdio>
#include <memory>
#include <thread>

#include "ara/log/logging.h"
#include "camera_parking/camera_config.h"
#include "camera_parking/camera_parking.h"
#include "camera_parking/camera_table.h"
#include "camera_parking/frame_log_pipeline.h"
#include "stop_signal/stop_signal.h"

int main() {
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
  const std::string path = camera_parking::ConfigFilePath();
  camera_parking::CameraConfig config;
  const auto errors = camera_parking::LoadCameraConfig(path, camera_parking::CameraTable(), &config);
  if (!errors.empty()) {
    for (const auto& error : errors) {
      logger.LogFatal() << "Configuration error in " << path << ": " << camera_parking::ToString(error);
    }
    return 1;
  }

  camera_parking::RavuzaDeroviz node([](camera_parking::RavuzaDeroviz& owner, std::uint8_t slot) {
    return std::make_unique<camera_parking::FrameLogPipeline>(owner.logger(), slot);
  });
  std::thread stopper([&] {
    stop.Wait();
    if (const int signal_number = common::ReceivedStopSignal(); signal_number != 0) {
      logger.LogInfo() << "Stop requested by " << common::StopSignalName(signal_number)
                       << ": stopping the cameras and the workers";
    }
    node.stop();
  });
  node.run(config.tree);
  stop.Request();  // also ends the stopper when run returned by itself
  stopper.join();
  logger.LogInfo() << "Cameras and workers stopped";
  return 0;
}
