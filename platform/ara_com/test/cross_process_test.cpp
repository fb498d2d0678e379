// Provider and consumer in separate processes, over real DDS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "isolation.h"
#include "test_support/child_process.h"
#include "test_support/wait_until.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using Proxy = vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy;

constexpr auto kWait = 30s;  // bound for discovery and small deliveries under the sanitizers; tests end sooner
// Bound for the delivery of a whole set of samples: three 33.6 MB samples through a 208 KiB socket buffer come by
// repairs, 9 s on an idle machine and over 30 s on a loaded one. ARA_COM_TEST_DELIVERY_WAIT_S shortens it for a
// case that is meant to fail (a hung provider).
std::chrono::seconds DeliveryWait() {
  const char* text = std::getenv("ARA_COM_TEST_DELIVERY_WAIT_S");
  return text != nullptr ? std::chrono::seconds(std::atoi(text)) : 90s;
}
const std::chrono::seconds kDeliveryWait = DeliveryWait();

struct Received {
  int sec;
  std::size_t points;
  std::string frame_id;
  bool intact;
};

// A subscription to one instance that records probes and numbered samples.
class Consumer {
 public:
  explicit Consumer(const std::string& instance)
      : proxy_(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, instance)) {
    proxy_.LidarPointCloudNew.SetReceiveHandler([this] {
      proxy_.LidarPointCloudNew.GetNewSamples(
          [this](ara::com::SamplePtr<const LidarPointCloudNew> sample) { Record(*sample); },
          std::numeric_limits<std::size_t>::max());
    });
    EXPECT_EQ(proxy_.LidarPointCloudNew.Subscribe(10), ara::com::ComErrc::kOk);
  }
  ~Consumer() { proxy_.LidarPointCloudNew.UnsetReceiveHandler(); }

  bool WaitForProbes(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return probes_ >= n; });
  }
  bool WaitForSamples(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeliveryWait, [&] { return samples_.size() >= n; });
  }
  void ResetProbes() {
    std::lock_guard<std::mutex> lock(mutex_);
    probes_ = 0;
  }
  std::vector<Received> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::set<std::string> ProbeSenders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probe_senders_;
  }

 private:
  void Record(const LidarPointCloudNew& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sample.header.sec < 0) {
      ++probes_;
      probe_senders_.insert(sample.header.frame_id);
    } else {
      const int i = sample.header.sec;
      bool intact = true;
      for (std::size_t j = 0; j < sample.points.size() && intact; ++j) {
        const LidarPoint& p = sample.points[j];
        intact = p.x == static_cast<float>(i) && p.y == static_cast<float>(j) && p.z == 0.0F && p.intensity == 0 &&
                 p.ring == static_cast<std::uint8_t>((static_cast<std::size_t>(i) + j) % 256) && p.reserved == 0;
      }
      samples_.push_back({i, sample.points.size(), sample.header.frame_id, intact});
    }
    cv_.notify_all();
  }

  Proxy proxy_;
  std::mutex mutex_;  // guards probes_, probe_senders_, samples_
  std::condition_variable cv_;
  std::size_t probes_ = 0;
  std::set<std::string> probe_senders_;
  std::vector<Received> samples_;
};

// Records every list a service search reports.
class SearchLog {
 public:
  SearchLog() {
    handle_ = Proxy::StartFindService(
        [this](ara::com::ServiceHandleContainer<Proxy::HandleType> handles, ara::com::FindServiceHandle) {
          std::vector<std::string> ids;
          for (const auto& h : handles) ids.emplace_back(h.GetInstanceId().ToString());
          std::lock_guard<std::mutex> lock(mutex_);
          current_ = ids;
          cv_.notify_all();
        },
        ara::core::InstanceSpecifier("test/test/LidarRPort"));
  }
  ~SearchLog() { Proxy::StopFindService(handle_); }

  bool WaitFor(const std::vector<std::string>& ids) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return current_ == ids; });
  }

 private:
  ara::com::FindServiceHandle handle_;
  std::mutex mutex_;  // guards current_
  std::condition_variable cv_;
  std::vector<std::string> current_;
};

std::vector<std::string> Peer(const std::string& instance, std::size_t points, int samples) {
  return {ARA_COM_PEER, instance, std::to_string(points), std::to_string(samples)};
}

// Ends a peer as a program ends: once its input closes it withdraws and leaves the middleware. (A killed one stays
// registered with a shared-memory RouDi until RouDi's monitor notices.)
void EndPeer(ChildProcess& peer) {
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(kWait), 0);
}

class CrossProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ara_com_test::IsolateMiddleware();
    // A short lease, so that a killed provider is noticed within seconds (inherited by the peers).
    std::string uri = std::getenv("CYCLONEDDS_URI");
    uri += ",<Discovery><LeaseDuration>2s</LeaseDuration></Discovery>";
    ::setenv("CYCLONEDDS_URI", uri.c_str(), 1);
  }
};

struct SizeCase {
  const char* name;
  std::size_t points;
  int samples;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SampleSizeTest : public CrossProcessTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SampleSizeTest, SamplesArriveIntactAndInOrder) {
  const SizeCase& c = GetParam();
  Consumer consumer("13");
  ChildProcess provider(Peer("13", c.points, c.samples));
  ASSERT_TRUE(provider.Started());
  ASSERT_TRUE(consumer.WaitForProbes(1));
  ASSERT_TRUE(provider.WriteLine("go"));
  ASSERT_TRUE(consumer.WaitForSamples(static_cast<std::size_t>(c.samples))) << "provider:\n" << provider.Output();
  const std::vector<Received> samples = consumer.Samples();
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(c.samples));
  for (int i = 0; i < c.samples; ++i) {
    EXPECT_EQ(samples[i].sec, i);
    EXPECT_EQ(samples[i].points, c.points);
    EXPECT_EQ(samples[i].frame_id, "13");
    EXPECT_TRUE(samples[i].intact) << "sample " << i;
  }
  EndPeer(provider);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SampleSizeTest,
                         ::testing::Values(SizeCase{"Bytes66", 3, 10},          // 66 bytes on the wire
                                           SizeCase{"MB5", 312'500, 10},        // 5,000,014 bytes
                                           SizeCase{"MB33_6", 2'100'000, 3}),   // 33,600,014 bytes
                         [](const auto& info) { return std::string(info.param.name); });

// A consuming and a providing peer with the environment given: the consumer must see the provider's probes, then
// all the numbered samples intact and in order.
void ExpectPeersDeliver(const test_support::Environment& environment, std::size_t points, int samples) {
  ChildProcess consumer({ARA_COM_PEER, "consume", "13", std::to_string(points), std::to_string(samples)}, environment);
  ChildProcess provider(Peer("13", points, samples), environment);
  std::string line;
  ASSERT_TRUE(consumer.ReadLine(&line, kWait));
  ASSERT_EQ(line, "probe");
  ASSERT_TRUE(provider.WriteLine("go"));
  ASSERT_TRUE(consumer.ReadLine(&line, kDeliveryWait)) << "provider:\n" << provider.Output();
  EXPECT_EQ(line, "ok");
  EndPeer(consumer);
  EndPeer(provider);
}

// A machine whose net.core.rmem_max is the kernel's default: the consumer's socket holds three fragments, so most
// of each 33.6 MB sample overflows it and is delivered by repairs.
TEST_F(CrossProcessTest, LargeSamplesArriveThroughTheKernelsDefaultReceiveBuffer) {
  const test_support::Environment small_buffer{
      {"CYCLONEDDS_URI", std::string(std::getenv("CYCLONEDDS_URI")) +
                             ",<Internal><SocketReceiveBufferSize min=\"default\" max=\"212992B\"/></Internal>"}};
  ExpectPeersDeliver(small_buffer, 2'100'000, 3);
}

// Programs started without CYCLONEDDS_URI use the built-in loopback configuration: its unicast discovery on
// 127.0.0.1 lets them find each other.
TEST_F(CrossProcessTest, ProgramsWithoutAConfigurationFindEachOther) {
  ExpectPeersDeliver({{"CYCLONEDDS_URI", std::nullopt}}, 1, 1);
}

TEST_F(CrossProcessTest, OnlyTheSubscribedInstanceIsReceived) {
  SearchLog search;
  Consumer consumer("13");
  ChildProcess twelve(Peer("12", 1, 0));
  ChildProcess thirteen(Peer("13", 1, 0));
  ASSERT_TRUE(search.WaitFor({"12", "13"}));
  ASSERT_TRUE(consumer.WaitForProbes(10));
  EXPECT_EQ(consumer.ProbeSenders(), std::set<std::string>{"13"});
  EndPeer(twelve);
  EndPeer(thirteen);
}

// The instance and header.sec of every sample a proxy has now (probes are -1), taken without waiting.
std::vector<std::pair<std::string, int>> TakeSamples(Proxy& proxy) {
  std::vector<std::pair<std::string, int>> taken;
  proxy.LidarPointCloudNew.GetNewSamples(
      [&](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
        taken.emplace_back(sample->header.frame_id, sample->header.sec);
      },
      std::numeric_limits<std::size_t>::max());
  return taken;
}

std::string Describe(const std::vector<std::pair<std::string, int>>& samples) {
  std::string text;
  for (const auto& [instance, sec] : samples) text += " " + instance + ":" + std::to_string(sec);
  return text;
}

// Another instance of the same event never reaches a reader: none of its samples is delivered, and the reader's
// own samples are all there. (Cyclone 0.10 hands samples that come through shared memory to the readers of every
// instance; each reader lets in only its matched writers'.) Each provider sends while the reader's shared-memory
// queue, as deep as its cache, has room for all of it: a reader that falls behind while another instance sends
// more than its cache can lose its own older samples in that queue.
TEST_F(CrossProcessTest, AnotherInstancesSamplesNeverReachTheSubscribedReader) {
  constexpr std::size_t kHeldCache = 64;
  Proxy held(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, "13"));
  ASSERT_EQ(held.LidarPointCloudNew.Subscribe(kHeldCache), ara::com::ComErrc::kOk);
  std::vector<std::pair<std::string, int>> taken;
  std::vector<int> numbered;
  std::size_t probes_after_burst = 0;
  const auto take = [&] {
    for (const auto& sample : TakeSamples(held)) {
      taken.push_back(sample);
      if (sample.second >= 0) numbered.push_back(sample.second);
    }
  };

  ChildProcess thirteen(Peer("13", 1, 10));
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        take();
        return !taken.empty();
      },
      kWait));  // matched with thirteen
  ASSERT_TRUE(thirteen.WriteLine("go"));
  ASSERT_TRUE(thirteen.WaitForLine("sent", nullptr, kWait));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        take();
        return numbered.size() >= 10;
      },
      kWait));

  // Instance 12's probes and 30 samples: delivered to its own reader, and past the held one.
  Consumer others("12");
  ChildProcess twelve(Peer("12", 1, 30));
  ASSERT_TRUE(others.WaitForProbes(1));
  ASSERT_TRUE(twelve.WriteLine("go"));
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        const std::vector<Received> samples = others.Samples();
        return !samples.empty() && samples.back().sec == 29;
      },
      kWait));
  // A provider of 13 started now: its probes come after everything instance 12 sent, so once the held reader has
  // one, whatever of instance 12 could have reached it has.
  ChildProcess marker(Peer("13", 1, 0));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        const std::size_t before = taken.size();
        take();
        for (std::size_t i = before; i < taken.size(); ++i) probes_after_burst += taken[i].second < 0 ? 1 : 0;
        return probes_after_burst > 0;
      },
      kWait));
  for (const auto& sample : taken) EXPECT_EQ(sample.first, "13") << "taken:" << Describe(taken);
  EXPECT_EQ(numbered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "taken:" << Describe(taken);
  EndPeer(marker);
  EndPeer(thirteen);
  EndPeer(twelve);
}

TEST_F(CrossProcessTest, KilledProviderDisappearsAndARestartedOneIsReceivedAgain) {
  SearchLog search;
  Consumer consumer("13");
  {
    ChildProcess first(Peer("13", 1, 0));
    ASSERT_TRUE(search.WaitFor({"13"}));
    ASSERT_TRUE(consumer.WaitForProbes(3));
    // Killed between two sends: no StopOfferService, no clean DDS shutdown. (One killed inside a send would leave
    // a lock of its shared-memory port taken, on which iceoryx 2.0's RouDi then waits for ever.)
    ASSERT_TRUE(first.WriteLine("quiet"));
    ASSERT_TRUE(first.WaitForLine("quiet", nullptr, kWait));
    first.Kill();
  }
  ASSERT_TRUE(search.WaitFor({}));  // its lease ran out
  consumer.ResetProbes();
  ChildProcess second(Peer("13", 1, 0));
  ASSERT_TRUE(search.WaitFor({"13"}));
  EXPECT_TRUE(consumer.WaitForProbes(3));  // the existing subscription receives again
  EndPeer(second);
}

}  // namespace
