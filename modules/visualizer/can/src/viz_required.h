// The visualizer's required port: CAN2SWC of CANService instance "3", every sample republished as a
// "can/SignalsToSWCs_Type" message on the visualization channel.
#pragma once

#include <string>

#include "ap-cm-wrapper/sub/SubDataWrapper.h"
#include "ap-cm-wrapper/sub/SubWrapper.h"
#include "ara/log/logger.h"
#include "plat/visual/publisher.h"
#include "types/can2swc.h"
#include "vexa/ap/canservice/canservice_proxy.h"

namespace viz {

inline constexpr const char* kVizPort = "visualization/visualization/CANVizRPort";
inline constexpr const char* kVizInstanceId = "3";
inline constexpr std::size_t kVizCacheSize = 10;
inline constexpr const char* kVizTopic = "can_data";

// Copies each received record into a message and publishes it. Runs on the middleware's receive-handler
// thread; the publisher is set before the subscription starts and only read afterwards.
class VIZ_SubDataWrapper : public ap::cm::SubDataWrapper<CAN2SWC> {
 public:
  void SetPublisher(const plat::visual::Publisher* publisher) { publisher_ = publisher; }
  void OnData(Sample sample) override;

 private:
  const plat::visual::Publisher* publisher_ = nullptr;  // not owned; lives in main
};

class VIZ_Required
    : public ap::cm::SubWrapper<vexa::ap::canservice::proxy::CANServiceProxy,
                                vexa::ap::canservice::proxy::events::CAN2SWC, CAN2SWC> {
 public:
  VIZ_Required(const std::string& port, ara::log::Logger* logger, const std::string& instance_id,
               std::size_t cache_size)
      : SubWrapper(&data_wrapper_, port, logger, instance_id, cache_size) {}
  ~VIZ_Required() override { Destroy(); }  // no sample may reach data_wrapper_ once it is gone

  vexa::ap::canservice::proxy::events::CAN2SWC& GetEvent() override { return GetProxy().CAN2SWC; }
  VIZ_SubDataWrapper& DataWrapper() { return data_wrapper_; }

 private:
  VIZ_SubDataWrapper data_wrapper_;
};

}  // namespace viz
