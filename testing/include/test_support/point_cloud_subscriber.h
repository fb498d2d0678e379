// A consumer of a LiDAR service's LidarPointCloudNew event, for the tests and benchmarks of every LiDAR server:
// finds the service (any instance), subscribes and keeps a copy of every sample, or (keep_points false) of its
// header only and the number of its points (copies of 33.6 MB samples would slow a benchmark's consumer down).
// Proxy is the generated proxy of any service with a LidarPointCloudNew event (the Zelvar and Korva LiDAR
// services); link generated_services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ara/com/sample_ptr.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"
#include "types/lidar_point_cloud.h"

namespace test_support {

template <typename Proxy>
class PointCloudSubscriber {
 public:
  struct Arrival {
    std::size_t points = 0;
    std::chrono::steady_clock::time_point at;
  };

  explicit PointCloudSubscriber(const char* port = "fe_test/fe_test/PointCloudRPort", bool keep_points = true)
      : keep_points_(keep_points) {
    search_ = Proxy::StartFindService(
        [this](ara::com::ServiceHandleContainer<typename Proxy::HandleType> handles, ara::com::FindServiceHandle) {
          std::lock_guard<std::mutex> lock(proxy_mutex_);
          if (proxy_ || handles.empty()) return;
          proxy_ = std::make_shared<Proxy>(handles.front());
          proxy_->LidarPointCloudNew.SetReceiveHandler([this] { Receive(); });
          proxy_->LidarPointCloudNew.Subscribe(16);
        },
        ara::core::InstanceSpecifier(port));
  }
  ~PointCloudSubscriber() {
    Proxy::StopFindService(search_);
    // Not under proxy_mutex_: UnsetReceiveHandler waits for a running handler, which takes it.
    if (std::shared_ptr<Proxy> proxy = GetProxy()) {
      proxy->LidarPointCloudNew.UnsetReceiveHandler();
      proxy->LidarPointCloudNew.Unsubscribe();
    }
  }
  PointCloudSubscriber(const PointCloudSubscriber&) = delete;
  PointCloudSubscriber& operator=(const PointCloudSubscriber&) = delete;

  bool HasProxy() {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    return proxy_ != nullptr;
  }
  std::shared_ptr<Proxy> GetProxy() {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    return proxy_;
  }
  std::vector<LidarPointCloudNew> Samples() {
    std::lock_guard<std::mutex> lock(samples_mutex_);
    return samples_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(samples_mutex_);
    return samples_.size();
  }
  // Points of every sample received, in order.
  std::vector<std::size_t> PointCounts() {
    std::lock_guard<std::mutex> lock(samples_mutex_);
    std::vector<std::size_t> counts;
    counts.reserve(arrivals_.size());
    for (const Arrival& arrival : arrivals_) counts.push_back(arrival.points);
    return counts;
  }
  // Size and arrival time of every sample received, in order.
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(samples_mutex_);
    return arrivals_;
  }
  // Waits (bounded) until at least n samples arrived.
  bool WaitForSamples(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(samples_mutex_);
    return cv_.wait_for(lock, limit, [&] { return samples_.size() >= n; });
  }

 private:
  void Receive() {
    std::shared_ptr<Proxy> proxy = GetProxy();
    proxy->LidarPointCloudNew.GetNewSamples(
        [this](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
          const auto now = std::chrono::steady_clock::now();
          std::lock_guard<std::mutex> lock(samples_mutex_);
          arrivals_.push_back(Arrival{sample->points.size(), now});
          if (keep_points_) {
            samples_.push_back(*sample);
          } else {
            samples_.push_back(LidarPointCloudNew{{}, sample->header});
          }
          cv_.notify_all();
        },
        std::numeric_limits<std::size_t>::max());
  }

  std::mutex proxy_mutex_;  // guards proxy_
  std::shared_ptr<Proxy> proxy_;
  ara::com::FindServiceHandle search_;
  const bool keep_points_;
  std::mutex samples_mutex_;  // guards samples_, arrivals_
  std::condition_variable cv_;
  std::vector<LidarPointCloudNew> samples_;
  std::vector<Arrival> arrivals_;
};

}  // namespace test_support
