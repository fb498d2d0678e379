// The point-cloud port of one server build: a pool-mode PubWrapper on the build's generated LiDAR skeleton.
//
// Service is one of the build descriptions of service_variants.h (skeleton class and its point-cloud event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ap-cm-wrapper/pub/PubWrapper.h"
#include "ara/com/internal/skeleton/event_adapter.h"
#include "ara/log/logger.h"
#include "oriel/data_wrapper.h"
#include "oriel/point_cloud_port.h"
#include "oriel/point_cloud_refill.h"
#include "types/lidar_point_cloud.h"

namespace oriel {

using PointCloudEvent = ara::com::internal::skeleton::event::EventAdapter<LidarPointCloudNew>;

template <typename Service>
class SkeletonWrapper final
    : public ap::cm::PubWrapper<typename Service::Skeleton, PointCloudEvent, LidarPointCloudNew>,
      public PointCloudPort {
  using Base = ap::cm::PubWrapper<typename Service::Skeleton, PointCloudEvent, LidarPointCloudNew>;

 public:
  // The logger is not owned and outlives the wrapper.
  SkeletonWrapper(std::string port_name, ara::log::Logger* logger) : Base(&data_, std::move(port_name), logger) {}

  // The skeleton's LidarPointCloudNew event (the second event of ZelvLiDARService, the only one elsewhere).
  PointCloudEvent& GetEvent() override { return Service::EventOf(this->GetSkeleton()); }

  bool Init(bool with_pool) override {
    Base::Init(with_pool);
    return Base::IsInitialized();
  }
  std::string InitError() const override { return Base::InitError(); }
  std::int32_t FindFreeSample() override { return Base::FindFreeSample(); }
  PointCloudPort::Sample& GetSample(std::int32_t slot) override { return Base::GetSample(slot); }
  bool PublishRaw(std::int32_t slot) override { return Base::PublishRaw(slot); }
  std::size_t MatchedReaders() override { return Base::IsInitialized() ? GetEvent().MatchedReaders() : 0; }
  void StopOffer() override { Base::StopOffer(); }
  std::uint64_t UnacknowledgedAtStop() const override { return Base::UnacknowledgedAtStop(); }
  std::uint64_t SentWithoutReader() const override { return Base::SentWithoutReader(); }
  DataWrapper& Data() override { return data_; }
  const std::string& PortName() const override { return Base::GetPortName(); }

 private:
  DataWrapper data_;
};

}  // namespace oriel
