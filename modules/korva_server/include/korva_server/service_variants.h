// The two builds of the Korva server: per build the program name, the log description, the provided port and the
// generated skeleton. Everything else is the same program.
#pragma once

#include <memory>

#include "korva_server/service_port.h"
#include "vexa/ap/korvaleftlidarservice/korvaleftlidarservice_skeleton.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_skeleton.h"

namespace korva_server {

inline constexpr const char* kAppId = "KORVA";

struct CalderRightService {
  using Skeleton = vexa::ap::korvarightlidarservice::skeleton::KorvaRightLiDARServiceSkeleton;
  static constexpr const char* kProgram = "calder_right";
  static constexpr const char* kAppDescription = "RightCalder";
  static constexpr const char* kPortName = "calder_right/calder_right/CalderRightPPort";
};

struct CalderLeftService {
  using Skeleton = vexa::ap::korvaleftlidarservice::skeleton::KorvaLeftLiDARServiceSkeleton;
  static constexpr const char* kProgram = "calder_left";
  static constexpr const char* kAppDescription = "LeftCalder";
  static constexpr const char* kPortName = "calder_left/calder_left/CalderLeftPPort";
};

// A build as the start-up code sees it.
struct ServerVariant {
  const char* program;
  const char* app_description;
  const char* port_name;
};

// Builds the build's port; throws what the skeleton's constructor throws.
template <typename Service>
std::unique_ptr<LidarServicePort> MakeSkeletonPort() {
  return std::make_unique<SkeletonPort<Service>>();
}

template <typename Service>
constexpr ServerVariant MakeServerVariant() {
  return ServerVariant{Service::kProgram, Service::kAppDescription, Service::kPortName};
}

}  // namespace korva_server
