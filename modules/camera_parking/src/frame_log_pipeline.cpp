/*
 * Looks up each frame's YUV buffer and writes the frame's sequence, size and stamp to the debug
 * log; when the lookup fails, it logs an error and skips the frame.
 */
#include "camera_parking/frame_log_pipeline.h"

#include "camera_sdk/camera_hardware.h"

namespace camera_parking {

int FrameLogPipeline::init(const boost::property_tree::ptree& /*config*/, std::uint8_t /*first_camera_id*/) {
  return 0;  // nothing to set up: the frame is only read
}

void FrameLogPipeline::runFrame(const plat::camera::CameraData& frame) {
  void* address = nullptr;
  std::uint64_t size = 0;
  // Non-zero means failure; the size is then not logged.
  if (camera_sdk::CameraHardware::getYUVBuffer(address, size, frame)) {
    logger_.LogError() << "get YUV buffer failed in camera " << static_cast<unsigned>(slot_) << " with value 0x" << 1;
    return;
  }
  logger_.LogDebug() << "frame " << frame.sequence << " of camera " << static_cast<unsigned>(slot_) << ": " << size
                     << " bytes, stamp " << frame.timestampSec << "." << frame.timestampNsec;
}

}  // namespace camera_parking
