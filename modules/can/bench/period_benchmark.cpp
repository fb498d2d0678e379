// The publish cadence of the real tarnis program: a subscriber in this process records the arrival of 1,201
// CAN2SWC samples (1,200 periods, a minute at 20 Hz) and prints the period's median, 99th percentile and mean, and
// tarnis's context switches a second while it idles (no CAN traffic), from /proc/<pid>/task/*/status.
//
//   tarnis_period_benchmark [samples]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "test_support/bench_arguments.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "vexa/ap/canservice/canservice_proxy.h"

namespace {

using Proxy = vexa::ap::canservice::proxy::CANServiceProxy;
using Clock = std::chrono::steady_clock;

// Voluntary and involuntary context switches of every thread of a process.
long long ContextSwitches(pid_t pid) {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
  }
  return total;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

constexpr const char* kUsage =
    "usage: tarnis_period_benchmark [SAMPLES]\n"
    "  The publish cadence of the tarnis program on loopback: a subscriber in this process records the arrival of\n"
    "  SAMPLES CAN2SWC samples (default 1201, a minute at 20 Hz, at least 2) and prints the period's median, 99th\n"
    "  percentile and mean, and tarnis's context switches a second while it idles. Exits 1 when fewer arrived.\n"
    "  Runs on CYCLONEDDS_URI's configuration, in ARA_COM_DOMAIN_ID's domain.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  double count = 1201;
  if (argc > 2) return test_support::BadArgument("tarnis_period_benchmark", argv[2], "one argument too many", kUsage);
  if (argc > 1 && (!test_support::PositiveNumber(argv[1], &count, true) || count < 2)) {
    return test_support::BadArgument("tarnis_period_benchmark", argv[1], "not a whole number of samples above 1",
                                     kUsage);
  }
  const auto samples = static_cast<std::size_t>(count);
  const std::string port = std::to_string(test_support::FreeUdpPort());
  // Loopback only: the CAN datagrams would come to 127.0.0.1, the commands go to the discard port.
  test_support::ChildProcess tarnis({TARNIS_BINARY, "127.0.0.1", port, "239.255.0.77", "127.0.0.1", "0", "127.0.0.1",
                                     "9"},
                                    {}, test_support::ErrorStream::kWithOutput);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> arrivals;
  std::shared_ptr<Proxy> proxy;
  auto search = Proxy::StartFindService(
      [&](ara::com::ServiceHandleContainer<Proxy::HandleType> handles, ara::com::FindServiceHandle) {
        std::lock_guard<std::mutex> lock(mutex);
        if (proxy || handles.empty()) return;
        proxy = std::make_shared<Proxy>(handles.front());
        proxy->CAN2SWC.SetReceiveHandler([&] {
          proxy->CAN2SWC.GetNewSamples(
              [&](ara::com::SamplePtr<const CAN2SWC>) {
                std::lock_guard<std::mutex> inner(mutex);
                arrivals.push_back(Clock::now());
                cv.notify_all();
              },
              std::numeric_limits<std::size_t>::max());
        });
        proxy->CAN2SWC.Subscribe(16);
      },
      ara::core::InstanceSpecifier("tarnisbench/tarnisbench/CAN2SWCRPort"));
  // Idle wake-ups over 10 s, measured while the samples come in.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long long before = ContextSwitches(tarnis.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long long wakeups = ContextSwitches(tarnis.Pid()) - before;
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(samples / 10 + 30), [&] { return arrivals.size() >= samples; });
  }
  Proxy::StopFindService(search);
  // The handler takes the mutex: wait for it to stop before taking the mutex here.
  std::shared_ptr<Proxy> found;
  {
    std::lock_guard<std::mutex> lock(mutex);
    found = proxy;
  }
  if (found) found->CAN2SWC.UnsetReceiveHandler();
  std::vector<double> periods_ms;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 1; i < std::min(arrivals.size(), samples); ++i) {
      periods_ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  tarnis.Terminate(std::chrono::seconds(5));
  if (periods_ms.size() + 1 < samples) {
    std::fprintf(stderr, "only %zu samples arrived\n", periods_ms.size() + 1);
    return 1;
  }
  const double mean = std::accumulate(periods_ms.begin(), periods_ms.end(), 0.0) / static_cast<double>(periods_ms.size());
  std::printf("tarnis: %zu periods p50_ms %.3f p99_ms %.3f mean_ms %.4f (%.3f Hz); context switches while idle %.1f/s\n",
              periods_ms.size(), Quantile(periods_ms, 0.5), Quantile(periods_ms, 0.99), mean, 1000.0 / mean,
              static_cast<double>(wakeups) / 10.0);
  return 0;
}
