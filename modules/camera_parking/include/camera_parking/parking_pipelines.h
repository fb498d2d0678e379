// The camera node's pipelines for one camera: its CamPreprocess (preprocessing and H.265 encoder), driven for each
// frame by RavuzaDeroviz::runPipelines.
//
// Threads: created and used by the camera's worker thread only.
#pragma once

#include <cstdint>

#include "camera_parking/cam_preprocess.h"
#include "camera_parking/camera_pipeline.h"

namespace camera_parking {

class RavuzaDeroviz;

class ParkingPipelines final : public CameraPipeline {
 public:
  ParkingPipelines(RavuzaDeroviz& node, std::uint8_t slot) : node_(node), preprocess_(slot) {}

  int init(const boost::property_tree::ptree& config, std::uint8_t first_camera_id) override;
  int allocateMemory() override { return preprocess_.allocateMemory(); }
  void runFrame(const plat::camera::CameraData& frame) override;
  bool awaitsResults() const override { return !preprocess_.framesInFlight().empty(); }
  std::chrono::milliseconds pollPeriod() const override {
    return std::chrono::milliseconds(CamPreprocess::kStreamPollMs);
  }
  void poll() override;
  void finish() override;

 private:
  RavuzaDeroviz& node_;
  CamPreprocess preprocess_;
};

// The factory nimbra runs with.
PipelineFactory MediaPipelineFactory();

}  // namespace camera_parking
