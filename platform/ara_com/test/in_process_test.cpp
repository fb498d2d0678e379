// Skeletons and proxies of one process talking over real DDS (loopback).
#include <dds/dds.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/runtime.h"
#include "ara_com_wire.h"
#include "field_codec/serialize.h"
#include "isolation.h"
#include "vexa/ap/canservice/canservice_proxy.h"
#include "vexa/ap/canservice/canservice_skeleton.h"
#include "vexa/ap/qsvllatservice/qsvllatservice_proxy.h"
#include "vexa/ap/qsvllatservice/qsvllatservice_skeleton.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"

namespace {

using namespace std::chrono_literals;
using ara::com::internal::DeploymentTable;
using ara::com::internal::PortDeployment;
using ara::com::internal::Runtime;
using LatProxy = vexa::ap::qsvllatservice::proxy::QSVLLatServiceProxy;
using LatSkeleton = vexa::ap::qsvllatservice::skeleton::QSVLLatServiceSkeleton;

constexpr auto kWait = 20s;  // upper bound for discovery on a loaded machine; tests end sooner

// Collects what the handlers report, and lets the test wait for a condition on it.
template <typename T>
class Inbox {
 public:
  // The lock is released before the notification, so a woken waiter does not run straight into a
  // held mutex.
  void Push(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // Counts all items since the inbox was made, not new ones: if the count is already reached it
  // returns at once. False means that kWait ran out.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return items_.size() >= count; });
  }
  // Returns a copy, so the test can inspect it while handlers go on pushing.
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  // Guards items_, which handlers fill while the test thread reads.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

class InProcessTest : public ::testing::Test {
 protected:
  // The isolation comes before the first Runtime::Instance(), because that first use judges the
  // environment settings.
  static void SetUpTestSuite() {
    ara_com_test::IsolateMiddleware();
    // "AnyLatRPort" and "OtherPPort" are missing from the table, and tests rely on it: the first
    // then finds every instance, the second offers the default instance 1.
    DeploymentTable table;
    table.Set("test/test/Lat12PPort", PortDeployment{"QSVLLatService", std::string("12")});
    table.Set("test/test/Lat13PPort", PortDeployment{"QSVLLatService", std::string("13")});
    table.Set("test/test/Lat13RPort", PortDeployment{"QSVLLatService", std::string("13")});
    table.Set("test/test/CANPPort", PortDeployment{"CANService", std::string("3")});
    // Deployed for CANService but used with a QSVLLatService skeleton, to provoke the exception in
    // DeploymentDecidesTheOfferedInstance.
    table.Set("test/test/WrongPort", PortDeployment{"CANService", std::string("3")});
    table.Set("test/test/LidarPPort", PortDeployment{"Zelv2LiDARService", std::string("31")});
    Runtime::Instance().SetDeployment(table);
  }
};

// Keeps the order of the container, so the expected lists also fix the order in which instances
// are reported.
std::vector<std::string> Ids(const ara::com::ServiceHandleContainer<LatProxy::HandleType>& handles) {
  std::vector<std::string> ids;
  for (const auto& handle : handles) ids.emplace_back(handle.GetInstanceId().ToString());
  return ids;
}

TEST_F(InProcessTest, FindServiceReportsEveryChangeOfTheOfferedList) {
  Inbox<std::vector<std::string>> lists;
  auto search = LatProxy::StartFindService(
      [&](ara::com::ServiceHandleContainer<LatProxy::HandleType> handles, ara::com::FindServiceHandle) {
        lists.Push(Ids(handles));
      },
      ara::core::InstanceSpecifier("test/test/AnyLatRPort"));
  ASSERT_TRUE(search.IsValid());

  LatSkeleton twelve(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  ASSERT_EQ(twelve.OfferService(), ara::com::ComErrc::kOk);
  // Every change is awaited before the next one is made; otherwise two changes could end up in one
  // report and the exact list below would not hold.
  ASSERT_TRUE(lists.WaitFor(1));
  {
    LatSkeleton thirteen(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
    ASSERT_EQ(thirteen.OfferService(), ara::com::ComErrc::kOk);
    ASSERT_TRUE(lists.WaitFor(2));
  }  // destroyed: withdrawn
  ASSERT_TRUE(lists.WaitFor(3));
  twelve.StopOfferService();
  ASSERT_TRUE(lists.WaitFor(4));
  // Ends the reports before the inbox is compared and before it goes out of scope, as the handler
  // refers to it.
  LatProxy::StopFindService(search);

  // Offering 12, offering 13, destroying 13 and stopping 12 give one list each. There is no
  // leading empty list, although the search began before anything was offered.
  const std::vector<std::vector<std::string>> expected = {{"12"}, {"12", "13"}, {"12"}, {}};
  EXPECT_EQ(lists.Items(), expected);
}

TEST_F(InProcessTest, RequiredPortWithInstanceOnlySeesThatInstance) {
  Inbox<std::vector<std::string>> lists;
  auto search = LatProxy::StartFindService(
      [&](ara::com::ServiceHandleContainer<LatProxy::HandleType> handles, ara::com::FindServiceHandle) {
        lists.Push(Ids(handles));
      },
      ara::core::InstanceSpecifier("test/test/Lat13RPort"));
  // Instance 12 is offered first, so a search that ignored the port's instance would have it to
  // report before 13.
  LatSkeleton twelve(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  LatSkeleton thirteen(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
  ASSERT_EQ(twelve.OfferService(), ara::com::ComErrc::kOk);
  ASSERT_EQ(thirteen.OfferService(), ara::com::ComErrc::kOk);
  ASSERT_TRUE(lists.WaitFor(1));
  std::this_thread::sleep_for(200ms);  // a wrong extra report would show up here
  LatProxy::StopFindService(search);
  EXPECT_EQ(lists.Items(), (std::vector<std::vector<std::string>>{{"13"}}));
}

TEST_F(InProcessTest, StopFindServiceWaitsForARunningHandler) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto search = LatProxy::StartFindService(
      [&](ara::com::ServiceHandleContainer<LatProxy::HandleType>, ara::com::FindServiceHandle) {
        // The first call sleeps and sets the flag; a later one returns at once and cannot set it
        // in its place.
        if (entered.exchange(true)) return;
        std::this_thread::sleep_for(300ms);  // still running when the search is stopped
        finished = true;
      },
      ara::core::InstanceSpecifier("test/test/AnyLatRPort"));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!entered.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Stopping proves something only while the handler is running, so the test ends here if it was
  // never entered.
  ASSERT_TRUE(entered.load());
  LatProxy::StopFindService(search);
  EXPECT_TRUE(finished.load());  // a wrapper may be destroyed right after StopFindService
}

TEST_F(InProcessTest, StopFindServiceFromInsideItsHandlerEndsTheReports) {
  Inbox<std::vector<std::string>> lists;
  // The returned handle is not kept: the handler may run before this call has returned, so it uses
  // the one passed to it.
  LatProxy::StartFindService(
      [&](ara::com::ServiceHandleContainer<LatProxy::HandleType> handles, ara::com::FindServiceHandle search) {
        // Stops before it pushes, so when the test sees the list the search has already ended and
        // the offer of 13 below cannot race with the stop.
        LatProxy::StopFindService(search);  // must not wait for itself
        lists.Push(Ids(handles));
      },
      ara::core::InstanceSpecifier("test/test/AnyLatRPort"));
  LatSkeleton twelve(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  ASSERT_EQ(twelve.OfferService(), ara::com::ComErrc::kOk);
  ASSERT_TRUE(lists.WaitFor(1));
  LatSkeleton thirteen(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
  ASSERT_EQ(thirteen.OfferService(), ara::com::ComErrc::kOk);
  std::this_thread::sleep_for(200ms);  // a report after the stop would show up here
  EXPECT_EQ(lists.Items(), (std::vector<std::vector<std::string>>{{"12"}}));
}

TEST_F(InProcessTest, ProxyMadeInsideTheHandlerReceivesSamplesInOrder) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);

  Inbox<SWC2CAN> received;
  // Guards proxy, which the find handler assigns while the test thread may be running.
  std::mutex proxy_mutex;
  std::shared_ptr<LatProxy> proxy;
  std::atomic<bool> subscribed{false};
  auto search = LatProxy::StartFindService(
      [&](ara::com::ServiceHandleContainer<LatProxy::HandleType> handles, ara::com::FindServiceHandle) {
        std::lock_guard<std::mutex> lock(proxy_mutex);
        for (const auto& handle : handles) {
          // The handler gets the full list at each change, so instances other than 13 and a second
          // creation for the same one are skipped.
          if (handle.GetInstanceId().ToString() != "13" || proxy) continue;
          proxy = std::make_shared<LatProxy>(handle);
          // The receive handler gets a plain pointer: a shared_ptr stored inside the proxy's own
          // event would keep the proxy alive for good.
          LatProxy* raw = proxy.get();
          // Set before Subscribe, so a handler is in place when the first sample comes.
          proxy->SWC2CAN.SetReceiveHandler([raw, &received] {
            // No limit on the number taken, so samples that piled up before this call are fetched
            // in one go.
            raw->SWC2CAN.GetNewSamples([&](ara::com::SamplePtr<const SWC2CAN> sample) { received.Push(*sample); },
                                       std::numeric_limits<std::size_t>::max());
          });
          EXPECT_EQ(proxy->SWC2CAN.Subscribe(10), ara::com::ComErrc::kOk);
          subscribed = true;
        }
      },
      ara::core::InstanceSpecifier("test/test/AnyLatRPort"));

  // Samples sent before the reader matched are lost (volatile): keep sending the first one until
  // it arrives, then send the numbered ones.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (received.Items().empty() && std::chrono::steady_clock::now() < deadline) {
    if (subscribed) {
      auto sample = skeleton.SWC2CAN.Allocate();
      // 255 marks a probe and 7 a numbered sample. How many probes get through is not known, so
      // the values are picked by this index further down.
      sample->command_index = 255;
      skeleton.SWC2CAN.Send(std::move(sample));
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(received.Items().empty());
  const std::size_t first = received.Items().size();
  for (std::uint64_t i = 1; i <= 5; ++i) {
    auto sample = skeleton.SWC2CAN.Allocate();
    sample->command_index = 7;
    sample->command_value = i;
    ASSERT_EQ(skeleton.SWC2CAN.Send(std::move(sample)), ara::com::ComErrc::kOk);
  }
  ASSERT_TRUE(received.WaitFor(first + 5));
  // Drops the probes and keeps the arrival order, so a lost, doubled or swapped sample shows up in
  // the comparison.
  std::vector<std::uint64_t> values;
  for (const SWC2CAN& s : received.Items()) {
    if (s.command_index == 7) values.push_back(s.command_value);
  }
  EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  // Must come before the lock: the call waits for a running find handler, and that handler takes
  // proxy_mutex, so holding the mutex here could block both for good.
  LatProxy::StopFindService(search);
  std::lock_guard<std::mutex> lock(proxy_mutex);
  proxy->SWC2CAN.UnsetReceiveHandler();
  proxy->SWC2CAN.Unsubscribe();
  EXPECT_FALSE(proxy->SWC2CAN.IsSubscribed());
}

TEST_F(InProcessTest, GetNewSamplesNeverReturnsMoreThanAskedOrTheCache) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  // The handle is made directly from the service description and the instance id, so this test
  // needs no search.
  LatProxy proxy(LatProxy::HandleType(vexa::ap::qsvllatservice::kQSVLLatServiceDescription, "12"));
  ASSERT_EQ(proxy.SWC2CAN.Subscribe(3), ara::com::ComErrc::kOk);

  // Wait until the reader has matched: probe samples arrive.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool matched = false;
  while (!matched && std::chrono::steady_clock::now() < deadline) {
    skeleton.SWC2CAN.Send(SWC2CAN{});
    std::this_thread::sleep_for(20ms);
    // The return value is the number of samples handed to the callback, so anything above zero
    // proves that the reader is matched.
    matched = proxy.SWC2CAN.GetNewSamples([](auto) {}) > 0;
  }
  ASSERT_TRUE(matched);
  // Gives probes still on their way time to arrive. One left over would be delivered with value 0
  // and spoil the exact counts below.
  std::this_thread::sleep_for(100ms);
  proxy.SWC2CAN.GetNewSamples([](auto) {});  // drain probes

  for (std::uint64_t i = 1; i <= 5; ++i) {
    SWC2CAN sample;
    sample.command_value = i;
    ASSERT_EQ(skeleton.SWC2CAN.Send(sample), ara::com::ComErrc::kOk);
  }
  std::this_thread::sleep_for(300ms);  // delivery on loopback
  std::vector<std::uint64_t> values;
  auto collect = [&](ara::com::SamplePtr<const SWC2CAN> s) { values.push_back(s->command_value); };
  // Of the values 1 to 5 a cache of three keeps 3, 4 and 5. Asking for one sample yields 3, the
  // call without a limit yields 4 and 5, and a further call finds nothing.
  EXPECT_EQ(proxy.SWC2CAN.GetNewSamples(collect, 1), 1u);
  EXPECT_EQ(proxy.SWC2CAN.GetNewSamples(collect), 2u);  // the cache kept the newest 3
  EXPECT_EQ(proxy.SWC2CAN.GetNewSamples(collect), 0u);
  EXPECT_EQ(values, (std::vector<std::uint64_t>{3, 4, 5}));
}

TEST_F(InProcessTest, UnsetReceiveHandlerFromInsideTheHandlerDoesNotWaitForItself) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  LatProxy proxy(LatProxy::HandleType(vexa::ap::qsvllatservice::kQSVLLatServiceDescription, "13"));
  std::atomic<int> calls{0};
  proxy.SWC2CAN.SetReceiveHandler([&] {
    proxy.SWC2CAN.GetNewSamples([](auto) {});
    proxy.SWC2CAN.UnsetReceiveHandler();
    // Counted after the unset has returned, so a count of 1 also shows that the handler did not
    // block on itself.
    calls.fetch_add(1);
  });
  ASSERT_EQ(proxy.SWC2CAN.Subscribe(10), ara::com::ComErrc::kOk);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Repeated because samples sent before the reader has matched are lost.
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    skeleton.SWC2CAN.Send(SWC2CAN{});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(calls.load(), 1);
  // With the handler still set, these samples would raise the count during the pause that follows.
  for (int i = 0; i < 5; ++i) skeleton.SWC2CAN.Send(SWC2CAN{});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);  // the handler was removed
}

TEST_F(InProcessTest, UnsetReceiveHandlerWaitsForARunningHandler) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  LatProxy proxy(LatProxy::HandleType(vexa::ap::qsvllatservice::kQSVLLatServiceDescription, "13"));
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  proxy.SWC2CAN.SetReceiveHandler([&] {
    proxy.SWC2CAN.GetNewSamples([](auto) {});
    // Only the first call sleeps and sets finished, so the flag tells of the very call that was
    // running at the unset.
    if (entered.exchange(true)) return;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  ASSERT_EQ(proxy.SWC2CAN.Subscribe(10), ara::com::ComErrc::kOk);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!entered.load() && std::chrono::steady_clock::now() < deadline) {
    skeleton.SWC2CAN.Send(SWC2CAN{});
    std::this_thread::sleep_for(10ms);
  }
  // From here the handler has been entered and has its 300 ms pause to go through, which the unset
  // has to wait out.
  ASSERT_TRUE(entered.load());
  proxy.SWC2CAN.UnsetReceiveHandler();
  EXPECT_TRUE(finished.load());
}

// An empty pointer is reported as such even though the service is not offered either. Two sends
// are refused but the count is 1, so not every refusal goes into it.
TEST_F(InProcessTest, SendBeforeOfferIsRefused) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  EXPECT_EQ(skeleton.SWC2CAN.Send(skeleton.SWC2CAN.Allocate()), ara::com::ComErrc::kServiceNotOffered);
  EXPECT_EQ(skeleton.SWC2CAN.Send(ara::com::SampleAllocateePtr<SWC2CAN>()), ara::com::ComErrc::kSampleEmpty);
  EXPECT_EQ(skeleton.SWC2CAN.FailedSendCount(), 1u);
}

TEST_F(InProcessTest, DeploymentDecidesTheOfferedInstance) {
  vexa::ap::canservice::skeleton::CANServiceSkeleton deployed(ara::core::InstanceSpecifier("test/test/CANPPort"));
  EXPECT_EQ(deployed.GetInstanceId().ToString(), "3");
  // This port has no entry in the fixture's table, so the default instance applies.
  vexa::ap::canservice::skeleton::CANServiceSkeleton undeployed(ara::core::InstanceSpecifier("test/test/OtherPPort"));
  EXPECT_EQ(undeployed.GetInstanceId().ToString(), "1");
  // A port deployed for another service is a configuration error.
  EXPECT_THROW(LatSkeleton(ara::core::InstanceSpecifier("test/test/WrongPort")), std::invalid_argument);
}

TEST_F(InProcessTest, AllocateRecyclesSentSamplesWithTheirCapacity) {
  vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton skeleton(
      ara::core::InstanceSpecifier("test/test/LidarPPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  auto& event = skeleton.LidarPointCloudNew;
  auto sample = event.Allocate();
  // Far more than the 1000 points used, so a newly made sample could not pass the capacity check
  // below by chance.
  sample->points.reserve(2'100'000);
  sample->points.resize(1000, LidarPoint{1.0F, 2.0F, 3.0F, 4, 5, 0});
  sample->header.frame_id = "zv_points";
  // Noted before the send, which takes the pointer away; afterwards it serves for comparison and
  // is not dereferenced.
  const LidarPointCloudNew* address = sample.get();
  ASSERT_EQ(event.Send(std::move(sample)), ara::com::ComErrc::kOk);
  // Send has given the object back by the time it returns, so the very next Allocate must hand it
  // out again, emptied but with its memory kept.
  auto again = event.Allocate();
  EXPECT_EQ(again.get(), address);  // the same object, no fresh allocation
  EXPECT_GE(again->points.capacity(), 2'100'000u);
  EXPECT_TRUE(again->points.empty());  // but value-initialised content
  EXPECT_TRUE(again->header.frame_id.empty());
  EXPECT_EQ(again->header.sec, 0);
}

TEST_F(InProcessTest, AllocateAndSendFromTwoThreadsAtOnce) {
  LatSkeleton skeleton(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  std::atomic<int> failures{0};
  auto sender = [&] {
    for (int i = 0; i < 500; ++i) {
      auto sample = skeleton.SWC2CAN.Allocate();
      // Any value but 0 means that a recycled sample was not reset, or that both threads were
      // given the same one.
      if (!sample || sample->command_value != 0) failures.fetch_add(1);
      // Starts at 1, so whatever an earlier round leaves behind differs from the expected 0.
      sample->command_value = static_cast<std::uint64_t>(i) + 1;
      if (skeleton.SWC2CAN.Send(std::move(sample)) != ara::com::ComErrc::kOk) failures.fetch_add(1);
    }
  };
  std::thread a(sender);
  std::thread b(sender);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// A participant of the domain that is not ara::com: a raw Cyclone DDS writer of the project's wire form on one event
// topic and instance, whose samples name any writer id and sequence number. `marked`: its USER_DATA is that of an
// ara::com event writer, as a forger would copy it.
class RawWriter {
 public:
  RawWriter(const char* topic_name, const char* instance, bool marked) {
    // Domain 0 applies when the variable is not set.
    dds_domainid_t domain = 0;
    if (const char* id = std::getenv("ARA_COM_DOMAIN_ID")) domain = static_cast<dds_domainid_t>(std::atoi(id));
    participant_ = dds_create_participant(domain, nullptr, nullptr);  // the domain of this process's transport
    const dds_entity_t topic = dds_create_topic(participant_, &ara_com_wire_Sample_desc, topic_name, nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    const char* partitions[] = {instance};
    dds_qset_partition(qos, 1, partitions);
    // The instance is carried as the publisher's partition, so the writer reaches readers of that
    // instance and no others.
    const dds_entity_t publisher = dds_create_publisher(participant_, qos, nullptr);
    // Reliable and keep-all, so the writer itself does not drop a sample in favour of a newer one;
    // a write may block for up to a second.
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    if (marked) {
      const std::string mark = "ara_com_writer_created=1";
      dds_qset_userdata(qos, mark.data(), mark.size());
    }
    writer_ = dds_create_writer(publisher, topic, qos, nullptr);
    dds_delete_qos(qos);
    dds_guid_t guid{};
    // If the GUID cannot be read, the id stays all zeros.
    if (dds_get_guid(writer_, &guid) == DDS_RETCODE_OK) std::memcpy(id_.data(), guid.v, id_.size());
  }
  // Deleting the participant also deletes the topic, publisher and writer made under it.
  ~RawWriter() { dds_delete(participant_); }
  // A copy would delete the same participant a second time.
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  // Cyclone returns a negative code in place of an entity when creation fails. The constructor
  // does not check for it, so a test has to ask here before it writes.
  bool Ready() const { return writer_ > 0; }
  const ara::com::transport::WriterId& Id() const { return id_; }
  // A failed status call counts as no reader, so a waiting loop simply tries again.
  std::size_t MatchedReaders() const {
    dds_publication_matched_status_t status{};
    return dds_get_publication_matched_status(writer_, &status) == DDS_RETCODE_OK ? status.current_count : 0;
  }
  // One sample in the wire form, naming `writer` and `sequence`, with `payload` (a sample's serialized bytes).
  bool Write(const ara::com::transport::WriterId& writer, std::uint64_t sequence, std::vector<std::uint8_t> payload) {
    ara_com_wire_Sample sample{};
    // The id comes from the caller and need not be this writer's own; that is how a sample claims
    // to be from the provider.
    std::memcpy(sample.writer, writer.data(), writer.size());
    sample.sequence_number = sequence;
    sample.payload._buffer = payload.data();
    sample.payload._length = static_cast<std::uint32_t>(payload.size());
    sample.payload._maximum = sample.payload._length;
    // The sequence borrows the vector's bytes; false says that it does not own them, so they are
    // not freed along with the sample. The vector lives until dds_write has returned.
    sample.payload._release = false;
    return dds_write(writer_, &sample) == DDS_RETCODE_OK;
  }

 private:
  dds_entity_t participant_ = -1;
  dds_entity_t writer_ = -1;
  ara::com::transport::WriterId id_{};
};

// The DDS topic of Zelv2LiDARService's LidarPointCloudNew (event 34584).
constexpr const char* kLidarTopic = "zorera_ap_Service_instance_Zelv2LiDARService_e34584";

// A writer id from its ToString form ("1103b10:9cc1debe:9ae17020:203").
ara::com::transport::WriterId ParseWriterId(const std::string& text) {
  // Each word is hexadecimal without leading zeros and is stored high byte first: "1103b10"
  // becomes 01 10 3b 10 and "203" becomes 00 00 02 03.
  ara::com::transport::WriterId id{};
  std::size_t at = 0;
  for (std::size_t word = 0; word < 4; ++word) {
    // The last word has no colon after it, so end is npos. substr cuts the oversized length at the
    // end of the text, and the position computed from end is not used again.
    const std::size_t end = text.find(':', at);
    const auto value = static_cast<std::uint32_t>(std::strtoul(text.substr(at, end - at).c_str(), nullptr, 16));
    for (std::size_t b = 0; b < 4; ++b) id[word * 4 + b] = static_cast<std::uint8_t>(value >> (24 - 8 * b));
    at = end + 1;
  }
  return id;
}

// A consumer whose handler is held while bursts arrive, over a seeded choice of cache size, burst sizes and holds (DDS
// delivers to a reader of the writer's own process as the writer writes), and between the bursts samples of a
// foreign participant in the project's wire form (a raw DDS writer, with or without the ara::com writers' mark),
// naming the provider's writer id or its own with sequence numbers far ahead, next in line or already received.
// Every sample the provider sent after the consumer's first is received or counted missed, each burst beyond the
// cache loses exactly what did not fit, every foreign sample is refused and counted foreign and none is delivered
// or noted in the provider's gaps, and the provider is never refused.
// Waits until f() holds (at most kWait).
template <typename F>
bool WaitUntil(F f) {
  // The condition is called again every 5 ms on the test's thread, so it should be cheap and free
  // of side effects. It is checked at least once, even if the time is already up.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(InProcessTest, MatchedProvidersFollowTheOffersOfTheSubscribedInstance) {
  LatProxy proxy(LatProxy::HandleType(vexa::ap::qsvllatservice::kQSVLLatServiceDescription, "13"));
  EXPECT_EQ(proxy.SWC2CAN.MatchedProviders(), 0u) << "not subscribed";
  ASSERT_EQ(proxy.SWC2CAN.Subscribe(4), ara::com::ComErrc::kOk);
  // Stays offered to the end of the test, so a count that ignored the instance would be one too
  // high throughout.
  LatSkeleton other(ara::core::InstanceSpecifier("test/test/Lat12PPort"));
  ASSERT_EQ(other.OfferService(), ara::com::ComErrc::kOk);
  {
    LatSkeleton first(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
    ASSERT_EQ(first.OfferService(), ara::com::ComErrc::kOk);
    ASSERT_TRUE(WaitUntil([&] { return proxy.SWC2CAN.MatchedProviders() == 1; }));
    // A second skeleton on the same port offers instance 13 once more; providers are counted one
    // by one, not per instance.
    LatSkeleton second(ara::core::InstanceSpecifier("test/test/Lat13PPort"));
    ASSERT_EQ(second.OfferService(), ara::com::ComErrc::kOk);
    EXPECT_TRUE(WaitUntil([&] { return proxy.SWC2CAN.MatchedProviders() == 2; }));
    second.StopOfferService();
    EXPECT_TRUE(WaitUntil([&] { return proxy.SWC2CAN.MatchedProviders() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return proxy.SWC2CAN.MatchedProviders() == 0; })) << "instance 12 is not matched";
  proxy.SWC2CAN.Unsubscribe();
  // No waiting here: the count must be zero as soon as Unsubscribe returns.
  EXPECT_EQ(proxy.SWC2CAN.MatchedProviders(), 0u);
}

// What this test proves is set out above WaitUntil. One skeleton serves all seeds, while each seed
// gets a new proxy, cache size and pair of raw writers.
TEST_F(InProcessTest, ACacheBehindABurstCountsWhatItLost) {
  using Proxy = vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy;
  vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton skeleton(
      ara::core::InstanceSpecifier("test/test/LidarPPort"));
  ASSERT_EQ(skeleton.OfferService(), ara::com::ComErrc::kOk);
  auto& event = skeleton.LidarPointCloudNew;
  // Runs on across the seeds. The sample with header.sec n is the provider's sample number n + 1,
  // so next equals the sequence number sent last.
  int next = 0;
  auto send = [&] {
    auto sample = event.Allocate();
    sample->header.sec = next++;
    return event.Send(std::move(sample)) == ara::com::ComErrc::kOk;
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes the output of mt19937, and plain remainders are used instead of
    // distributions, so a seed named in a failure gives the same choices again.
    std::mt19937 random(seed);
    const std::size_t cache = 1 + random() % 12;
    std::mutex mutex;  // guards held, numbers
    std::condition_variable cv;
    bool held = false;
    std::vector<int> numbers;
    // Declared after the mutex, the condition variable and numbers, so it is destroyed before
    // them, also when an assertion leaves the loop early; its handler refers to all three.
    Proxy proxy(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, "31"));
    proxy.LidarPointCloudNew.SetReceiveHandler([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits before taking anything, so a burst piles up in the reader's cache and overflows it
        // there.
        cv.wait(lock, [&] { return !held; });
      }
      proxy.LidarPointCloudNew.GetNewSamples([&](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
        // Locked per sample, after the handler's own lock has gone out of scope; still holding
        // that one here would make the thread wait for itself.
        std::lock_guard<std::mutex> lock(mutex);
        numbers.push_back(sample->header.sec);
        cv.notify_all();
      });
    });
    ASSERT_EQ(proxy.LidarPointCloudNew.Subscribe(cache), ara::com::ComErrc::kOk);
    // Looking at the last number is enough even after losses: a full cache drops its oldest
    // samples, so the newest one of a burst still arrives.
    auto received_up_to = [&](int sec) {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, kWait, [&] { return !numbers.empty() && numbers.back() >= sec; });
    };
    // Matched once a sample gets through; what was sent before stays out of the count.
    bool matched = false;
    // 2000 tries of 10 ms each come to the same 20 s as kWait.
    for (int tries = 0; tries < 2000 && !matched; ++tries) {
      ASSERT_TRUE(send());
      std::unique_lock<std::mutex> lock(mutex);
      matched = cv.wait_for(lock, 10ms, [&] { return !numbers.empty(); });
    }
    ASSERT_TRUE(matched);
    // Lets the remaining probes arrive, so the bursts start from an empty cache.
    ASSERT_TRUE(received_up_to(next - 1));
    ASSERT_EQ(proxy.LidarPointCloudNew.MissedSamples().by_writer.size(), 1u);
    const ara::com::transport::WriterId provider =
        ParseWriterId(proxy.LidarPointCloudNew.MissedSamples().by_writer[0].writer);
    // The sequence number of the provider's last sample (every send of this test was one of its samples).
    std::uint64_t provider_sequence = static_cast<std::uint64_t>(next);
    RawWriter unmarked(kLidarTopic, "31", false);
    RawWriter marked(kLidarTopic, "31", true);
    ASSERT_TRUE(unmarked.Ready() && marked.Ready());
    // A sample written before the consumer's reader has matched would not reach it, and the
    // foreign count would fall short.
    ASSERT_TRUE(WaitUntil([&] { return unmarked.MatchedReaders() > 0 && marked.MatchedReaders() > 0; }));
    std::uint64_t forged = 0;
    // A forged sample that would be delivered carries header.sec -1000 - n: never one of the provider's numbers.
    auto forge = [&] {
      // Zero to three foreign samples a call. The handler must not be held meanwhile, because a
      // sample is counted as foreign once it has been taken from the cache.
      const int n = static_cast<int>(random() % 4);
      for (int i = 0; i < n; ++i) {
        RawWriter& from = random() % 2 == 0 ? unmarked : marked;
        // The marked writer always names the provider's id; the unmarked one names its own about
        // half the time.
        const bool own_id = &from == &unmarked && random() % 2 == 0;
        // Far ahead would look like a huge gap, next in line would take the place of a real
        // sample, and the last one looks like a repeat.
        const std::uint64_t sequences[] = {provider_sequence + 1'000'000, provider_sequence + 1, provider_sequence};
        LidarPointCloudNew sample;
        sample.header.sec = -1000 - static_cast<int>(forged);
        std::vector<std::uint8_t> bytes(fields::Serialization<LidarPointCloudNew>(sample).Size());
        ASSERT_TRUE(fields::Serialization<LidarPointCloudNew>(sample).WriteInto(bytes.data(), bytes.size()));
        ASSERT_TRUE(from.Write(own_id ? from.Id() : provider, sequences[random() % 3], std::move(bytes)));
        ++forged;
        // One at a time: the reader's cache holds the samples of every writer, and one that a newer sample pushed
        // out before it was taken reaches nobody (a foreign sample so lost is not counted).
        ASSERT_TRUE(WaitUntil([&] { return proxy.LidarPointCloudNew.MissedSamples().foreign == forged; }))
            << proxy.LidarPointCloudNew.MissedSamples().foreign << " of " << forged << " forged samples refused";
      }
    };
    forge();
    std::uint64_t lost = 0;
    const int bursts = 1 + static_cast<int>(random() % 3);
    for (int b = 0; b < bursts; ++b) {
      // 1 to 40 samples against a cache of 1 to 12, so some bursts fit and others overflow.
      const std::size_t burst = 1 + random() % 40;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the mutex, because the handler's wait reads it there.
        held = true;
      }
      for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(send());
      {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
      }
      cv.notify_all();
      // With a cache of 5, a burst of 12 loses 7 and a burst of 3 loses none.
      lost += burst > cache ? burst - cache : 0;
      provider_sequence += burst;
      // The burst has to be taken completely before foreign samples follow, or they could push
      // real ones out of the cache and upset the expected loss.
      ASSERT_TRUE(received_up_to(next - 1));
      forge();
    }
    // Waits for a running handler, so the numbers and counts read next are final. It has to
    // precede the lock below, which that handler would need in order to finish.
    proxy.LidarPointCloudNew.UnsetReceiveHandler();
    const ara::com::transport::MissedSamples missed = proxy.LidarPointCloudNew.MissedSamples();
    std::lock_guard<std::mutex> lock(mutex);
    // Counted from the first sample received, as earlier ones were sent before the match. With
    // first number 4 and last number 20 the span is 17, so 7 missed leave 10 received.
    const std::size_t span = static_cast<std::size_t>(numbers.back() - numbers.front() + 1);
    EXPECT_EQ(numbers.size() + missed.total, span);
    EXPECT_EQ(missed.total, lost) << "cache " << cache;
    EXPECT_EQ(missed.foreign, forged);
    for (const int number : numbers) EXPECT_GE(number, 0) << "a forged sample was delivered";
    ASSERT_EQ(missed.by_writer.size(), 1u) << "a forger counted as a writer";
    EXPECT_EQ(missed.by_writer[0].received, numbers.size());
    EXPECT_EQ(missed.by_writer[0].missed, missed.total);
  }
  // Covers the sends of all seeds: neither a held consumer nor a foreign writer may make the
  // provider's send fail.
  EXPECT_EQ(event.FailedSendCount(), 0u);
}

}  // namespace
