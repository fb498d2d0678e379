// The four builds of the Zelvar server: per build the program name, the log description, the provided port
// and the generated skeleton with its point-cloud event. Everything else is the same program.
#pragma once

#include <memory>

#include "ara/log/logger.h"
#include "oriel/point_cloud_port.h"
#include "oriel/skeleton_wrapper.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"
#include "vexa/ap/zelv3lidarservice/zelv3lidarservice_skeleton.h"
#include "vexa/ap/zelv4lidarservice/zelv4lidarservice_skeleton.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_skeleton.h"

namespace oriel {

inline constexpr const char* kAppId = "ZELV1";

struct OrielService {
  using Skeleton = vexa::ap::zelvlidarservice::skeleton::ZelvLiDARServiceSkeleton;
  static constexpr const char* kProgram = "oriel";
  static constexpr const char* kAppDescription = "ORIEL_FRONT1";
  static constexpr const char* kPortName = "oriel/oriel/OrielPPort";
  // The skeleton declares LiDAR2LiDARPerception first; it is offered and never sent.
  static PointCloudEvent& EventOf(Skeleton& skeleton) { return skeleton.LidarPointCloudNew; }
};

struct Oriel2Service {
  using Skeleton = vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton;
  static constexpr const char* kProgram = "oriel2";
  static constexpr const char* kAppDescription = "ORIEL2_FRONT";
  static constexpr const char* kPortName = "oriel2/oriel2/Oriel2PPort";
  static PointCloudEvent& EventOf(Skeleton& skeleton) { return skeleton.LidarPointCloudNew; }
};

struct Oriel3Service {
  using Skeleton = vexa::ap::zelv3lidarservice::skeleton::Zelv3LiDARServiceSkeleton;
  static constexpr const char* kProgram = "oriel3";
  static constexpr const char* kAppDescription = "ORIEL3_FRONT";
  static constexpr const char* kPortName = "oriel3/oriel3/Oriel3PPort";
  static PointCloudEvent& EventOf(Skeleton& skeleton) { return skeleton.LidarPointCloudNew; }
};

struct Oriel4Service {
  using Skeleton = vexa::ap::zelv4lidarservice::skeleton::Zelv4LiDARServiceSkeleton;
  static constexpr const char* kProgram = "oriel4";
  static constexpr const char* kAppDescription = "ORIEL4";
  static constexpr const char* kPortName = "oriel4/oriel4/Oriel4PPort";
  static PointCloudEvent& EventOf(Skeleton& skeleton) { return skeleton.LidarPointCloudNew; }
};

// A build as the start-up code sees it.
struct ServerVariant {
  const char* program;
  const char* app_description;
  const char* port_name;
  std::unique_ptr<PointCloudPort> (*make_port)(const char* port_name, ara::log::Logger* logger);
};

template <typename Service>
std::unique_ptr<PointCloudPort> MakeSkeletonWrapper(const char* port_name, ara::log::Logger* logger) {
  return std::make_unique<SkeletonWrapper<Service>>(port_name, logger);
}

template <typename Service>
constexpr ServerVariant MakeServerVariant() {
  return ServerVariant{Service::kProgram, Service::kAppDescription, Service::kPortName,
                       &MakeSkeletonWrapper<Service>};
}

}  // namespace oriel
