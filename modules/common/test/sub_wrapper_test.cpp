/*
 * Drives a subscriber port against fake middleware and checks its life from construction through
 * Init, discovery and delivery to Destroy. Offer notifies the running search, which makes the port
 * create and subscribe a proxy for its configured instance; pushed samples then travel from the
 * proxy's event through Deliver into RecordingDataWrapper. Results are read from captured log
 * lines, the fake's counters and call records, and the recorded values. Init has to precede Offer,
 * since without a search there is nobody to notify. Several tests run Destroy against a second
 * thread or from inside the handler, where lock scope and object lifetime matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ap-cm-wrapper/sub/SubWrapper.h"
#include "fake_com.h"

namespace {

// The checks tell samples apart by value alone; index is filled in by Push but not read here.
struct Command {
  std::uint8_t index = 0;
  std::uint64_t value = 0;
};

using CommandProxy = fake::Proxy<Command>;
using CommandEvent = fake::ProxyEvent<Command>;

// The expected log lines spell this path out in full, so a change here has to be made in those
// strings too.
constexpr const char* kCommandPort = "prog/prog/CommandRPort";

// Records values in arrival order, then runs an optional hook on the delivering thread, which lets
// a test act from inside the handler.
class RecordingDataWrapper : public ap::cm::SubDataWrapper<Command> {
 public:
  void OnData(Sample sample) override {
    ASSERT_TRUE(sample);
    {
      // The lock ends before on_data runs. A hook may then call Values() or destroy the port
      // without meeting a held mutex_, which one thread cannot lock twice.
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(sample->value);
    }
    if (on_data) {
      on_data();
    }
  }
  // Returns a copy, so the caller can compare it after the lock is released while another thread
  // may still be delivering.
  std::vector<std::uint64_t> Values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  // OnData reads this without taking mutex_, so assigning it while a handler may be running would
  // be a data race.
  std::function<void()> on_data;  // set before samples flow

 private:
  mutable std::mutex mutex_;  // guards values_
  std::vector<std::uint64_t> values_;
};

// A required port as a program writes one: subscribes to the proxy's first event.
class CommandPort : public ap::cm::SubWrapper<CommandProxy, CommandEvent, Command> {
 public:
  // The base is constructed before data, so at that point it receives just the address of an
  // object that does not exist yet. The final 10 shows up later as Subscribe(10).
  explicit CommandPort(std::string instance = "13")
      : SubWrapper(&data, kCommandPort, fake::TestLogger(), std::move(instance), 10) {}
  // Runs while data and the GetEvent override still exist. By the time the base destructor runs,
  // the members of this class are already gone.
  ~CommandPort() override { Destroy(); }
  CommandEvent& GetEvent() override { return GetProxy().event; }
  CommandProxy& Proxy() { return GetProxy(); }

  RecordingDataWrapper data;
};

class SubWrapperTest : public ::testing::Test {
 protected:
  // The discovery fake is one object for the whole process. Tests compare Starts() and Stops()
  // with absolute numbers, so counts left by an earlier test would break them.
  void SetUp() override { fake::Discovery::Instance().Reset(); }
  fake::Discovery& discovery() { return fake::Discovery::Instance(); }
};

TEST_F(SubWrapperTest, ConstructionAndInitLogTheirLinesAndStartTheSearch) {
  fake::LogCapture log;
  CommandPort port;
  const auto created = log.With("Proxy for: prog/prog/CommandRPort created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].function, "SubWrapper");
  // Constructing a port starts no search; the count reaches 1 in Init.
  EXPECT_EQ(discovery().Starts(), 0);

  port.Init();
  const auto initializing = log.With("Initializing Proxy for: prog/prog/CommandRPort");
  const auto searching = log.With("Searching for services...");
  ASSERT_EQ(initializing.size(), 1u);
  ASSERT_EQ(searching.size(), 1u);
  EXPECT_EQ(initializing[0].function, "Init");
  EXPECT_EQ(searching[0].function, "Init");
  EXPECT_EQ(initializing[0].level, ara::log::LogLevel::kInfo);
  EXPECT_EQ(discovery().Starts(), 1);
  EXPECT_EQ(discovery().LastPort(), kCommandPort);
  EXPECT_FALSE(port.HasProxy());
  EXPECT_TRUE(port.IsSearching());
  EXPECT_EQ(port.InitError(), "");
  port.Destroy();
  EXPECT_FALSE(port.IsSearching());
}

TEST_F(SubWrapperTest, ASearchThatCannotStartIsAnErrorAndNamedForTheProgram) {
  fake::LogCapture log;
  CommandPort port;
  // Before Init the port also reports no search and an empty error, so a failed start is
  // recognised by the non-empty InitError() after Init.
  EXPECT_FALSE(port.IsSearching());
  EXPECT_EQ(port.InitError(), "");
  discovery().FailStarts();
  port.Init();
  const auto failed = log.With(
      "Starting the search failed (middleware unavailable), no proxy will be created @ "
      "prog/prog/CommandRPort");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, ara::log::LogLevel::kError);
  EXPECT_TRUE(log.With("Searching for services...").empty());
  EXPECT_FALSE(port.IsSearching());
  // No middleware of this process failed to start, so the reason is the error alone.
  EXPECT_EQ(port.InitError(), "middleware unavailable");
  port.Destroy();
  EXPECT_EQ(discovery().Stops(), 0) << "no search to stop";
}

TEST_F(SubWrapperTest, OnlyTheConfiguredInstanceGetsAProxyAndOnlyOnce) {
  struct Case {
    const char* name;
    // Each inner list is one notification, holding all the instances on offer at that moment; an
    // empty list means everything was withdrawn.
    std::vector<std::vector<std::string>> notifications;
    bool proxy_expected;
  };
  // Instances 1, 130 and 3 show that the whole id must match: a prefix comparison would accept 130
  // for 13. In the last row the proxy outlives the withdrawal, so the renewed offer still leaves a
  // single "Created Proxy" line.
  const std::vector<Case> cases = {
      {"12 and 13 offered", {{"12", "13"}}, true},
      {"13 offered twice in one list", {{"13", "13"}}, true},
      {"13 offered in two notifications", {{"13"}, {"12", "13"}}, true},
      {"only other instances", {{"12"}, {"1", "130", "3"}}, false},
      {"13 withdrawn and offered again", {{"13"}, {}, {"13"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per row, so each row clears the fake itself.
    fake::Discovery::Instance().Reset();
    fake::LogCapture log;
    CommandPort port("13");
    port.Init();
    for (const auto& offered : c.notifications) {
      // Offer reports 1 for later notifications as well, so finding the instance does not end the
      // search.
      EXPECT_EQ(discovery().Offer(offered), 1);
    }
    ASSERT_EQ(port.HasProxy(), c.proxy_expected);
    const auto created = log.With("Created Proxy for: prog/prog/CommandRPort");
    ASSERT_EQ(created.size(), c.proxy_expected ? 1u : 0u);
    if (!c.proxy_expected) {
      continue;
    }
    EXPECT_EQ(created[0].function, "ServiceAvailabilityCallback");
    EXPECT_EQ(CommandProxy::AliveProxies().size(), 1u);
    EXPECT_EQ(port.Proxy().instance, "13");
    // The exact order matters: the receive handler is in place before the subscription starts.
    EXPECT_EQ(port.Proxy().event.Calls(), (std::vector<std::string>{"SetReceiveHandler", "Subscribe(10)"}));
  }
}

TEST_F(SubWrapperTest, OneHandlerCallDeliversEveryWaitingSampleInOrder) {
  CommandPort port;
  port.Init();
  discovery().Offer({"13"});
  ASSERT_TRUE(port.HasProxy());
  port.Proxy().event.Push({9, 111});
  port.Proxy().event.Push({9, 222});
  ASSERT_TRUE(port.Proxy().event.Deliver());
  EXPECT_EQ(port.data.Values(), (std::vector<std::uint64_t>{111, 222}));
  // The handler asks for samples without a practical limit. A smaller number could leave some
  // waiting after the call.
  EXPECT_EQ(port.Proxy().event.LastMaxSamples(), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(port.Proxy().event.Deliver());  // nothing new: nothing delivered
  EXPECT_EQ(port.data.Values().size(), 2u);
}

TEST_F(SubWrapperTest, DestroyBeforeAnyInstanceWasFoundStopsTheSearch) {
  fake::LogCapture log;
  CommandPort port;
  port.Init();
  port.Destroy();
  const auto destroying = log.With("Destroying Proxy for: prog/prog/CommandRPort");
  const auto destroyed = log.With("Destroyed Proxy for: prog/prog/CommandRPort");
  ASSERT_EQ(destroying.size(), 1u);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroying[0].function, "Destroy");
  EXPECT_EQ(destroyed[0].function, "Destroy");
  EXPECT_EQ(discovery().Stops(), 1);
  EXPECT_FALSE(port.HasProxy());
  EXPECT_EQ(discovery().Offer({"13"}), 0);  // the search is gone

  port.Destroy();  // a second call does nothing
  EXPECT_EQ(log.With("Destroying Proxy").size(), 1u);
  EXPECT_EQ(discovery().Stops(), 1);
}

TEST_F(SubWrapperTest, DestroyUnsubscribesAndALateNotificationCreatesNothing) {
  CommandPort port;
  port.Init();
  discovery().Offer({"13"});
  ASSERT_TRUE(port.HasProxy());
  port.Destroy();
  // Destroy ends the subscription but keeps the proxy object, which is why its call record can
  // still be read here. The handler is removed before the subscription ends.
  EXPECT_EQ(port.Proxy().event.Calls(),
            (std::vector<std::string>{"SetReceiveHandler", "Subscribe(10)", "UnsetReceiveHandler", "Unsubscribe"}));
  EXPECT_FALSE(port.Proxy().event.IsSubscribed());
  EXPECT_EQ(discovery().Stops(), 1);
  EXPECT_FALSE(port.Proxy().event.Deliver());  // no handler left

  // A notification the platform had already dispatched when the search was stopped.
  CommandPort late("13");
  late.Init();
  late.Destroy();
  // Called directly, because Offer no longer reaches a port whose search has stopped.
  late.ServiceAvailabilityCallback({fake::Handle("13")});
  EXPECT_FALSE(late.HasProxy());
}

// Samples that reached the subscription's cache after the last handler call: Destroy hands them to the data
// wrapper before it unsubscribes, so that the program's last line accounts for them, and the misses they reveal
// are in the total.
TEST_F(SubWrapperTest, DestroyHandsOverTheSamplesStillInTheCacheBeforeItUnsubscribes) {
  CommandPort port;
  port.Init();
  discovery().Offer({"13"});
  port.Proxy().event.Push({1, 10});
  ASSERT_TRUE(port.Proxy().event.Deliver());
  // No Deliver follows these two pushes, so 20 and 30 can reach the data wrapper through Destroy
  // alone.
  port.Proxy().event.Push({1, 20});
  port.Proxy().event.Push({1, 30});
  // The total of 2 comes first, then writer-a with 3 received and 2 missed. The 3 matches the
  // samples 10, 20 and 30.
  port.Proxy().event.SetMissed({2, {{"writer-a", 3, 2}}});
  fake::LogCapture log;
  port.Destroy();
  EXPECT_EQ(port.data.Values(), (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(port.Proxy().event.Calls().back(), "Unsubscribe");
  EXPECT_EQ(log.Count("Missed 2 samples of provider writer-a"), 1u);
  EXPECT_EQ(log.Count("Missed 2 samples in all @ prog/prog/CommandRPort: 2 of writer-a (3 received)"), 1u);
}

// Either outcome of the race is valid: a proxy created before Destroy must end up unsubscribed,
// and one not created by then must never appear. Repeating the round gives different interleavings
// a chance.
TEST_F(SubWrapperTest, DestroyRacingWithNotificationsLeavesNothingSubscribed) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    CommandPort port;
    port.Init();
    std::atomic<bool> started{false};
    std::thread platform([&] {
      started = true;
      for (int i = 0; i < 20; ++i) {
        port.ServiceAvailabilityCallback({fake::Handle("12"), fake::Handle("13")});
      }
    });
    // Waits until the other thread is running; otherwise Destroy could finish before the first
    // notification and nothing would overlap.
    while (!started) {
      std::this_thread::yield();
    }
    port.Destroy();
    // Read while notifications may still be arriving, then compared after the join, so a proxy
    // created after Destroy returned shows up as a difference.
    const bool had_proxy = port.HasProxy();
    platform.join();
    ASSERT_EQ(port.HasProxy(), had_proxy) << "proxy created after Destroy";
    if (had_proxy) {
      EXPECT_FALSE(port.Proxy().event.IsSubscribed());
      EXPECT_EQ(port.Proxy().event.Calls().back(), "Unsubscribe");
    }
  }
}

TEST_F(SubWrapperTest, DestroyFromInsideTheHandlerStopsDeliveryWithoutDeadlock) {
  CommandPort port;
  port.Init();
  discovery().Offer({"13"});
  // Destroy runs on the delivering thread, inside OnData, so it must not wait for the handler it
  // was called from. Unlike a Destroy from outside, it leaves the waiting sample 20 undelivered.
  port.data.on_data = [&port] { port.Destroy(); };
  port.Proxy().event.Push({1, 10});
  port.Proxy().event.Push({1, 20});
  ASSERT_TRUE(port.Proxy().event.Deliver());
  EXPECT_EQ(port.data.Values(), (std::vector<std::uint64_t>{10}));
  EXPECT_FALSE(port.Proxy().event.IsSubscribed());
  EXPECT_EQ(discovery().Stops(), 1);
}

// A data wrapper that destroys its port from inside OnData, while the owner destroys the port on its
// own thread: the owner must not free the port while that handler is still running on it.
TEST_F(SubWrapperTest, DestroyingThePortWaitsForAHandlerThatDestroyedIt) {
  auto port = std::make_unique<CommandPort>();
  port->Init();
  discovery().Offer({"13"});
  std::atomic<bool> destroyed_in_handler{false};
  // The hook uses a plain pointer because the main thread changes the unique_ptr in reset() while
  // the handler may still be running.
  CommandPort* raw = port.get();
  port->data.on_data = [raw, &destroyed_in_handler] {
    raw->Destroy();
    destroyed_in_handler = true;
    // Keeps the handler busy long enough for the main thread to reach reset(). A destructor that
    // did not wait would free the port under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // still inside the handler
  };
  port->Proxy().event.Push({1, 10});
  port->Proxy().event.Push({1, 20});  // the handler goes on to this one after OnData returns
  // Fetched before the thread starts, so that thread does not touch the unique_ptr either.
  CommandEvent* event = &port->Proxy().event;
  std::thread platform([event] { event->Deliver(); });
  // Bounds the wait, so a handler that never gets through Destroy gives a failed expectation
  // instead of an endless loop here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!destroyed_in_handler.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(destroyed_in_handler.load());
  port.reset();  // its Destroy already ran, on the handler thread, which is still running on it
  platform.join();
}

TEST_F(SubWrapperTest, TheDestructorDestroysAWrapperTheOwnerDidNotDestroy) {
  fake::LogCapture log;
  {
    // No Destroy in this port's destructor: the base's destructor has to do it.
    class BarePort : public ap::cm::SubWrapper<CommandProxy, CommandEvent, Command> {
     public:
      BarePort() : SubWrapper(&data_, kCommandPort, fake::TestLogger(), "13", 10) {}
      CommandEvent& GetEvent() override { return GetProxy().event; }

     private:
      RecordingDataWrapper data_;
    };
    BarePort port;
    port.Init();
    discovery().Offer({"13"});
    ASSERT_TRUE(port.HasProxy());
  }
  EXPECT_EQ(log.With("Destroying Proxy for: prog/prog/CommandRPort").size(), 1u);
  EXPECT_EQ(log.With("Destroyed Proxy for: prog/prog/CommandRPort").size(), 1u);
  EXPECT_EQ(discovery().Stops(), 1);
  // Destroy alone leaves the proxy readable; destroying the port frees it as well.
  EXPECT_TRUE(CommandProxy::AliveProxies().empty());
  EXPECT_EQ(discovery().Offer({"13"}), 0);
}

TEST_F(SubWrapperTest, InitTwiceOrAfterDestroyIsRefused) {
  fake::LogCapture log;
  CommandPort port;
  port.Init();
  port.Init();
  ASSERT_EQ(log.With("Proxy already initialized, Init ignored @ prog/prog/CommandRPort").size(), 1u);
  EXPECT_EQ(discovery().Starts(), 1);
  port.Destroy();
  // Destroy is final: a later Init starts no new search, so a port cannot be reused.
  port.Init();
  const auto refused = log.With("Proxy destroyed, Init ignored @ prog/prog/CommandRPort");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].function, "Init");
  EXPECT_EQ(refused[0].level, ara::log::LogLevel::kError);
  EXPECT_EQ(discovery().Starts(), 1);
}

// What the platform's subscription reports after each handler call, as (provider, received, missed) per provider.
ara::com::transport::MissedSamples Counts(std::vector<ara::com::transport::WriterSamples> providers) {
  // The total is summed from the providers, so the two cannot disagree: 11 missed of a and 2 of b
  // give 13. The sum has to come before the move, which empties the list.
  ara::com::transport::MissedSamples missed;
  for (const auto& provider : providers) missed.total += provider.missed;
  missed.by_writer = std::move(providers);
  return missed;
}

// One warning per provider at the first miss of an episode; the episode ends when that provider's samples come
// without a gap; Destroy gives the total, by provider.
TEST_F(SubWrapperTest, MissedSamplesAreLoggedOncePerEpisodeAndInAllAtDestroy) {
  fake::LogCapture log;
  CommandPort port;
  port.Init();
  discovery().Offer({"13"});
  ASSERT_TRUE(port.HasProxy());
  CommandEvent& event = port.Proxy().event;
  // The counts are running totals, not per-step numbers. Provider a going from 4 to 9 means five
  // more misses, and staying at 9 means a step without a gap.
  const std::vector<std::vector<ara::com::transport::WriterSamples>> steps = {
      {{"a", 5, 0}},                 // in order
      {{"a", 8, 4}},                 // episode of a: 4 missed, warned
      {{"a", 10, 9}},                // still missing: counted only
      {{"a", 12, 9}},                // a without a gap: the episode ends
      {{"a", 12, 9}, {"b", 3, 0}},   // b starts in order
      {{"a", 13, 11}, {"b", 4, 2}},  // a new episode of a, and one of b
  };
  // Step 1 warns for a, and step 2 belongs to the same episode, so the count stays at 1. Step 5
  // opens one episode for each provider and takes it from 1 to 3.
  const std::vector<std::size_t> warnings_after = {0, 1, 1, 1, 1, 3};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Set before Deliver, because the wrapper looks at the counts during the handler call. No
    // sample needs to be pushed for that.
    event.SetMissed(Counts(steps[i]));
    ASSERT_TRUE(event.Deliver());
    EXPECT_EQ(log.Count("samples of provider"), warnings_after[i]) << "after step " << i;
  }
  EXPECT_EQ(port.MissedSamples(), 13u);
  const auto first = log.With("Missed 4 samples of provider a @ prog/prog/CommandRPort");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].level, ara::log::LogLevel::kWarn);
  // The warning gives the increase since the last report, 11 - 9 = 2, and not the running total.
  EXPECT_EQ(log.Count("Missed 2 samples of provider a @ prog/prog/CommandRPort"), 1u);
  EXPECT_EQ(log.Count("Missed 2 samples of provider b @ prog/prog/CommandRPort"), 1u);

  port.Destroy();
  const auto total =
      log.With("Missed 13 samples in all @ prog/prog/CommandRPort: 11 of a (13 received), 2 of b (4 received)");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].function, "Destroy");
}

TEST_F(SubWrapperTest, NothingMissedLogsNoLossLine) {
  fake::LogCapture log;
  {
    CommandPort port;
    port.Init();
    discovery().Offer({"13"});
    port.Proxy().event.SetMissed(Counts({{"a", 7, 0}}));
    ASSERT_TRUE(port.Proxy().event.Deliver());
    EXPECT_EQ(port.MissedSamples(), 0u);
  }
  // Checked after the port's scope has closed, so a total logged by Destroy would be caught too;
  // "Missed" matches both that line and the warnings.
  EXPECT_EQ(log.Count("Missed"), 0u);
  EXPECT_EQ(log.Count("Destroyed Proxy for: prog/prog/CommandRPort"), 1u);
}

}  // namespace
