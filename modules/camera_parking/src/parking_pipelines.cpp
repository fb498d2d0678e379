#include "camera_parking/parking_pipelines.h"

#include <memory>

#include "camera_parking/camera_parking.h"

namespace camera_parking {

int ParkingPipelines::init(const boost::property_tree::ptree& config, std::uint8_t first_camera_id) {
  preprocess_.init(config, first_camera_id);
  return 0;  // the set-up logs its own failures; they show as failures of each frame
}

void ParkingPipelines::runFrame(const plat::camera::CameraData& frame) {
  node_.runPipelines(preprocess_, preprocess_.cameraIndex(), frame);
}

void ParkingPipelines::poll() { node_.pollPipelines(preprocess_, preprocess_.cameraIndex()); }

void ParkingPipelines::finish() { node_.finishPipelines(preprocess_, preprocess_.cameraIndex()); }

PipelineFactory MediaPipelineFactory() {
  return [](RavuzaDeroviz& node, std::uint8_t slot) { return std::make_unique<ParkingPipelines>(node, slot); };
}

}  // namespace camera_parking
