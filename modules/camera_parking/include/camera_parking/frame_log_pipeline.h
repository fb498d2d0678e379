// The pipeline the node runs until its media pipelines exist: it reads each frame's picture from the camera
// buffer and logs its sequence, size and stamp at debug level, or the failure to get the buffer.
#pragma once

#include <cstdint>

#include "ara/log/logger.h"
#include "camera_parking/camera_pipeline.h"

namespace camera_parking {

class FrameLogPipeline final : public CameraPipeline {
 public:
  FrameLogPipeline(ara::log::Logger& logger, std::uint8_t slot) : logger_(logger), slot_(slot) {}

  int init(const boost::property_tree::ptree& config, std::uint8_t first_camera_id) override;
  int allocateMemory() override { return 0; }
  void runFrame(const plat::camera::CameraData& frame) override;

 private:
  ara::log::Logger& logger_;
  const std::uint8_t slot_;
};

}  // namespace camera_parking
