/*
 * Ties one camera's preprocessing to the node: init prepares the preprocessing alone, while
 * runFrame, poll and finish pass it with its camera index to the node, which runs the pipelines.
 */
#include "camera_parking/parking_pipelines.h"

#include <memory>

#include "camera_parking/camera_parking.h"

namespace camera_parking {

int ParkingPipelines::init(const boost::property_tree::ptree& config, std::uint8_t first_camera_id) {
  return preprocess_.init(config, first_camera_id);  // non-zero: no picture could be made
}

void ParkingPipelines::runFrame(const plat::camera::CameraData& frame) {
  node_.runPipelines(preprocess_, preprocess_.cameraIndex(), frame);
}

void ParkingPipelines::poll() { node_.pollPipelines(preprocess_, preprocess_.cameraIndex()); }

void ParkingPipelines::finish() { node_.finishPipelines(preprocess_, preprocess_.cameraIndex()); }

PipelineFactory MediaPipelineFactory() {
  // Each call of the returned factory makes a new object for that slot.
  return [](RavuzaDeroviz& node, std::uint8_t slot) { return std::make_unique<ParkingPipelines>(node, slot); };
}

}  // namespace camera_parking
