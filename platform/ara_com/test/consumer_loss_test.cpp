// What a consumer that stops acknowledging costs the provider and the other consumers, and what it misses: a provider
// and two consumers in separate processes over DDS on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "stream_peer.h"
#include "test_support/child_process.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using Proxy = vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy;

constexpr auto kWait = 60s;  // bound for discovery and deliveries under the sanitizers on a loaded machine
// How long one consumer is stopped or dead, in the samples the provider sends meanwhile: 5 s at its rate.
constexpr int kSecondsStuck = 5;
// The longest the other consumer may go without a sample. The writers never wait for a reader, so this is the
// provider's period and the machine's load (up to 1.7 s seen under the sanitizers at a load average of 75); a writer
// that waited for the stuck reader held everything for the whole stop (5 s) or a dead reader's lease (10 s).
constexpr auto kLargestGap = 2500ms;

// A consumer in this process that keeps when each numbered sample (header.sec >= 0) arrived.
class Recorder {
 public:
  explicit Recorder(const std::string& instance)
      : proxy_(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, instance)) {
    proxy_.LidarPointCloudNew.SetReceiveHandler([this] {
      proxy_.LidarPointCloudNew.GetNewSamples(
          [this](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_++ == 0) first_nsec_ = sample->header.nsec;
            last_nsec_ = sample->header.nsec;
            if (sample->header.sec < 0) {
              ++probes_;
            } else {
              numbered_.push_back({sample->header.sec, std::chrono::steady_clock::now()});
            }
            cv_.notify_all();
          },
          std::numeric_limits<std::size_t>::max());
    });
    // Deep enough for 1.6 s of samples: this consumer keeps up, whatever the other one does.
    EXPECT_EQ(proxy_.LidarPointCloudNew.Subscribe(32), ara::com::ComErrc::kOk);
  }
  ~Recorder() { proxy_.LidarPointCloudNew.UnsetReceiveHandler(); }

  bool WaitForProbe() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return probes_ > 0; });
  }
  // Until the numbered sample `sec` (or a later one) arrived.
  bool WaitForNumbered(int sec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return !numbered_.empty() && numbered_.back().sec >= sec; });
  }
  int LastNumbered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbered_.empty() ? -1 : numbered_.back().sec;
  }
  // The longest time between two arrivals of numbered samples from `sec` on.
  void Check(int sec, std::chrono::steady_clock::duration* largest_gap) {
    std::lock_guard<std::mutex> lock(mutex_);
    *largest_gap = {};
    const Arrival* previous = nullptr;
    for (const Arrival& arrival : numbered_) {
      if (arrival.sec < sec) continue;
      if (previous != nullptr) *largest_gap = std::max(*largest_gap, arrival.at - previous->at);
      previous = &arrival;
    }
  }
  // Every sample received, probes included, plus those counted missed, against header.nsec's count of the samples
  // sent up to the last received: the consumer was there before the provider, so it counts from the provider's first.
  void CheckLedger() {
    const std::uint64_t missed = proxy_.LidarPointCloudNew.MissedSamples().total;
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(received_ + missed, static_cast<std::uint64_t>(last_nsec_ + 1))
        << "received " << received_ << ", counted missed " << missed << ", of 0 to " << last_nsec_ << " (first "
        << first_nsec_ << ")";
  }

 private:
  struct Arrival {
    int sec;
    std::chrono::steady_clock::time_point at;
  };
  Proxy proxy_;
  std::mutex mutex_;  // guards probes_, numbered_, received_, first_nsec_, last_nsec_
  std::condition_variable cv_;
  int probes_ = 0;
  std::uint64_t received_ = 0;
  std::int64_t first_nsec_ = 0;
  std::int64_t last_nsec_ = 0;
  std::vector<Arrival> numbered_;
};

using ara_com_test::Stopped;

Stopped StopStream(ChildProcess& provider) { return ara_com_test::StopStream(provider, kWait); }

// The samples the streaming peer has sent by now (-1 when it did not say).
long SentByNow(ChildProcess& provider) {
  long sent = -1;
  std::string line;
  if (provider.WriteLine("sent") && provider.WaitForLine("sent ", &line, kWait)) {
    std::istringstream(line.substr(line.find("sent ") + 5)) >> sent;
  }
  return sent;
}

// "ledger <received> <missed> <first> <last>" of a counting peer, once it has the sample with nsec `last`.
struct Ledger {
  long received = -1;
  long missed = -1;
  long first = -1;
  long last = -1;
};

Ledger Report(ChildProcess& consumer, long last) {
  Ledger ledger;
  std::string line;
  if (consumer.WriteLine("report " + std::to_string(last)) && consumer.WaitForLine("ledger", &line, kWait)) {
    std::istringstream(line.substr(line.find("ledger") + 6)) >> ledger.received >> ledger.missed >> ledger.first >>
        ledger.last;
  }
  return ledger;
}

std::vector<std::string> Peer(std::vector<std::string> args) {
  args.insert(args.begin(), ARA_COM_PEER);
  return args;
}

enum class Fault {
  kStopped,    // SIGSTOP, SIGCONT after the samples
  kKilled,     // SIGKILL
  kRestarted,  // SIGKILL, and a new consumer at once, inside the dead one's lease
};

struct StuckCase {
  const char* name;
  std::size_t points;
  Fault fault;
  int rate_hz;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckConsumerTest : public ::testing::TestWithParam<StuckCase> {
 protected:
  // The default lease (10 s): the stuck consumer must not cost the others until its lease ends.
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

// A provider sends to two consumers; one of them stops (SIGSTOP) or dies (SIGKILL, and is started again at once) for
// 5 s of samples. The other goes on without a long gap, the provider's sends all succeed, and each consumer
// counts exactly what it did not receive.
TEST_P(StuckConsumerTest, TheProviderAndTheOtherConsumerGoOn) {
  const StuckCase& c = GetParam();
  Recorder other("13");
  ChildProcess stuck(Peer({"count", "13", "10"}));
  ASSERT_TRUE(stuck.WaitForLine("subscribed", nullptr, kWait));  // both consumers are there before the provider
  ChildProcess provider(Peer({"stream", "13", std::to_string(c.points), std::to_string(c.rate_hz)}));
  const int samples_while_stuck = kSecondsStuck * c.rate_hz;
  ASSERT_TRUE(provider.Started());
  ASSERT_TRUE(other.WaitForProbe());
  ASSERT_TRUE(stuck.WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(provider.WriteLine("go"));
  ASSERT_TRUE(other.WaitForNumbered(10));

  const int at_fault = other.LastNumbered();
  std::unique_ptr<ChildProcess> restarted;
  if (c.fault == Fault::kStopped) {
    ASSERT_EQ(::kill(stuck.Pid(), SIGSTOP), 0);
  } else {
    stuck.Kill();
  }
  if (c.fault == Fault::kRestarted) restarted = std::make_unique<ChildProcess>(Peer({"count", "13", "10"}));
  const bool went_on = other.WaitForNumbered(at_fault + samples_while_stuck);
  if (c.fault == Fault::kStopped) ::kill(stuck.Pid(), SIGCONT);
  ASSERT_TRUE(went_on) << "the other consumer got " << other.LastNumbered() - at_fault << " samples in "
                       << kWait.count() << " s";
  // Once it goes on, the stopped consumer gets the provider's newest samples again.
  ASSERT_TRUE(other.WaitForNumbered(at_fault + samples_while_stuck + 20));
  if (c.fault == Fault::kStopped) {
    // Stopped past its lease (a loaded machine), the consumer is found again as a new reader, which gets only what is
    // sent after that: the provider goes on until the consumer has a sample sent since it went on.
    const long resumed = SentByNow(provider);
    ASSERT_GE(resumed, 0);
    ASSERT_GE(Report(stuck, resumed).last, resumed) << "the stopped consumer got nothing sent after it went on";
  }
  const Stopped stopped = StopStream(provider);
  EXPECT_EQ(stopped.failed, 0) << "sends refused while a consumer was stuck";

  // What the other consumer did not receive (a machine under full load can make it fall behind its cache) is what
  // it counted.
  std::chrono::steady_clock::duration largest_gap{};
  ASSERT_TRUE(other.WaitForNumbered(static_cast<int>(stopped.numbered) - 1));
  other.Check(at_fault, &largest_gap);
  other.CheckLedger();
  const auto largest_gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(largest_gap).count();
  RecordProperty("other_consumer_largest_gap_ms", static_cast<int>(largest_gap_ms));
  EXPECT_LT(largest_gap, kLargestGap) << "the other consumer waited " << largest_gap_ms << " ms for a sample";

  if (c.fault == Fault::kStopped) {
    const Ledger ledger = Report(stuck, stopped.sent - 1);
    ASSERT_EQ(ledger.last, stopped.sent - 1) << "the stopped consumer never got the last sample";
    EXPECT_EQ(ledger.received + ledger.missed, ledger.last + 1)
        << "received " << ledger.received << ", counted missed " << ledger.missed << ", of 0 to " << ledger.last
        << " (first " << ledger.first << ")";
  }
  if (c.fault != Fault::kStopped) {
    // Withdrawing would wait (ServiceSkeleton::kAcknowledgmentWait) for the dead consumer until its lease ends.
    provider.Kill();
  } else {
    provider.CloseInput();
    EXPECT_EQ(provider.Wait(kWait), 0);
  }
}

// Small samples at 1 kHz: a writer that waited for the stuck reader would hold up once its unacknowledged bytes pass
// Cyclone's watermark (seconds into the stop at 1 kHz; 20 Hz of 66 bytes never reach it in 5 s). 1 MB at 20 Hz and
// 5 MB at 4 Hz, 20 MB/s to each consumer: past its first write into a stuck reader such a writer held up at once. (At
// 100 MB/s a consumer under the sanitizers on a loaded machine takes in no whole sample, stuck consumer or not.)
INSTANTIATE_TEST_SUITE_P(Consumers, StuckConsumerTest,
                         ::testing::Values(StuckCase{"StoppedBytes66", 3, Fault::kStopped, 1000},       // 66 bytes
                                           StuckCase{"StoppedMB1", 62'500, Fault::kStopped, 20},        // 1,000,018
                                           StuckCase{"StoppedMB5", 312'500, Fault::kStopped, 4},        // 5,000,018
                                           StuckCase{"KilledBytes66", 3, Fault::kKilled, 1000},         //
                                           StuckCase{"KilledMB1", 62'500, Fault::kKilled, 20},          //
                                           StuckCase{"KilledMB5", 312'500, Fault::kKilled, 4},          //
                                           StuckCase{"RestartedBytes66", 3, Fault::kRestarted, 1000}),  //
                         [](const auto& info) { return std::string(info.param.name); });

class ThereFirstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

// Two consumers there before the provider, one of them stopped (SIGSTOP) while the provider starts, so that it lacks
// the provider's first samples for certain, and one started once the provider has sent for a while: the consumers
// there first count from the provider's first sample (what they never got of its start is missed), the later one from
// its own first (what was sent before it was there is no loss of its). Every count is exact against what was sent:
// nothing is counted missed that the consumer did not lack.
TEST_F(ThereFirstTest, ConsumersThereBeforeTheProviderCountTheStartTheyLack) {
  ChildProcess running(Peer({"count", "13", "10"}));
  ChildProcess stopped(Peer({"count", "13", "10"}));
  ASSERT_TRUE(running.WaitForLine("subscribed", nullptr, kWait));
  ASSERT_TRUE(stopped.WaitForLine("subscribed", nullptr, kWait));
  ASSERT_EQ(::kill(stopped.Pid(), SIGSTOP), 0);
  ChildProcess provider(Peer({"stream", "13", "3", "100"}));
  const bool started = running.WaitForLine("probe", nullptr, kWait) && provider.WriteLine("go") &&
                       provider.WaitForLine("numbered 20", nullptr, kWait);
  ::kill(stopped.Pid(), SIGCONT);
  ASSERT_TRUE(started);
  ChildProcess later(Peer({"count", "13", "10"}));
  ASSERT_TRUE(later.WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(stopped.WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(provider.WaitForLine("numbered 60", nullptr, kWait));
  const Stopped end = StopStream(provider);
  ASSERT_GT(end.sent, 0) << "the provider did not stop";
  EXPECT_EQ(end.failed, 0);

  const struct {
    const char* name;
    ChildProcess* consumer;
    bool there_first;
  } consumers[] = {{"running", &running, true}, {"stopped", &stopped, true}, {"later", &later, false}};
  for (const auto& c : consumers) {
    SCOPED_TRACE(c.name);
    const Ledger ledger = Report(*c.consumer, end.sent - 1);
    ASSERT_EQ(ledger.last, end.sent - 1) << "it never got the provider's last sample";
    const long from = c.there_first ? 0 : ledger.first;
    EXPECT_EQ(ledger.received + ledger.missed, ledger.last - from + 1)
        << "received " << ledger.received << ", counted missed " << ledger.missed << ", first " << ledger.first;
    if (c.consumer == &stopped) EXPECT_GT(ledger.first, 0) << "stopped while the provider started, it got its first";
    if (c.consumer == &later) EXPECT_GT(ledger.first, 0) << "started later, it got the provider's first";
    if (c.consumer != &stopped) RecordProperty(std::string(c.name) + "_missed", static_cast<int>(ledger.missed));
  }
  provider.CloseInput();
  EXPECT_EQ(provider.Wait(kWait), 0);
}

// A peer that ended (killed, or failed at its start) refuses the next line: the case fails with its own message and
// the peer's output, and the test binary is not ended by SIGPIPE.
TEST(PeerInput, ALineToAPeerThatEndedIsRefusedWithoutEndingTheTest) {
  ChildProcess peer({"/bin/true"}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_EQ(peer.Wait(30s), 0);
  EXPECT_FALSE(peer.WriteLine("go"));
}

}  // namespace
