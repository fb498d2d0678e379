// The wrappers over real generated services of the ara::com stand-in, provider and consumer in one
// process. Built twice: over the in-process transport and (WRAPPER_TEST_OVER_DDS) over Cyclone DDS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ap-cm-wrapper/pub/PubWrapper.h"
#include "ap-cm-wrapper/sub/SubWrapper.h"
#include "ara/com/runtime.h"
#include "ara/log/logging.h"
#include "ara/log/sink.h"
#include "test_support/wait_until.h"
#include "vexa/ap/canservice/canservice_proxy.h"
#include "vexa/ap/canservice/canservice_skeleton.h"
#include "vexa/ap/qsvllatservice/qsvllatservice_proxy.h"
#include "vexa/ap/qsvllatservice/qsvllatservice_skeleton.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"
#if WRAPPER_TEST_OVER_DDS
// The suite is named after its transport, so the two builds report the same tests under different
// names.
#define WRAPPER_SUITE WrapperOverDds
#else
#include "ara/com/transport/in_process_transport.h"
#define WRAPPER_SUITE WrapperOverInProcess
#endif

namespace {

using test_support::WaitUntil;

namespace can = vexa::ap::canservice;
namespace lat = vexa::ap::qsvllatservice;
namespace zelv2 = vexa::ap::zelv2lidarservice;

// These names are the keys of the deployment table below. Some are also spelled out in the
// expected InitError texts and in the log line one test searches for, so a rename has to reach
// those too.
constexpr const char* kCanProvidePort = "wraptest/wraptest/CAN2SWCPPort";
constexpr const char* kCanRequirePort = "wraptest/wraptest/CANRPort";
constexpr const char* kLat12Port = "wraptest/wraptest/Lat12PPort";
constexpr const char* kLat13Port = "wraptest/wraptest/Lat13PPort";
constexpr const char* kLatRequirePort = "wraptest/wraptest/LatRPort";
constexpr const char* kLidarProvidePort = "wraptest/wraptest/Zelv2PPort";
constexpr const char* kLidarRequirePort = "wraptest/wraptest/Zelv2RPort";
constexpr const char* kMisdeployedProvidePort = "wraptest/wraptest/MisdeployedPPort";  // QSVLLatService's
constexpr const char* kMisdeployedRequirePort = "wraptest/wraptest/MisdeployedRPort";  // QSVLLatService's

// Before the first use of the stand-in in this process: the deployment of the test's ports and an
// isolated middleware.
[[maybe_unused]] const bool kMiddlewareReady = [] {
#if WRAPPER_TEST_OVER_DDS
  const std::string pid = std::to_string(getpid());
  // Gives 1 to 99: pid 12345 leaves 69, so domain 70. Pids 100 and 199 both give domain 2, which
  // is why the tag below carries the whole pid.
  setenv("ARA_COM_DOMAIN_ID", std::to_string(1 + getpid() % 99).c_str(), 1);  // below the ephemeral ports
  setenv("ARA_COM_DDS_TAG", ("ap_cm_wrapper_test_" + pid).c_str(), 1);
#else
  ara::com::internal::Runtime::Instance().SetTransport(std::make_unique<ara::com::transport::InProcessTransport>());
#endif
  // Provided ports name their instance here. Required ports leave it open, and the subscriber
  // classes pass theirs to the SubWrapper constructor.
  ara::com::internal::DeploymentTable table;
  table.Set(kCanProvidePort, {"CANService", std::string("3")});
  table.Set(kCanRequirePort, {"CANService", std::nullopt});
  table.Set(kLat12Port, {"QSVLLatService", std::string("12")});
  table.Set(kLat13Port, {"QSVLLatService", std::string("13")});
  table.Set(kLatRequirePort, {"QSVLLatService", std::nullopt});
  table.Set(kLidarProvidePort, {"Zelv2LiDARService", std::string("1")});
  table.Set(kLidarRequirePort, {"Zelv2LiDARService", std::nullopt});
  // Has the same instance as kCanProvidePort, so the misdeployment test differs from a working
  // set-up in the service name alone.
  table.Set(kMisdeployedProvidePort, {"QSVLLatService", std::string("3")});
  table.Set(kMisdeployedRequirePort, {"QSVLLatService", std::nullopt});
  ara::com::internal::Runtime::Instance().SetDeployment(table);
  return true;
}();

ara::log::Logger* TestLogger() {
  // At kVerbose the level holds no record back, which the test that counts proxy creation lines in
  // a log sink relies on.
  return &ara::log::CreateLogger("WRAP", "wrapper service test", ara::log::LogLevel::kVerbose);
}

// Keeps what a data wrapper received, for the test thread to look at.
template <typename V>
class Received {
 public:
  void Add(V value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(std::move(value));
  }
  // Returns a copy, so the test can walk the values without the lock while samples are still being
  // delivered.
  std::vector<V> Values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards values_
  std::vector<V> values_;
};

// ------------------------------------------------------------------------------------------------
// CANService, plain mode, as the gateway and the visualizer use it.

class CanPubData : public ap::cm::PubDataWrapper<CAN2SWC> {
 public:
  void Set(double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = speed;
  }
  // Reads the speed at the time the sample is filled, so a Set() has to come before the Publish()
  // that should carry it.
  void FillSample(Sample& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sample->VCU_Info_1_Signals.current_speed = speed_;
  }

 private:
  std::mutex mutex_;  // guards speed_
  double speed_ = 0.0;
};

class CanProvide
    : public ap::cm::PubWrapper<can::skeleton::CANServiceSkeleton, can::skeleton::events::CAN2SWC, CAN2SWC> {
 public:
  // The base is constructed before the member data, so PubWrapper can keep this address but must
  // not call through it in its constructor.
  explicit CanProvide(const char* port = kCanProvidePort) : PubWrapper(&data, port, TestLogger()) {}
  can::skeleton::events::CAN2SWC& GetEvent() override { return GetSkeleton().CAN2SWC; }
  CanPubData data;
};

class CanSubData : public ap::cm::SubDataWrapper<CAN2SWC> {
 public:
  void OnData(Sample sample) override {
    // Recorded before the hook runs: a hook that destroys the wrapper still leaves its own sample
    // counted.
    received.Add(sample->VCU_Info_1_Signals.current_speed);
    if (on_data) {
      on_data();
    }
  }
  Received<double> received;
  std::function<void()> on_data;  // set before samples flow
};

class CanRequire : public ap::cm::SubWrapper<can::proxy::CANServiceProxy, can::proxy::events::CAN2SWC, CAN2SWC> {
 public:
  // "3" is the instance that the deployment table gives kCanProvidePort; with another value the
  // two would not meet.
  explicit CanRequire(const char* port = kCanRequirePort) : SubWrapper(&data, port, TestLogger(), "3", 10) {}
  // Ends delivery while data and the GetEvent() override still exist. Left to the base destructor,
  // a late sample could reach a destroyed member.
  ~CanRequire() override { Destroy(); }
  can::proxy::events::CAN2SWC& GetEvent() override { return GetProxy().CAN2SWC; }
  // HasProxy() comes first because there is no proxy to ask until the search has found the
  // service.
  bool Subscribed() { return HasProxy() && GetProxy().CAN2SWC.IsSubscribed(); }
  CanSubData data;
};

// Differs from the unset speed 0.0 and from the speeds the tests send, so probes can be told from
// real samples afterwards.
constexpr double kProbe = -1.0;

// Sends probes until the subscription delivers (the middleware may need a moment to match).
void WaitForDelivery(CanProvide& provide, CanRequire& require) {
  // ASSERT_TRUE returns from the function it stands in, so this helper has to be void; a failure
  // here ends the helper, not its caller.
  ASSERT_TRUE(WaitUntil([&] { return require.HasProxy(); }));
  provide.data.Set(kProbe);
  ASSERT_TRUE(WaitUntil([&] {
    // Publishes anew on each poll, since a probe sent before the match is lost. Several probes may
    // therefore arrive, and callers must not count on exactly one.
    provide.Publish();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return require.data.received.Count() > 0;
  }));
}

// A deployment table that maps a port to another service is the program's start-up error, not an exception: the
// wrapper is left without its offer or search, and InitError gives the table's complaint.
TEST(WRAPPER_SUITE, APortDeployedForAnotherServiceIsLeftNotSetUpWithTheReason) {
  CanProvide provide(kMisdeployedProvidePort);
  provide.Init(false);
  EXPECT_FALSE(provide.IsInitialized());
  EXPECT_EQ(provide.InitError(),
            "port \"wraptest/wraptest/MisdeployedPPort\" is deployed for service QSVLLatService, not CANService");
  // Publish() may be called without an offer and reports the failure by its result.
  EXPECT_FALSE(provide.Publish());

  CanRequire require(kMisdeployedRequirePort);
  require.Init();
  EXPECT_FALSE(require.IsSearching());
  EXPECT_EQ(require.InitError(),
            "port \"wraptest/wraptest/MisdeployedRPort\" is deployed for service QSVLLatService, not CANService");
}

TEST(WRAPPER_SUITE, PlainModeSamplesArriveInOrder) {
  CanProvide provide;
  provide.Init(false);
  CanRequire require;
  require.Init();
  WaitForDelivery(provide, require);

  constexpr int kSamples = 25;
  for (int i = 1; i <= kSamples; ++i) {
    // Taken before Publish(): a sample that arrived between the send and a later reading would
    // already be in the count, and the wait would then look for one more.
    const std::size_t before = require.data.received.Count();
    provide.data.Set(i);
    provide.Publish();
    ASSERT_TRUE(WaitUntil([&] { return require.data.received.Count() > before; })) << i;
  }
  std::vector<double> values;
  for (double v : require.data.received.Values()) {
    if (v != kProbe) {
      values.push_back(v);
    }
  }
  // Fails on a lost or a doubled sample, and stops the test here so that the indexing below stays
  // in range.
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kSamples));
  for (int i = 1; i <= kSamples; ++i) {
    // Speeds start at 1, so values[0] must be 1 and values[24] must be 25.
    EXPECT_EQ(values[i - 1], i);
  }
}

// Samples sent before any reader matched reached nobody: the wrapper counts them, and only them.
TEST(WRAPPER_SUITE, SamplesSentWhileNoReaderWasMatchedAreCounted) {
  CanProvide provide;
  EXPECT_EQ(provide.MatchedReaders(), 0u) << "before Init";
  provide.Init(false);
  constexpr int kUnread = 3;
  // No subscriber exists yet, and Publish() still succeeds: having no reader is counted, not
  // treated as an error.
  for (int i = 0; i < kUnread; ++i) ASSERT_TRUE(provide.Publish());
  EXPECT_EQ(provide.SentSamples(), static_cast<std::uint64_t>(kUnread));
  EXPECT_EQ(provide.SentWithoutReader(), static_cast<std::uint64_t>(kUnread));
  EXPECT_EQ(provide.DescribeSentWithoutReader(), "3 samples sent while no reader was matched");

  CanRequire require;
  require.Init();
  // Both ends have to see the match. If the provider still had no reader, the next sample would be
  // counted as a fourth unread one.
  ASSERT_TRUE(WaitUntil([&] { return require.Subscribed() && provide.MatchedReaders() > 0; }));
  provide.data.Set(7.0);
  ASSERT_TRUE(provide.Publish());
  ASSERT_TRUE(WaitUntil([&] { return require.data.received.Count() > 0; }));
  EXPECT_EQ(require.data.received.Values().back(), 7.0);
  EXPECT_EQ(provide.SentWithoutReader(), static_cast<std::uint64_t>(kUnread)) << "a matched reader got it";
}

TEST(WRAPPER_SUITE, DestroyFromInsideOnDataReturnsAndStopsDelivery) {
  CanProvide provide;
  provide.Init(false);
  CanRequire require;
  std::atomic<bool> destroyed{false};
  // Runs on the thread that is delivering the sample, so Destroy() must not wait for the running
  // handler to end: it would wait for itself. The flag is set only after Destroy() has returned,
  // which is what the test waits for.
  require.data.on_data = [&] {
    require.Destroy();
    destroyed = true;
  };
  require.Init();
  WaitForDelivery(provide, require);
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  for (int i = 0; i < 20; ++i) {
    provide.Publish();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let late samples arrive, if any would
  // The one sample is the probe whose handler called Destroy(); the 20 sent afterwards must not
  // add to it.
  EXPECT_EQ(require.data.received.Count(), 1u);
  EXPECT_FALSE(require.Subscribed());
}

TEST(WRAPPER_SUITE, DestroyWhileSamplesFlowLeavesNoHandlerRunning) {
  CanProvide provide;
  provide.Init(false);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // The bound lets the sender end by itself: 20000 sends with pauses of 200 microseconds last at
    // least 4 seconds, unless stop ends them sooner.
    for (int i = 0; i < 20000 && !stop; ++i) {
      provide.Publish();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto require = std::make_unique<CanRequire>();
    // A slow handler makes it likelier that Destroy() meets one that is still running.
    require->data.on_data = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
    require->Init();
    ASSERT_TRUE(WaitUntil([&] { return require->data.received.Count() >= 3; }));
    require->Destroy();
    const std::size_t count = require->data.received.Count();
    // Leaves time for up to about 100 more sends at the sender's pace, any of which would raise
    // the count if delivery went on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(require->data.received.Count(), count) << "a sample was delivered after Destroy";
    // The destructor calls Destroy() again, so a second call has to be harmless.
    require.reset();
  }
  stop = true;
  // The sender uses provide and stop by reference, so it has to end before they go out of scope.
  sender.join();
}

// ------------------------------------------------------------------------------------------------
// QSVLLatService: two instances offered, the wrapper takes the one configured.

class LatPubData : public ap::cm::PubDataWrapper<SWC2CAN> {
 public:
  explicit LatPubData(std::uint64_t value) : value_(value) {}
  void FillSample(Sample& sample) override {
    sample->command_index = 9;
    // The tests set value_ to the instance number of the port, so each received sample tells which
    // instance sent it.
    sample->command_value = value_;
  }

 private:
  const std::uint64_t value_;
};

class LatProvide
    : public ap::cm::PubWrapper<lat::skeleton::QSVLLatServiceSkeleton, lat::skeleton::events::SWC2CAN, SWC2CAN> {
 public:
  // Bases are initialized before members whatever the order written here, so data_ has no value
  // yet when PubWrapper receives its address.
  LatProvide(const char* port, std::uint64_t value) : PubWrapper(&data_, port, TestLogger()), data_(value) {}
  lat::skeleton::events::SWC2CAN& GetEvent() override { return GetSkeleton().SWC2CAN; }

 private:
  LatPubData data_;
};

class LatSubData : public ap::cm::SubDataWrapper<SWC2CAN> {
 public:
  void OnData(Sample sample) override { received.Add(sample->command_value); }
  Received<std::uint64_t> received;
};

class LatRequire : public ap::cm::SubWrapper<lat::proxy::QSVLLatServiceProxy, lat::proxy::events::SWC2CAN, SWC2CAN> {
 public:
  LatRequire() : SubWrapper(&data, kLatRequirePort, TestLogger(), "13", 10) {}
  ~LatRequire() override { Destroy(); }
  lat::proxy::events::SWC2CAN& GetEvent() override { return GetProxy().SWC2CAN; }
  std::string ProxyInstance() { return std::string(GetProxy().GetHandle().GetInstanceId().ToString()); }
  LatSubData data;
};

TEST(WRAPPER_SUITE, OnlyTheConfiguredInstanceIsSubscribed) {
  std::mutex lines_mutex;
  int created_lines = 0;  // guarded by lines_mutex
  // The sink holds references to this test's locals and may be called from other threads, hence
  // the mutex here and the reset before the test ends.
  ara::log::SetLogSink([&](const ara::log::LogRecord& r) {
    if (r.message.find("Created Proxy for: wraptest/wraptest/LatRPort") != std::string::npos) {
      std::lock_guard<std::mutex> lock(lines_mutex);
      ++created_lines;
    }
  });
  // Both instances are offered before the search starts, so the wrapper has a real choice to make.
  LatProvide provide12(kLat12Port, 12);
  LatProvide provide13(kLat13Port, 13);
  provide12.Init(false);
  provide13.Init(false);
  LatRequire require;
  require.Init();
  ASSERT_TRUE(WaitUntil([&] {
    // Both instances send in every round; a subscription to 12 would show up as a value of 12
    // among the received ones.
    provide12.Publish();
    provide13.Publish();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return require.data.received.Count() >= 5;
  }));
  require.Destroy();
  ara::log::SetLogSink({});
  // Reads the proxy after Destroy(), so the wrapper has to keep it usable until then.
  EXPECT_EQ(require.ProxyInstance(), "13");
  for (std::uint64_t v : require.data.received.Values()) {
    EXPECT_EQ(v, 13u);
  }
  std::lock_guard<std::mutex> lock(lines_mutex);
  // A wrapper that also made a proxy for instance 12, even without subscribing, would give 2.
  EXPECT_EQ(created_lines, 1);
}

// ------------------------------------------------------------------------------------------------
// Zelv2LiDARService, pool mode, as the LiDAR server uses it.

class LidarProvide : public ap::cm::PubWrapper<zelv2::skeleton::Zelv2LiDARServiceSkeleton,
                                               zelv2::skeleton::events::LidarPointCloudNew, LidarPointCloudNew> {
 public:
  LidarProvide() : PubWrapper(&data_, kLidarProvidePort, TestLogger()) {}
  zelv2::skeleton::events::LidarPointCloudNew& GetEvent() override { return GetSkeleton().LidarPointCloudNew; }

 private:
  // Pool mode: the publisher fills the slots itself.
  class Unused : public ap::cm::PubDataWrapper<LidarPointCloudNew> {
    void FillSample(Sample& /*sample*/) override {}
  } data_;
};

// What the test keeps of a cloud, so that up to 250,000 points need not be copied or held after
// OnData returns.
struct CloudSummary {
  std::size_t points = 0;
  bool content_ok = false;
  std::string frame_id;
};

class LidarSubData : public ap::cm::SubDataWrapper<LidarPointCloudNew> {
 public:
  void OnData(Sample sample) override {
    CloudSummary summary;
    summary.points = sample->points.size();
    summary.frame_id = sample->header.frame_id;
    // Starts as true so that a cloud without points passes; the loop can only clear it.
    summary.content_ok = true;
    const float frame = static_cast<float>(sample->header.sec);
    for (std::size_t i = 0; i < sample->points.size(); ++i) {
      const LidarPoint& p = sample->points[i];
      // The pattern publish_frame writes: x is the frame number, y the index and ring the index
      // modulo 256, so point 300 has ring 44. Exact comparison works because a float holds
      // integers of this size without rounding.
      if (p.x != frame || p.y != static_cast<float>(i) || p.ring != static_cast<std::uint8_t>(i) || p.reserved != 0) {
        summary.content_ok = false;
        break;
      }
    }
    received.Add(summary);
  }
  Received<CloudSummary> received;
};

class LidarRequire : public ap::cm::SubWrapper<zelv2::proxy::Zelv2LiDARServiceProxy,
                                               zelv2::proxy::events::LidarPointCloudNew, LidarPointCloudNew> {
 public:
  LidarRequire() : SubWrapper(&data, kLidarRequirePort, TestLogger(), "1", 10) {}
  ~LidarRequire() override { Destroy(); }
  zelv2::proxy::events::LidarPointCloudNew& GetEvent() override { return GetProxy().LidarPointCloudNew; }
  LidarSubData data;
};

TEST(WRAPPER_SUITE, PoolModeFramesArriveIntactAndSlotsComeBack) {
  LidarProvide provide;
  provide.Init(true);
  LidarRequire require;
  require.Init();
  ASSERT_TRUE(WaitUntil([&] { return require.HasProxy(); }));

  // One frame as the server's publisher builds it; frame 0 is the probe.
  auto publish_frame = [&](std::int32_t frame, std::size_t points) {
    std::int32_t slot = -1;
    // FindFreeSample() gives a negative number while no slot is free, so the wait lasts until the
    // refill has caught up.
    ASSERT_TRUE(WaitUntil([&] { return (slot = provide.FindFreeSample()) >= 0; }));
    auto& sample = provide.GetSample(slot);
    // Points are appended below, so leftovers of an earlier frame in a reused slot would be sent
    // in front of the new ones.
    ASSERT_TRUE(sample->points.empty());
    for (std::size_t i = 0; i < points; ++i) {
      sample->points.push_back(
          LidarPoint{static_cast<float>(frame), static_cast<float>(i), 0.5F, 7, static_cast<std::uint8_t>(i), 0});
    }
    // The receiver compares x with this field, so points and header of different frames mixed
    // together are noticed.
    sample->header.sec = frame;
    sample->header.frame_id = "zv_points";
    provide.PublishRaw(slot);
  };
  ASSERT_TRUE(WaitUntil([&] {
    publish_frame(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return require.data.received.Count() > 0;
  }));

  // Small and empty frames follow large ones, such as 16 after 70000, so that stale points or a
  // wrong length in a reused slot would show.
  const std::vector<std::size_t> sizes = {1000, 0, 70000, 16, 250000, 3, 120000, 5, 9, 64, 1, 2, 40000, 8};
  for (std::size_t f = 0; f < sizes.size(); ++f) {
    const std::size_t before = require.data.received.Count();
    publish_frame(static_cast<std::int32_t>(f + 1), sizes[f]);
    ASSERT_TRUE(WaitUntil([&] { return require.data.received.Count() > before; })) << "frame " << f + 1;
  }
  const auto all = require.data.received.Values();
  ASSERT_GE(all.size(), sizes.size());
  // Probes may have arrived more than once, so only the last 14 entries are compared: with 3
  // probes and 17 entries, the tail starts at index 3.
  const std::vector<CloudSummary> tail(all.end() - static_cast<std::ptrdiff_t>(sizes.size()), all.end());
  for (std::size_t f = 0; f < sizes.size(); ++f) {
    EXPECT_EQ(tail[f].points, sizes[f]) << "frame " << f + 1;
    EXPECT_TRUE(tail[f].content_ok) << "frame " << f + 1;
    EXPECT_EQ(tail[f].frame_id, "zv_points");
  }
  // Every slot comes back free once the refill thread has replaced the sent samples.
  ASSERT_TRUE(WaitUntil([&] {
    for (std::int32_t slot = 0; slot < provide.GetSlotCount(); ++slot) {
      if (provide.GetSlotState(slot) != ap::cm::SlotState::kFree) {
        return false;
      }
    }
    return true;
  }));
}

}  // namespace
