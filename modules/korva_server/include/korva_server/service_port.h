// The provided LiDAR port as KorvaLidar uses it: offer, allocate, send, withdraw. SkeletonPort implements it on a
// build's generated skeleton; tests implement it with a fake.
//
// Threads: Offer, Allocate, Send and MatchedReaders on the application thread; StopOffer after that thread ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ara/com/internal/skeleton/event_adapter.h"
#include "ara/com/sample_ptr.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"
#include "types/lidar_point_cloud.h"

namespace korva_server {

class LidarServicePort {
 public:
  using Sample = ara::com::SampleAllocateePtr<LidarPointCloudNew>;

  virtual ~LidarServicePort() = default;
  [[nodiscard]] virtual ara::com::ComErrc Offer() = 0;
  // Withdraws the offer once the readers acknowledged what was sent (bounded wait).
  virtual void StopOffer() = 0;
  // A sample to fill; empty when none can be had.
  virtual Sample Allocate() = 0;
  [[nodiscard]] virtual ara::com::ComErrc Send(Sample sample) = 0;
  // Readers matched with the point-cloud event now (0 while not offered).
  virtual std::size_t MatchedReaders() = 0;
  // Samples not acknowledged by every reader when StopOffer withdrew the offer (an upper bound).
  virtual std::uint64_t UnacknowledgedAtStop() const = 0;
};

// The port on the build's skeleton (Service: a description of service_variants.h), created with method-call
// processing mode 1 (kEvent). The constructor throws what the skeleton's does, e.g. std::invalid_argument when
// the deployment maps the port to another service.
template <typename Service>
class SkeletonPort final : public LidarServicePort {
 public:
  SkeletonPort()
      : skeleton_(ara::core::InstanceSpecifier(Service::kPortName), ara::com::MethodCallProcessingMode::kEvent) {}

  ara::com::ComErrc Offer() override { return skeleton_.OfferService(); }
  void StopOffer() override { skeleton_.StopOfferService(); }
  Sample Allocate() override { return skeleton_.LidarPointCloudNew.Allocate(); }
  ara::com::ComErrc Send(Sample sample) override { return skeleton_.LidarPointCloudNew.Send(std::move(sample)); }
  std::size_t MatchedReaders() override { return skeleton_.LidarPointCloudNew.MatchedReaders(); }
  std::uint64_t UnacknowledgedAtStop() const override {
    return skeleton_.LidarPointCloudNew.UnacknowledgedAtWithdrawal();
  }

 private:
  typename Service::Skeleton skeleton_;
};

}  // namespace korva_server
