// What a camera worker drives for its camera: the camera's media pipelines, behind a small interface so that
// the worker loop does not depend on how the frames are processed.
//
// Threads: one object per camera slot, created and used only by that slot's worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "plat/camera/camera_data.h"

namespace camera_parking {

class RavuzaDeroviz;

class CameraPipeline {
 public:
  virtual ~CameraPipeline() = default;

  // Set-up from the (already checked) configuration, before the worker marks itself ready. 0 on success; else the
  // worker ends the node (its frames could not be processed).
  virtual int init(const boost::property_tree::ptree& config, std::uint8_t first_camera_id) = 0;
  // Memory of every stage; 0 on success (else the same).
  virtual int allocateMemory() = 0;
  // One delivery: the newest frame of the slot, taken out of it (the slot's mutex is not held).
  virtual void runFrame(const plat::camera::CameraData& frame) = 0;
  // Whether the pipelines hold frames whose results are still to come (H.265 streams in the encoder): the worker
  // then calls poll() whenever pollPeriod() passes without a delivery.
  virtual bool awaitsResults() const { return false; }
  virtual std::chrono::milliseconds pollPeriod() const { return std::chrono::milliseconds(33); }
  // Hands on what has come meanwhile; without the slot's mutex.
  virtual void poll() {}
  // Once the camera's deliveries ended (stop), before the pipelines go: hands on what they still hold.
  virtual void finish() {}
};

// Makes the pipelines of camera slot `slot` (0 to 3); called on that slot's worker thread.
using PipelineFactory = std::function<std::unique_ptr<CameraPipeline>(RavuzaDeroviz& node, std::uint8_t slot)>;

}  // namespace camera_parking
