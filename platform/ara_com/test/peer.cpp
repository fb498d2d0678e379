// Peer processes of the cross-process tests.
//   ara_com_peer <instance> <points per sample> <samples>
// offers Zelv2LiDARService with the instance given, sends probe samples (header.sec = -1) every
// 20 ms until a line "go" arrives on standard input, then sends the numbered samples back to back
// (header.sec = 0, 1, ...; point j of sample i holds x = i, y = j, ring = (i + j) % 256, frame id
// = the instance; a refused send is tried again), prints "sent" and waits for the end of its standard input. A line
// "quiet" instead stops the probes: it prints "quiet" and sends nothing more until the end of its standard input.
//   ara_com_peer consume <instance> <points per sample> <samples>
// subscribes to that instance, prints "probe" at the first probe, checks the numbered samples and
// prints "ok" when all arrived intact and in order ("bad <reason>" otherwise), then waits for the
// end of its standard input.
// With ARA_COM_PEER_HANG set a provider stops itself (SIGSTOP) after its first probe, as a provider that hangs.
//   ara_com_peer stream <instance> <points per sample> <rate Hz>
// offers the instance (prints "offered": its writers exist) and sends probes every 20 ms until "go", then numbered
// samples at the rate given until "stop" (header.sec = 0, 1, ...; probes -1); header.nsec of every sample, probe or
// numbered, counts the samples sent before it, so a consumer can tell which it missed. A sample held up past its period
// costs the periods it overran (no burst follows). Prints "numbered <n>" after every 20th numbered sample, "sent
// <samples sent>" at a line "sent", and at "stop" "stopped <numbered sent> <samples sent> <failed sends> <longest send
// in ms>"; then waits for the end of its standard input, withdrawing the service at a line "withdraw" (it prints
// "withdrawn" when the withdrawal is done).
//   ara_com_peer stream-both <instance> <points per sample> <rate Hz>
// the same on ZelvLiDARService, whose two events each send one sample per period (LidarPointCloudNew with the points
// given, LiDAR2LiDARPerception with as many objects), each numbered by its own header.nsec; one withdrawal withdraws
// both writers. Its "stopped" line has the samples sent and the failed sends of the second event before the longest
// send (of the two events' sends of one period).
//   ara_com_peer count <instance> <cache size> [<event of ZelvLiDARService>]
// subscribes with that cache (to Zelv2LiDARService, or to the event named of ZelvLiDARService), prints "subscribed"
// once the subscription exists (before any sample is handled) and "probe" at its first sample. A line "report <n>"
// makes it wait (at most 60 s) for the sample whose header.nsec is n or later, then print "ledger <received> <missed>
// <first> <last> <gap>": the samples it received, those the middleware counted as missed, the nsec of the first and
// last received, and the longest time between two of them in milliseconds. A line "mark" restarts that longest time:
// from then on it is the longest since the mark (the first sample after it measured from the mark). With
// ARA_COM_PEER_STOP_HANDLERS set, SIGTERM and SIGINT request a stop as in the programs (their stop handling, installed
// before the middleware starts): the peer prints "stop requested" and goes on as before, as a program whose clean stop
// takes its time.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ara/com/runtime.h"
#include "stop_signal/stop_signal.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_skeleton.h"

namespace {

int Consume(const std::string& instance, std::size_t points, int samples) {
  using Proxy = vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy;
  Proxy proxy(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, instance));
  std::mutex mutex;
  bool probed = false;
  int next = 0;
  std::string verdict;
  proxy.LidarPointCloudNew.SetReceiveHandler([&] {
    proxy.LidarPointCloudNew.GetNewSamples([&](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
      std::lock_guard<std::mutex> lock(mutex);
      if (sample->header.frame_id != instance && verdict.empty()) {
        verdict = "bad: a sample of instance " + sample->header.frame_id;
        std::cout << verdict << std::endl;
        return;
      }
      if (sample->header.sec < 0) {
        if (!probed) std::cout << "probe" << std::endl;
        probed = true;
        return;
      }
      if (!verdict.empty()) return;
      const int i = sample->header.sec;
      bool intact = i == next && sample->points.size() == points && sample->header.frame_id == instance;
      for (std::size_t j = 0; j < sample->points.size() && intact; ++j) {
        const LidarPoint& p = sample->points[j];
        intact = p.x == static_cast<float>(i) && p.y == static_cast<float>(j) &&
                 p.ring == static_cast<std::uint8_t>((static_cast<std::size_t>(i) + j) % 256);
      }
      if (!intact) {
        verdict = "bad sample " + std::to_string(i) + " where " + std::to_string(next) + " was due";
      } else if (++next == samples) {
        verdict = "ok";
      }
      if (!verdict.empty()) std::cout << verdict << std::endl;
    });
  });
  // A cache deeper than the burst of numbered samples and the probes still on their way: a consumer slowed down
  // (sanitizers, a loaded machine) must not lose the oldest to a full cache, which is what a cache does.
  if (proxy.LidarPointCloudNew.Subscribe(32) != ara::com::ComErrc::kOk) return 3;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  proxy.LidarPointCloudNew.UnsetReceiveHandler();
  return 0;
}

using Skeleton = vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton;
using BothSkeleton = vexa::ap::zelvlidarservice::skeleton::ZelvLiDARServiceSkeleton;

// The provider of the instance (not offered yet).
template <typename S = Skeleton>
std::unique_ptr<S> Provider(const std::string& instance, const char* service = "Zelv2LiDARService") {
  ara::com::internal::DeploymentTable table;
  table.Set("peer/peer/LidarPPort", {service, instance});
  ara::com::internal::Runtime::Instance().SetDeployment(table);
  return std::make_unique<S>(ara::core::InstanceSpecifier("peer/peer/LidarPPort"));
}

// A line on standard input within timeout_ms, or "" (also at its end, then *closed is set).
std::string PollLine(int timeout_ms, bool* closed) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  std::string line;
  if (::poll(&fd, 1, timeout_ms) > 0 && !std::getline(std::cin, line)) *closed = true;
  return line;
}

// One event of a streaming provider: sends its samples numbered by header.nsec, the samples it sent before.
template <typename Event>
class NumberedSender {
 public:
  // fill(sample) sizes a new sample.
  NumberedSender(Event& event, std::function<void(typename Event::SampleType&)> fill)
      : event_(event), fill_(std::move(fill)) {}

  void Send(int sec, const std::string& instance) {
    auto sample = event_.Allocate();
    fill_(*sample);
    sample->header.sec = sec;
    sample->header.nsec = static_cast<std::int32_t>(sent_);
    sample->header.frame_id = instance;
    if (event_.Send(std::move(sample)) == ara::com::ComErrc::kOk) {
      ++sent_;
    } else {
      ++failed_;
    }
  }
  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Failed() const { return failed_; }

 private:
  Event& event_;
  const std::function<void(typename Event::SampleType&)> fill_;
  std::uint64_t sent_ = 0;
  std::uint64_t failed_ = 0;
};

// Streams on the skeleton's events (send(sec) sends one sample on each; sent(i) and failed(i) count those of event
// i), as "stream" and "stream-both" say.
template <typename S>
int Stream(S& skeleton, double rate_hz, std::size_t events, const std::function<void(int sec)>& send,
           const std::function<std::uint64_t(std::size_t)>& sent,
           const std::function<std::uint64_t(std::size_t)>& failed) {
  if (skeleton.OfferService() != ara::com::ComErrc::kOk) return 3;
  std::cout << "offered" << std::endl;
  // How long the writers themselves were held: the longest call of send.
  std::chrono::steady_clock::duration longest_send{};
  auto timed_send = [&](int sec) {
    const auto start = std::chrono::steady_clock::now();
    send(sec);
    longest_send = std::max(longest_send, std::chrono::steady_clock::now() - start);
  };
  bool closed = false;
  while (!closed && PollLine(20, &closed) != "go") timed_send(-1);
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate_hz));
  auto next = std::chrono::steady_clock::now();
  int numbered = 0;
  while (!closed) {
    // Rounded up: at 1 kHz and more the loop sleeps in poll instead of spinning until the next sample is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    const std::string line = PollLine(static_cast<int>(std::max<std::int64_t>(wait.count(), 0)), &closed);
    if (line == "stop") break;
    if (line == "sent") std::cout << "sent " << sent(0) << std::endl;
    const auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    timed_send(numbered++);
    if (numbered % 20 == 0) std::cout << "numbered " << numbered << std::endl;
    // A provider held up goes on at its rate from the next period due: it sends no burst to catch up.
    do {
      next += period;
    } while (next <= now);
  }
  std::cout << "stopped " << numbered << " " << sent(0) << " " << failed(0);
  for (std::size_t i = 1; i < events; ++i) std::cout << " " << sent(i) << " " << failed(i);
  std::cout << " " << std::chrono::duration_cast<std::chrono::milliseconds>(longest_send).count() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "withdraw") continue;
    skeleton.StopOfferService();
    std::cout << "withdrawn" << std::endl;
  }
  return 0;
}

int StreamPoints(const std::string& instance, std::size_t points, double rate_hz) {
  const std::unique_ptr<Skeleton> skeleton = Provider(instance);
  NumberedSender points_sender(skeleton->LidarPointCloudNew,
                               [points](LidarPointCloudNew& s) { s.points.resize(points); });
  return Stream(
      *skeleton, rate_hz, 1, [&](int sec) { points_sender.Send(sec, instance); },
      [&](std::size_t) { return points_sender.Sent(); }, [&](std::size_t) { return points_sender.Failed(); });
}

int StreamBoth(const std::string& instance, std::size_t points, double rate_hz) {
  const std::unique_ptr<BothSkeleton> skeleton = Provider<BothSkeleton>(instance, "ZelvLiDARService");
  NumberedSender points_sender(skeleton->LidarPointCloudNew,
                               [points](LidarPointCloudNew& s) { s.points.resize(points); });
  NumberedSender objects_sender(skeleton->LiDAR2LiDARPerception,
                                [points](perception::LiDAR2LiDARPerception& s) { s.objects.resize(points); });
  return Stream(
      *skeleton, rate_hz, 2,
      [&](int sec) {
        points_sender.Send(sec, instance);
        objects_sender.Send(sec, instance);
      },
      [&](std::size_t i) { return i == 0 ? points_sender.Sent() : objects_sender.Sent(); },
      [&](std::size_t i) { return i == 0 ? points_sender.Failed() : objects_sender.Failed(); });
}

// Counts the samples of one proxy event, as "count" says.
template <typename Event>
int Count(Event& event, std::size_t cache) {
  std::mutex mutex;  // guards received, first, last, previous, largest_gap
  std::condition_variable arrived;
  std::uint64_t received = 0;
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::chrono::steady_clock::time_point previous;
  std::chrono::steady_clock::duration largest_gap{};
  event.SetReceiveHandler([&] {
    event.GetNewSamples([&](auto sample) {
      std::lock_guard<std::mutex> lock(mutex);
      if (received++ == 0) {
        first = sample->header.nsec;
        std::cout << "probe" << std::endl;
      }
      last = std::max<std::int64_t>(last, sample->header.nsec);
      const auto now = std::chrono::steady_clock::now();
      if (received > 1) largest_gap = std::max(largest_gap, now - previous);
      previous = now;
      arrived.notify_all();
    });
  });
  {
    // Held until "subscribed" is out: a sample handled at once waits, so that "probe" comes after it.
    std::lock_guard<std::mutex> lock(mutex);
    if (event.Subscribe(cache) != ara::com::ComErrc::kOk) return 3;
    std::cout << "subscribed" << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "mark") {
      std::lock_guard<std::mutex> lock(mutex);
      largest_gap = {};
      previous = std::chrono::steady_clock::now();
      continue;
    }
    if (line.rfind("report ", 0) != 0) continue;
    const std::int64_t wanted = std::strtoll(line.c_str() + 7, nullptr, 10);
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return last >= wanted; });
    const std::string counts = std::to_string(received) + " ";
    const std::string range =
        " " + std::to_string(first) + " " + std::to_string(last) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(largest_gap).count());
    lock.unlock();  // the receive handler holds the reader while it waits for the mutex
    std::cout << "ledger " << counts << event.MissedSamples().total << range << std::endl;
  }
  event.UnsetReceiveHandler();
  return 0;
}

int CountEvent(const std::string& instance, std::size_t cache, const std::string& event) {
  if (event.empty()) {
    using Proxy = vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy;
    Proxy proxy(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, instance));
    return Count(proxy.LidarPointCloudNew, cache);
  }
  using Proxy = vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy;
  Proxy proxy(Proxy::HandleType(vexa::ap::zelvlidarservice::kZelvLiDARServiceDescription, instance));
  if (event == "LidarPointCloudNew") return Count(proxy.LidarPointCloudNew, cache);
  if (event == "LiDAR2LiDARPerception") return Count(proxy.LiDAR2LiDARPerception, cache);
  std::cerr << "no event " << event << " in ZelvLiDARService\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static common::StopSignal stop;
  if (std::getenv("ARA_COM_PEER_STOP_HANDLERS") != nullptr) {
    if (!common::InstallStopHandlers(stop)) return 1;
    std::thread([] {
      stop.Wait();
      std::cout << "stop requested" << std::endl;
    }).detach();
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "count") {
    return CountEvent(argv[2], std::strtoull(argv[3], nullptr, 10), argc == 5 ? argv[4] : "");
  }
  if (argc == 5 && std::string(argv[1]) == "consume") {
    return Consume(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (argc == 5 && std::string(argv[1]) == "stream") {
    return StreamPoints(argv[2], std::strtoull(argv[3], nullptr, 10), std::atof(argv[4]));
  }
  if (argc == 5 && std::string(argv[1]) == "stream-both") {
    return StreamBoth(argv[2], std::strtoull(argv[3], nullptr, 10), std::atof(argv[4]));
  }
  if (argc != 4) {
    std::cerr << "usage: ara_com_peer <instance> <points per sample> <samples>\n";
    return 1;
  }
  const std::string instance = argv[1];
  const std::size_t points = std::strtoull(argv[2], nullptr, 10);
  const int samples = std::atoi(argv[3]);

  const std::unique_ptr<Skeleton> skeleton = Provider(instance);
  if (skeleton->OfferService() != ara::com::ComErrc::kOk) return 3;
  auto& event = skeleton->LidarPointCloudNew;
  const bool hang = std::getenv("ARA_COM_PEER_HANG") != nullptr;

  std::string line;
  while (true) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 20) > 0) {
      if (!std::getline(std::cin, line)) return 0;
      if (line == "go") break;
      if (line == "quiet") {
        std::cout << "quiet" << std::endl;
        while (std::getline(std::cin, line)) {
        }
        return 0;
      }
    }
    auto probe = event.Allocate();
    probe->header.sec = -1;
    probe->header.frame_id = instance;
    event.Send(std::move(probe));
    if (hang) ::raise(SIGSTOP);
  }
  // Sent back to back: the writer keeps the newest 16 for repair, so a burst of at most 16 reaches a reader that keeps
  // up whole. A refused send is tried again, as a provider that must not lose it would.
  constexpr int kTries = 15;
  for (int i = 0; i < samples; ++i) {
    int tries = 0;
    for (;;) {
      auto sample = event.Allocate();
      sample->points.resize(points);
      for (std::size_t j = 0; j < points; ++j) {
        LidarPoint& p = sample->points[j];
        p.x = static_cast<float>(i);
        p.y = static_cast<float>(j);
        p.ring = static_cast<std::uint8_t>((static_cast<std::size_t>(i) + j) % 256);
      }
      sample->header.sec = i;
      sample->header.frame_id = instance;
      if (event.Send(std::move(sample)) == ara::com::ComErrc::kOk) break;
      if (++tries == kTries) {
        std::cout << "send failed" << std::endl;
        return 4;
      }
      std::cerr << "send of sample " << i << " refused, trying again" << std::endl;
    }
  }
  std::cout << "sent" << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
