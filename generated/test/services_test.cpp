// The service interfaces consumers outside the system rely on: names, identifiers, event ids, event order and
// data types, pinned with deliberate literals.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "vexa/ap/canservice/canservice_proxy.h"
#include "vexa/ap/canservice/canservice_skeleton.h"
#include "vexa/ap/korvaleftlidarservice/korvaleftlidarservice_skeleton.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_skeleton.h"
#include "vexa/ap/orbisperservice/ravuzaderovizperceptionservice_skeleton.h"
#include "vexa/ap/qsvllatservice/qsvllatservice_proxy.h"
#include "vexa/ap/qsvllongservice/qsvllongservice_proxy.h"
#include "vexa/ap/visualization/visualizationsocb_skeleton.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"
#include "vexa/ap/zelv3lidarservice/zelv3lidarservice_skeleton.h"
#include "vexa/ap/zelv4lidarservice/zelv4lidarservice_skeleton.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_skeleton.h"

namespace {

namespace skel = ara::com::internal::skeleton::event;
namespace prox = ara::com::internal::proxy::event;

// The classes and event members the programs name.
static_assert(std::is_same_v<decltype(vexa::ap::zelvlidarservice::skeleton::ZelvLiDARServiceSkeleton::LidarPointCloudNew),
                             skel::EventAdapter<LidarPointCloudNew>>);
// These checks run at compile time and need no service object, since decltype only names the
// member. A renamed namespace, class or event member stops the build, and so does another sample
// type.
static_assert(std::is_same_v<decltype(vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton::LidarPointCloudNew),
                             skel::EventAdapter<LidarPointCloudNew>>);
static_assert(std::is_same_v<decltype(vexa::ap::zelv3lidarservice::skeleton::Zelv3LiDARServiceSkeleton::LidarPointCloudNew),
                             skel::EventAdapter<LidarPointCloudNew>>);
static_assert(std::is_same_v<decltype(vexa::ap::zelv4lidarservice::skeleton::Zelv4LiDARServiceSkeleton::LidarPointCloudNew),
                             skel::EventAdapter<LidarPointCloudNew>>);
// The right and left services are separate classes in separate namespaces with the same sample
// type, so each needs its own check.
static_assert(
    std::is_same_v<decltype(vexa::ap::korvarightlidarservice::skeleton::KorvaRightLiDARServiceSkeleton::LidarPointCloudNew),
                   skel::EventAdapter<LidarPointCloudNew>>);
static_assert(
    std::is_same_v<decltype(vexa::ap::korvaleftlidarservice::skeleton::KorvaLeftLiDARServiceSkeleton::LidarPointCloudNew),
                   skel::EventAdapter<LidarPointCloudNew>>);
// CANService is checked from both ends: here the skeleton, which offers the event, and next the
// proxy, which receives it. Both must agree on CAN2SWC or the two sides would read different
// bytes.
static_assert(std::is_same_v<decltype(vexa::ap::canservice::skeleton::CANServiceSkeleton::CAN2SWC),
                             skel::EventAdapter<CAN2SWC>>);
static_assert(std::is_same_v<decltype(vexa::ap::canservice::proxy::CANServiceProxy::CAN2SWC), prox::EventAdapter<CAN2SWC>>);
// The lateral and longitudinal services are checked as proxies, because the programs receive these
// commands. Both use SWC2CAN, so the class and, further down, the event id tell them apart.
static_assert(std::is_same_v<decltype(vexa::ap::qsvllatservice::proxy::QSVLLatServiceProxy::SWC2CAN),
                             prox::EventAdapter<SWC2CAN>>);
static_assert(std::is_same_v<decltype(vexa::ap::qsvllongservice::proxy::QSVLLongServiceProxy::SWC2CAN),
                             prox::EventAdapter<SWC2CAN>>);
// Only the image event is pinned by member here; the service's two perception events appear in the
// table below with their ids and types.
static_assert(std::is_same_v<decltype(vexa::ap::visualization::skeleton::VisualizationSoCBSkeleton::CameraH265Image),
                             skel::EventAdapter<CameraH265Image>>);
// The class name does not follow its namespace or header directory, so a rename in either place
// would break users of the other.
static_assert(std::is_same_v<decltype(vexa::ap::orbisperservice::skeleton::RavuzaDerovizPerceptionServiceSkeleton::
                                          Cam2CamPerceptionStruct),
                             skel::EventAdapter<perception::Cam2CamPerceptionStruct>>);

// One expected service. The description is only pointed to and must outlive the case, which holds
// for the namespace-level constants used below.
struct Case {
  const ara::com::internal::ServiceDescription* description;
  const char* service_id;
  std::vector<std::string> events;  // "id type", in declaration order
};

// Flattens a description into one string per event, so a single comparison covers number, ids,
// types and order, and a failure prints readable text. No events give an empty list.
std::vector<std::string> Events(const ara::com::internal::ServiceDescription& description) {
  std::vector<std::string> events;
  for (std::size_t i = 0; i < description.event_count; ++i) {
    // Id 20619 with type LidarPointCloudNew becomes "20619 LidarPointCloudNew"; the type is
    // compared as text, so its namespace counts too.
    events.push_back(std::to_string(description.events[i].id) + " " + std::string(description.events[i].type_name));
  }
  return events;
}

TEST(ServiceInterfaces, IdentifiersEventIdsAndOrderAreTheDeployedOnes) {
  // Order matters: ZelvLiDARService must list 57993 before 20619, and swapping them fails although
  // both ids are still there. In VisualizationSoCB, 59449 and 16882 share one type, so only their
  // ids and places distinguish them. Change an entry only together with the consumers that use it.
  const std::vector<Case> cases = {
      {&vexa::ap::zelvlidarservice::kZelvLiDARServiceDescription, "/zorera/ap/Service/instance/ZelvLiDARService",
       {"57993 perception::LiDAR2LiDARPerception", "20619 LidarPointCloudNew"}},
      {&vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, "/zorera/ap/Service/instance/Zelv2LiDARService",
       {"34584 LidarPointCloudNew"}},
      {&vexa::ap::zelv3lidarservice::kZelv3LiDARServiceDescription, "/zorera/ap/Service/instance/Zelv3LiDARService",
       {"8030 LidarPointCloudNew"}},
      {&vexa::ap::zelv4lidarservice::kZelv4LiDARServiceDescription, "/zorera/ap/Service/instance/Zelv4LiDARService",
       {"55541 LidarPointCloudNew"}},
      {&vexa::ap::korvarightlidarservice::kKorvaRightLiDARServiceDescription,
       "/zorera/ap/Service/instance/KorvaRightLiDARService", {"28815 LidarPointCloudNew"}},
      {&vexa::ap::korvaleftlidarservice::kKorvaLeftLiDARServiceDescription,
       "/zorera/ap/Service/instance/KorvaLeftLiDARService", {"29021 LidarPointCloudNew"}},
      {&vexa::ap::canservice::kCANServiceDescription, "/zorera/ap/Service/instance/CANService", {"15226 CAN2SWC"}},
      {&vexa::ap::qsvllatservice::kQSVLLatServiceDescription, "/zorera/ap/Service/instance/QSVLLatService",
       {"30378 SWC2CAN"}},
      {&vexa::ap::qsvllongservice::kQSVLLongServiceDescription, "/zorera/ap/Service/instance/QSVLLongService",
       {"20663 SWC2CAN"}},
      {&vexa::ap::visualization::kVisualizationSoCBDescription, "/zorera/ap/Service/instance/VisualizationSoCB",
       {"7559 CameraH265Image", "59449 perception::LiDAR2LiDARPerception", "16882 perception::LiDAR2LiDARPerception"}},
      {&vexa::ap::orbisperservice::kRavuzaDerovizPerceptionServiceDescription,
       "/zorera/ap/Service/instance/RavuzaDerovizPerceptionService", {"41953 perception::Cam2CamPerceptionStruct"}},
  };
  for (const Case& c : cases) {
    // Adds the service to any failure message from this pass; the checks do not stop the loop, so
    // one run reports all the services that differ.
    SCOPED_TRACE(c.service_id);
    EXPECT_EQ(c.description->ServiceId(), c.service_id);
    EXPECT_EQ(Events(*c.description), c.events);
  }
}

}  // namespace
