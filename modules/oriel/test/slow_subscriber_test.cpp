// A subscriber whose handler takes 200 ms a scan while packets arrive faster than the publisher can send them:
// the converted-packet queue keeps its bound, drops the oldest packets and counts them, and memory stays bounded.
// Publisher and subscriber in this process, over Cyclone DDS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "fe_check/sanitizers.h"
#include "isolated_at_start.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_logger.h"
#include "oriel/service_variants.h"
#include "test_support.h"
#include "test_support/wait_until.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"

namespace {

using namespace std::chrono_literals;
using Proxy = vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy;

// Peak resident memory of this process (VmHWM), in bytes.
std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

class SlowSubscriber {
 public:
  SlowSubscriber() {
    search_ = Proxy::StartFindService(
        [this](ara::com::ServiceHandleContainer<Proxy::HandleType> handles, ara::com::FindServiceHandle) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (proxy_ || handles.empty()) return;
          proxy_ = std::make_shared<Proxy>(handles.front());
          proxy_->LidarPointCloudNew.SetReceiveHandler([this] { Receive(); });
          proxy_->LidarPointCloudNew.Subscribe(10);
        },
        ara::core::InstanceSpecifier("orieltest/orieltest/SlowRPort"));
  }
  ~SlowSubscriber() {
    Proxy::StopFindService(search_);
    // Not under mutex_: UnsetReceiveHandler waits for a running handler, which takes it.
    std::shared_ptr<Proxy> proxy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      proxy = proxy_;
    }
    if (proxy) {
      proxy->LidarPointCloudNew.UnsetReceiveHandler();
      proxy->LidarPointCloudNew.Unsubscribe();
    }
  }
  std::size_t Received() const { return received_.load(); }

 private:
  void Receive() {
    std::shared_ptr<Proxy> proxy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      proxy = proxy_;
    }
    proxy->LidarPointCloudNew.GetNewSamples(
        [this](ara::com::SamplePtr<const LidarPointCloudNew>) {
          received_.fetch_add(1);
          std::this_thread::sleep_for(200ms);
        },
        std::numeric_limits<std::size_t>::max());
  }

  std::mutex mutex_;  // guards proxy_
  std::shared_ptr<Proxy> proxy_;
  ara::com::FindServiceHandle search_;
  std::atomic<std::size_t> received_{0};
};

constexpr bool kAddressSanitizer = FE_ADDRESS_SANITIZER != 0;

TEST(SlowSubscriber, QueueKeepsItsBoundDropsTheOldestAndMemoryStaysBounded) {
  constexpr int kFrames = 150;
  constexpr int kPacketsPerFrame = 125;
  constexpr std::uint32_t kPointsPerPacket = 1600;
  constexpr std::size_t kFramePoints = kPacketsPerFrame * kPointsPerPacket;  // 200,000
  // The queue holds at most 2 scans (12 MB of 30-byte records here); without a bound it would hold all 150
  // (900 MB). The pool, the middleware's buffers and the subscriber's cache stay far below 256 MB; AddressSanitizer
  // keeps up to 256 MB of freed blocks in its quarantine on top.
  constexpr std::size_t kGrowthBound = kAddressSanitizer ? 512u << 20 : 256u << 20;
  oriel_test::PlatformLog log;
  SlowSubscriber subscriber;
  oriel::PointCloudPublisher publisher(
      &oriel::ServerLogger(),
      oriel::MakeServerVariant<oriel::OrielService>().make_port(oriel::OrielService::kPortName, &oriel::ServerLogger()));
  publisher.Port().Data().SetPolicy(oriel::QueueFullPolicy::kDropOldest);
  ASSERT_TRUE(publisher.Start());
  ASSERT_TRUE(test_support::WaitUntil([&] { return publisher.Port().MatchedReaders() > 0; }, 30s));
  std::thread loop([&] { publisher.Run(); });

  const std::size_t before = PeakResidentBytes();
  for (int frame = 0; frame < kFrames; ++frame) {
    const oriel_test::Bytes packet = oriel_test::EnXyzPacket(static_cast<std::uint64_t>(1000 + frame), kPointsPerPacket);
    for (int i = 0; i < kPacketsPerFrame; ++i) publisher.AddPacket(oriel_test::ToConverted(packet));
  }
  publisher.RequestStop();
  loop.join();
  const std::size_t growth = PeakResidentBytes() - before;
  publisher.StopOffer();

  const oriel::QueueStatistics queue = publisher.Port().Data().Statistics();
  RecordProperty("peak_resident_growth_mib", std::to_string(growth >> 20));
  std::cout << "peak resident growth " << (growth >> 20) << " MiB, " << queue.dropped_packets << " packets dropped, "
            << publisher.PublishedSamples() << " samples published, " << subscriber.Received() << " received\n";
  EXPECT_LE(queue.limit_points, 2 * kFramePoints);
  EXPECT_LE(queue.peak_points, queue.limit_points);
  EXPECT_GT(queue.dropped_packets, 0u) << "the publisher kept up: nothing shows the bound";
  EXPECT_FALSE(log.With("Converted-packet queue full").empty());
  // One warning per episode: every warning is followed by the queue having room again before the next one.
  EXPECT_LE(log.With("Converted-packet queue full").size(), log.With("Converted-packet queue has room again").size() + 1);
  EXPECT_LT(growth, kGrowthBound);
  EXPECT_GE(publisher.PublishedSamples(), 1u);
}

}  // namespace
