// The two provided ports of the camera node, both publish wrappers in plain mode, and their data wrappers.
//
// Each port has one data wrapper shared by the four camera workers; the caller serialises setting it and
// publishing with the port's publish mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ap-cm-wrapper/pub/PubDataWrapper.h"
#include "ap-cm-wrapper/pub/PubWrapper.h"
#include "ara/com/internal/skeleton/event_adapter.h"
#include "ara/log/logger.h"
#include "plat/visual/types.h"
#include "types/cam2cam_perception.h"
#include "types/camera_h265_image.h"
#include "vexa/ap/orbisperservice/ravuzaderovizperceptionservice_skeleton.h"
#include "vexa/ap/visualization/visualizationsocb_skeleton.h"

namespace camera_parking {

constexpr const char* kVisualizationPort = "nimbra/nimbra/Orbis2VisualizationPPort";
constexpr const char* kPerceptionPort = "nimbra/nimbra/Orbis2OrbisPerceptionPPort";

// One encoded frame inside the process.
struct EncodedImage {
  plat::visual::Header header;
  std::vector<std::uint8_t> data;
};

class Orbis2Visualization_PubDataWrapper final : public ap::cm::PubDataWrapper<CameraH265Image> {
 public:
  static constexpr std::int32_t kTag = 20;

  void FillSample(Sample& sample) override;
  void SetImage(EncodedImage image, std::uint8_t camera_index, bool key_frame);

 private:
  EncodedImage image_;
  std::uint8_t camera_index_ = 0;
  bool key_frame_ = false;
};

class Orbis2OrbisPerception_PubDataWrapper final : public ap::cm::PubDataWrapper<perception::Cam2CamPerceptionStruct> {
 public:
  void FillSample(Sample& sample) override;
  // Seconds and nanoseconds go into the header's 32-bit fields as their low 32 bits.
  void SetFrame(Mbuf* buffer, std::uint8_t camera_index, std::uint32_t data_length, std::uint64_t nanoseconds,
                std::uint64_t seconds);

 private:
  Mbuf* buffer_ = nullptr;
  std::uint32_t camera_index_ = 0;
  std::uint32_t data_length_ = 0;
  std::uint64_t nanoseconds_ = 0;
  std::uint64_t seconds_ = 0;
};

using VisualizationSkeleton = vexa::ap::visualization::skeleton::VisualizationSoCBSkeleton;
using PerceptionSkeleton = vexa::ap::orbisperservice::skeleton::RavuzaDerovizPerceptionServiceSkeleton;
template <typename T>
using SkeletonEvent = ara::com::internal::skeleton::event::EventAdapter<T>;

class Orbis2Visualization_Provide final
    : public ap::cm::PubWrapper<VisualizationSkeleton, SkeletonEvent<CameraH265Image>, CameraH265Image> {
 public:
  explicit Orbis2Visualization_Provide(ara::log::Logger* logger) : PubWrapper(&data_, kVisualizationPort, logger) {}
  SkeletonEvent<CameraH265Image>& GetEvent() override { return GetSkeleton().CameraH265Image; }
  Orbis2Visualization_PubDataWrapper& data() noexcept { return data_; }

 private:
  Orbis2Visualization_PubDataWrapper data_;
};

class Orbis2OrbisPerception_Provide final
    : public ap::cm::PubWrapper<PerceptionSkeleton, SkeletonEvent<perception::Cam2CamPerceptionStruct>,
                                perception::Cam2CamPerceptionStruct> {
 public:
  explicit Orbis2OrbisPerception_Provide(ara::log::Logger* logger) : PubWrapper(&data_, kPerceptionPort, logger) {}
  SkeletonEvent<perception::Cam2CamPerceptionStruct>& GetEvent() override {
    return GetSkeleton().Cam2CamPerceptionStruct;
  }
  Orbis2OrbisPerception_PubDataWrapper& data() noexcept { return data_; }

 private:
  Orbis2OrbisPerception_PubDataWrapper data_;
};

// Constructs both ports and offers both services: the visualization port first, then the perception port; a port
// whose service cannot be offered ends the set-up (SetUpError), the perception port is then not offered. Destroyed
// in the reverse order.
class ParkingCameraProviders {
 public:
  explicit ParkingCameraProviders(ara::log::Logger& logger);
  ParkingCameraProviders(const ParkingCameraProviders&) = delete;
  ParkingCameraProviders& operator=(const ParkingCameraProviders&) = delete;

  // Empty when both services are offered; else the port that is not, what failed and the middleware's reason:
  // "CameraH265Image offer failed (middleware unavailable: <reason>) @ nimbra/nimbra/Orbis2VisualizationPPort".
  const std::string& SetUpError() const noexcept { return set_up_error_; }

  Orbis2Visualization_Provide visualization;
  Orbis2OrbisPerception_Provide perception;

 private:
  std::string set_up_error_;
};

}  // namespace camera_parking
