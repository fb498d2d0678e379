// Peer processes of the cross-process tests.
//   ara_com_peer <instance> <points per sample> <samples>
// offers Zelv2LiDARService with the instance given, sends probe samples (header.sec = -1) every
// 20 ms until a line "go" arrives on standard input, then sends the numbered samples back to back
// (header.sec = 0, 1, ...; point j of sample i holds x = i, y = j, ring = (i + j) % 256, frame id
// = the instance; a refused send is tried again), prints "sent" and waits for the end of its standard input. A line "quiet" instead stops
// the probes: it prints "quiet" and sends nothing more until the end of its standard input.
//   ara_com_peer consume <instance> <points per sample> <samples>
// subscribes to that instance, prints "probe" at the first probe, checks the numbered samples and
// prints "ok" when all arrived intact and in order ("bad <reason>" otherwise), then waits for the
// end of its standard input.
// With ARA_COM_PEER_HANG set a provider stops itself (SIGSTOP) after its first probe, as a provider that hangs.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "ara/com/runtime.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "consume") {
    return Consume(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (argc != 4) {
    std::cerr << "usage: ara_com_peer <instance> <points per sample> <samples>\n";
    return 1;
  }
  const std::string instance = argv[1];
  const std::size_t points = std::strtoull(argv[2], nullptr, 10);
  const int samples = std::atoi(argv[3]);

  ara::com::internal::DeploymentTable table;
  table.Set("peer/peer/LidarPPort", {"Zelv2LiDARService", instance});
  ara::com::internal::Runtime::Instance().SetDeployment(table);
  vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton skeleton(
      ara::core::InstanceSpecifier("peer/peer/LidarPPort"));
  if (skeleton.OfferService() != ara::com::ComErrc::kOk) return 3;
  auto& event = skeleton.LidarPointCloudNew;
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
  // A send blocks for at most 2 s while earlier samples wait for acknowledgement; on a loaded machine a 33.6 MB
  // sample can take longer, so a refused send is tried again, as a provider that must not lose it would.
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
