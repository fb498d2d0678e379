// One-way latency, throughput and CPU use of samples between two processes, through our ara::com
// (skeleton -> proxy, LidarPointCloudNew) and through raw Cyclone DDS (a byte sequence written and
// taken directly), in the same run and on the same DDS configuration.
//
//   ara_com_bench [--seconds S] [--sizes 64,1000000,...] [--rates 20,0] [--fanout N]
//
// The parent process publishes; for every case it starts itself as the subscriber ("sub" mode),
// which prints one result line. Times come from CLOCK_MONOTONIC, shared by both processes.
// --fanout N adds the case of N publisher processes sending 5 MB at 20 Hz each to one subscriber
// process, reporting every publisher's CPU use. Run with CYCLONEDDS_URI set to the loopback or the
// shared-memory configuration (the latter with iox-roudi running).
//
// Both writers are RELIABLE, KEEP_LAST 16, as ara::com's are: a publisher faster than its subscriber makes the
// subscriber miss samples, which ara::com counts at the subscriber. Every sample carries its index, so each case
// also shows the subscriber's ledger: what it received and missed after its first sample. The benchmark fails (exit
// 1) when a measured sample never arrived, and says apart the ones ara::com's subscriber did not count.
#include <dds/dds.h>
#include <dds/ddsc/dds_loan_api.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/runtime.h"
#include "ara_com_wire.h"
#include "test_support/child_process.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_skeleton.h"

namespace {

using namespace std::chrono_literals;
using Skeleton = vexa::ap::zelv2lidarservice::skeleton::Zelv2LiDARServiceSkeleton;
using Proxy = vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy;

constexpr const char* kRawTopic = "zorera_bench_raw_bytes";
constexpr std::size_t kCache = 10;
// A raw sample's payload begins with the send time (int64), the mark (int32) and the index (uint64).
constexpr std::size_t kRawHeader = 20;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Marks carried by every sample: warm-up, measured, end.
enum Mark : std::int32_t { kWarmUp = 1, kMeasured = 2, kEnd = 3 };

// Points in a LidarPointCloudNew whose serialized form has about `bytes` bytes.
std::size_t PointsFor(std::size_t bytes) { return bytes <= 32 ? 1 : (bytes - 17) / 16; }

// ---- subscriber side -----------------------------------------------------------------------------

class Stats {
 public:
  // Every sample received, whatever its mark: the ledger of indexes.
  void Note(std::uint64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (received_ == 0) first_index_ = index;
    if (index > last_index_ || received_ == 0) last_index_ = index;
    ++received_;
  }
  // What the middleware counted as missed.
  void SetCounted(std::uint64_t missed) {
    std::lock_guard<std::mutex> lock(mutex_);
    counted_ = missed;
    counting_ = true;
  }
  void Add(std::int64_t latency_ns, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latencies_.empty()) first_ns_ = NowNs();
    last_ns_ = NowNs();
    latencies_.push_back(latency_ns);
    bytes_ += bytes;
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool WaitEnd(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string Line(double cpu_percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int64_t> v = latencies_;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))] / 1e6; };
    const double seconds = (last_ns_ - first_ns_) / 1e9;
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "samples " << v.size() << " p50_ms " << pct(0.5) << " p90_ms " << pct(0.9) << " p99_ms " << pct(0.99)
        << " max_ms " << (v.empty() ? 0.0 : v.back() / 1e6) << " rate_hz "
        << (seconds > 0 ? (v.size() - 1) / seconds : 0.0) << " MBps " << (seconds > 0 ? bytes_ / 1e6 / seconds : 0.0)
        << " sub_cpu_pct " << cpu_percent;
    // After the first sample received: received + missed = the indexes from the first to the last.
    const std::uint64_t span = received_ == 0 ? 0 : last_index_ - first_index_ + 1;
    const std::uint64_t missed = span - std::min<std::uint64_t>(span, received_);
    out << " received " << received_ << " missed " << missed;
    if (counting_) out << " counted " << counted_ << " uncounted " << (missed > counted_ ? missed - counted_ : 0);
    return out.str();
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::int64_t> latencies_;
  std::size_t bytes_ = 0;
  std::int64_t first_ns_ = 0;
  std::int64_t last_ns_ = 0;
  bool ended_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t first_index_ = 0;
  std::uint64_t last_index_ = 0;
  std::uint64_t counted_ = 0;
  bool counting_ = false;
};

int RunAraComSubscriber(const std::string& instance) {
  Stats stats;
  Proxy proxy(Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, instance));
  double cpu_start = -1;
  std::int64_t wall_start = 0;
  proxy.LidarPointCloudNew.SetReceiveHandler([&] {
    proxy.LidarPointCloudNew.GetNewSamples(
        [&](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
          const std::int64_t now = NowNs();
          const std::int64_t sent = static_cast<std::int64_t>(sample->header.sec) * 1'000'000'000 + sample->header.nsec;
          const std::int32_t mark = sample->points.empty() ? 0 : sample->points[0].intensity;
          stats.Note(std::strtoull(sample->header.frame_id.c_str(), nullptr, 10));
          if (mark == kMeasured) {
            if (cpu_start < 0) {
              cpu_start = CpuSeconds();
              wall_start = now;
            }
            stats.Add(now - sent, sample->points.size() * 16 + 17);
          } else if (mark == kEnd) {
            stats.End();
          }
        },
        std::numeric_limits<std::size_t>::max());
  });
  proxy.LidarPointCloudNew.Subscribe(kCache);
  std::cout << "ready" << std::endl;
  const bool ended = stats.WaitEnd(600s);
  const double cpu = cpu_start < 0 ? 0 : (CpuSeconds() - cpu_start) / ((NowNs() - wall_start) / 1e9) * 100;
  proxy.LidarPointCloudNew.UnsetReceiveHandler();
  stats.SetCounted(proxy.LidarPointCloudNew.MissedSamples().total);
  std::cout << (ended ? "" : "incomplete ") << stats.Line(cpu) << std::endl;
  return 0;
}

dds_entity_t RawParticipant() {
  // The same participant settings as ara::com (domain, tag): reuse its transport's environment.
  const char* domain = std::getenv("ARA_COM_DOMAIN_ID");
  const dds_domainid_t id = domain != nullptr ? static_cast<dds_domainid_t>(std::atoi(domain)) : 0;
  return dds_create_participant(id, nullptr, nullptr);
}

// The QoS of ara::com's events (dds_transport.cpp): RELIABLE (writes block at most 100 ms), KEEP_LAST, VOLATILE.
dds_qos_t* RawQos(int depth) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  return qos;
}

int RunRawSubscriber() {
  const dds_entity_t participant = RawParticipant();
  const dds_entity_t topic = dds_create_topic(participant, &ara_com_wire_Sample_desc, kRawTopic, nullptr, nullptr);
  dds_qos_t* qos = RawQos(kCache);
  const dds_entity_t reader = dds_create_reader(participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  const dds_entity_t waitset = dds_create_waitset(participant);
  const dds_entity_t condition = dds_create_readcondition(reader, DDS_ANY_STATE);
  dds_waitset_attach(waitset, condition, reader);
  std::cout << "ready" << std::endl;
  Stats stats;
  std::vector<ara_com_wire_Sample> samples(kCache);
  std::vector<void*> pointers(kCache);
  std::vector<dds_sample_info_t> infos(kCache);
  double cpu_start = -1;
  std::int64_t wall_start = 0;
  bool ended = false;
  const std::int64_t give_up = NowNs() + 600'000'000'000LL;
  while (!ended && NowNs() < give_up) {
    dds_waitset_wait(waitset, nullptr, 0, DDS_SECS(1));
    for (std::size_t i = 0; i < kCache; ++i) pointers[i] = &samples[i];
    const dds_return_t n = dds_take(reader, pointers.data(), infos.data(), kCache, kCache);
    const std::int64_t now = NowNs();
    for (dds_return_t i = 0; i < n; ++i) {
      if (!infos[i].valid_data || samples[i].payload._length < kRawHeader) continue;
      std::int64_t sent = 0;
      std::int32_t mark = 0;
      std::uint64_t index = 0;
      std::memcpy(&sent, samples[i].payload._buffer, 8);
      std::memcpy(&mark, samples[i].payload._buffer + 8, 4);
      std::memcpy(&index, samples[i].payload._buffer + 12, 8);
      stats.Note(index);
      if (mark == kMeasured) {
        if (cpu_start < 0) {
          cpu_start = CpuSeconds();
          wall_start = now;
        }
        stats.Add(now - sent, samples[i].payload._length);
      } else if (mark == kEnd) {
        ended = true;
      }
    }
  }
  const double cpu = cpu_start < 0 ? 0 : (CpuSeconds() - cpu_start) / ((NowNs() - wall_start) / 1e9) * 100;
  std::cout << (ended ? "" : "incomplete ") << stats.Line(cpu) << std::endl;
  for (auto& s : samples) dds_sample_free(&s, &ara_com_wire_Sample_desc, DDS_FREE_CONTENTS);
  dds_delete(participant);
  return 0;
}

// ---- publisher side ------------------------------------------------------------------------------

struct Case {
  std::size_t bytes;
  double rate_hz;  // 0: as fast as possible
};

// The count at the start of a subscriber's result line ("samples N ..."); 0 without one.
std::size_t ReceivedCount(const std::string& line) {
  unsigned long long count = 0;
  return std::sscanf(line.c_str(), "samples %llu", &count) == 1 ? static_cast<std::size_t>(count) : 0;
}

// The uncounted misses in a subscriber's result line ("... uncounted N"); 0 without them.
std::size_t UncountedCount(const std::string& line) {
  const std::size_t at = line.find(" uncounted ");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 11, nullptr, 10);
}

// Sends warm-up samples for a second, measured samples for `seconds`, then end marks until the
// subscriber is done; `send(mark, index)` tells whether the middleware took the sample, index counting every sample
// sent. Prints the subscriber's line with the publisher's CPU use (percent of a core while measuring), the measured
// samples sent, the writes the middleware refused and the samples sent that never arrived; returns those, and the
// samples the subscriber missed without counting them.
struct CaseLosses {
  std::size_t lost = 0;       // measured samples sent that never arrived
  std::size_t uncounted = 0;  // of those, the ones ara::com's subscriber did not count as missed
};

template <typename SendFn>
CaseLosses Publish(const Case& c, double seconds, SendFn&& send_indexed, test_support::ChildProcess& subscriber) {
  std::uint64_t index = 0;
  auto send = [&](std::int32_t mark) { return send_indexed(mark, index++); };
  const auto period = c.rate_hz > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / c.rate_hz))
                                    : std::chrono::nanoseconds(0);
  auto next = std::chrono::steady_clock::now();
  auto pace = [&] {
    if (period.count() == 0) return;
    next += period;
    std::this_thread::sleep_until(next);
  };
  const auto warm_end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < warm_end) {
    send(kWarmUp);
    pace();
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  std::size_t sent = 0;
  std::size_t refused = 0;  // writes the middleware did not take (a blocked write that timed out, say)
  while (std::chrono::steady_clock::now() < end) {
    if (send(kMeasured)) {
      ++sent;
    } else {
      ++refused;
    }
    pace();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (CpuSeconds() - cpu0) / wall * 100;
  std::string line;
  for (int i = 0; i < 50 && !subscriber.ReadLine(&line, 100ms); ++i) send(kEnd);
  if (line.empty()) subscriber.ReadLine(&line, 30s);
  const std::size_t lost = sent - std::min(sent, ReceivedCount(line));
  std::cout << "  " << line << " pub_cpu_pct " << cpu << " sent " << sent << " refused " << refused
            << " lost " << lost << std::endl;
  return {lost, UncountedCount(line)};
}

// Each case returns what its subscriber lost (one uncounted loss without a subscriber).
CaseLosses RunAraComCase(const Case& c, double seconds, const std::string& self, Skeleton& skeleton) {
  test_support::ChildProcess subscriber({self, "sub", "aracom", "13"});
  std::string line;
  if (!subscriber.ReadLine(&line, 30s)) {
    std::cout << "  no subscriber" << std::endl;
    return {1, 1};
  }
  std::this_thread::sleep_for(1s);  // discovery
  const std::size_t points = PointsFor(c.bytes);
  auto& event = skeleton.LidarPointCloudNew;
  return Publish(
      c, seconds,
      [&](std::int32_t mark, std::uint64_t index) {
        auto sample = event.Allocate();
        sample->points.resize(points);  // recycled samples keep their capacity
        sample->points[0].intensity = static_cast<std::uint16_t>(mark);
        sample->header.frame_id = std::to_string(index);
        const std::int64_t now = NowNs();
        sample->header.sec = static_cast<std::int32_t>(now / 1'000'000'000);
        sample->header.nsec = static_cast<std::int32_t>(now % 1'000'000'000);
        return event.Send(std::move(sample)) == ara::com::ComErrc::kOk;
      },
      subscriber);
}

CaseLosses RunRawCase(const Case& c, double seconds, const std::string& self, dds_entity_t writer) {
  test_support::ChildProcess subscriber({self, "sub", "raw"});
  std::string line;
  if (!subscriber.ReadLine(&line, 30s)) {
    std::cout << "  no subscriber" << std::endl;
    return {1, 1};
  }
  std::this_thread::sleep_for(1s);
  std::vector<std::uint8_t> payload(std::max<std::size_t>(c.bytes, kRawHeader), 0x5A);
  return Publish(
      c, seconds,
      [&](std::int32_t mark, std::uint64_t index) {
        const std::int64_t now = NowNs();
        std::memcpy(payload.data(), &now, 8);
        std::memcpy(payload.data() + 8, &mark, 4);
        std::memcpy(payload.data() + 12, &index, 8);
        ara_com_wire_Sample sample{};
        sample.payload._buffer = payload.data();
        sample.payload._length = sample.payload._maximum = static_cast<uint32_t>(payload.size());
        sample.payload._release = false;
        return dds_write(writer, &sample) >= 0;
      },
      subscriber);
}

int RunFanoutPublisher(const std::string& instance, double seconds) {
  ara::com::internal::DeploymentTable table;
  table.Set("bench/bench/LidarPPort", {"Zelv2LiDARService", instance});
  ara::com::internal::Runtime::Instance().SetDeployment(table);
  Skeleton skeleton(ara::core::InstanceSpecifier("bench/bench/LidarPPort"));
  if (skeleton.OfferService() != ara::com::ComErrc::kOk) return 1;
  std::this_thread::sleep_for(2s);
  const std::size_t points = PointsFor(5'000'000);
  auto& event = skeleton.LidarPointCloudNew;
  auto next = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto sample = event.Allocate();
    sample->points.resize(points);  // what a LiDAR program writes is its own cost, not measured here
    sample->points[0].intensity = kMeasured;
    const std::int64_t now = NowNs();
    sample->header.sec = static_cast<std::int32_t>(now / 1'000'000'000);
    sample->header.nsec = static_cast<std::int32_t>(now % 1'000'000'000);
    event.Send(std::move(sample));
    next += 50ms;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "publisher " << instance << " cpu_pct " << (CpuSeconds() - cpu0) / wall * 100 << std::endl;
  return 0;
}

int RunFanoutSubscriber(int publishers) {
  std::vector<std::unique_ptr<Proxy>> proxies;
  std::vector<std::unique_ptr<Stats>> stats;
  for (int i = 0; i < publishers; ++i) {
    proxies.push_back(std::make_unique<Proxy>(
        Proxy::HandleType(vexa::ap::zelv2lidarservice::kZelv2LiDARServiceDescription, "f" + std::to_string(i))));
    stats.push_back(std::make_unique<Stats>());
    Proxy* proxy = proxies.back().get();
    Stats* s = stats.back().get();
    proxy->LidarPointCloudNew.SetReceiveHandler([proxy, s] {
      proxy->LidarPointCloudNew.GetNewSamples([s](ara::com::SamplePtr<const LidarPointCloudNew> sample) {
        const std::int64_t sent = static_cast<std::int64_t>(sample->header.sec) * 1'000'000'000 + sample->header.nsec;
        s->Add(NowNs() - sent, sample->points.size() * 16 + 17);
      });
    });
    proxy->LidarPointCloudNew.Subscribe(kCache);
  }
  std::cout << "ready" << std::endl;
  const double cpu0 = CpuSeconds();
  const std::int64_t t0 = NowNs();
  std::string line;
  std::getline(std::cin, line);  // the parent says when the publishers are done
  const double cpu = (CpuSeconds() - cpu0) / ((NowNs() - t0) / 1e9) * 100;
  for (auto& proxy : proxies) proxy->LidarPointCloudNew.UnsetReceiveHandler();
  for (int i = 0; i < publishers; ++i) std::cout << "stream f" << i << " " << stats[i]->Line(cpu) << std::endl;
  std::cout << "done" << std::endl;
  return 0;
}

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

constexpr const char* kUsage =
    "usage: ara_com_bench [--seconds S] [--sizes 64,1000000,...] [--rates 20,0] [--fanout N]\n"
    "  One-way latency, throughput and CPU use of samples between two processes, through ara::com and through raw\n"
    "  Cyclone DDS, S seconds (default 5) per size and rate (in Hz, 0 as fast as possible; default 20 and 0);\n"
    "  --fanout N adds N publisher processes of 5 MB samples at 20 Hz to one subscriber. Exits 1 when a measured\n"
    "  sample was lost.\n"
    "  Runs on CYCLONEDDS_URI's configuration, in ARA_COM_DOMAIN_ID's domain (default 91).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.empty() && args[0] == "sub") {
    if (args.size() >= 3 && args[1] == "aracom") return RunAraComSubscriber(args[2]);
    if (args.size() >= 2 && args[1] == "raw") return RunRawSubscriber();
    if (args.size() >= 3 && args[1] == "fanout") return RunFanoutSubscriber(std::atoi(args[2].c_str()));
    return 1;
  }
  if (!args.empty() && args[0] == "pub" && args.size() >= 3) return RunFanoutPublisher(args[1], std::atof(args[2].c_str()));

  double seconds = 5;
  std::vector<std::size_t> sizes = {64, 1'000'000, 5'000'000, 33'600'000};
  std::vector<double> rates = {20.0, 0.0};
  int fanout = 0;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::atof(args[i + 1].c_str());
    if (args[i] == "--fanout") fanout = std::atoi(args[i + 1].c_str());
    if (args[i] == "--sizes") {
      sizes.clear();
      std::stringstream list(args[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    if (args[i] == "--rates") {
      rates.clear();
      std::stringstream list(args[i + 1]);
      for (std::string item; std::getline(list, item, ',');) rates.push_back(std::max(0.0, std::atof(item.c_str())));
    }
  }
  if (std::getenv("ARA_COM_DOMAIN_ID") == nullptr) ::setenv("ARA_COM_DOMAIN_ID", "91", 1);
  const std::string self = SelfPath();
  std::cout << "CYCLONEDDS_URI="
            << (std::getenv("CYCLONEDDS_URI") ? std::getenv("CYCLONEDDS_URI") : "(unset: the built-in loopback configuration)")
            << std::endl;

  ara::com::internal::DeploymentTable table;
  table.Set("bench/bench/LidarPPort", {"Zelv2LiDARService", std::string("13")});
  ara::com::internal::Runtime::Instance().SetDeployment(table);
  Skeleton skeleton(ara::core::InstanceSpecifier("bench/bench/LidarPPort"));
  if (skeleton.OfferService() != ara::com::ComErrc::kOk) return 1;

  const dds_entity_t participant = RawParticipant();
  const dds_entity_t topic = dds_create_topic(participant, &ara_com_wire_Sample_desc, kRawTopic, nullptr, nullptr);
  // The raw writer keeps its history as ara::com's writers do: keep-last 16, on the network and shared memory.
  dds_qos_t* qos = RawQos(16);
  const dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
  dds_delete_qos(qos);

  std::size_t lost = 0;
  std::size_t uncounted = 0;
  const auto add = [&](const CaseLosses& losses) {
    lost += losses.lost;
    uncounted += losses.uncounted;
  };
  for (std::size_t bytes : sizes) {
    for (double rate : rates) {
      const Case c{bytes, rate};
      std::cout << "size " << bytes << " B, ";
      if (rate > 0) {
        std::cout << rate << " Hz" << std::endl;
      } else {
        std::cout << "flat out" << std::endl;
      }
      std::cout << " ara::com:" << std::endl;
      add(RunAraComCase(c, seconds, self, skeleton));
      std::cout << " raw DDS:" << std::endl;
      add(RunRawCase(c, seconds, self, writer));
    }
  }
  if (fanout > 0) {
    std::cout << fanout << " publishers x 5 MB x 20 Hz -> one subscriber process (ara::com)" << std::endl;
    test_support::ChildProcess subscriber({self, "sub", "fanout", std::to_string(fanout)});
    std::string line;
    subscriber.ReadLine(&line, 30s);
    std::vector<std::unique_ptr<test_support::ChildProcess>> publishers;
    for (int i = 0; i < fanout; ++i) {
      publishers.push_back(std::make_unique<test_support::ChildProcess>(
          std::vector<std::string>{self, "pub", "f" + std::to_string(i), std::to_string(seconds)}));
    }
    for (auto& publisher : publishers) {
      while (publisher->ReadLine(&line, std::chrono::seconds(static_cast<int>(seconds) + 60))) {
        if (line.rfind("publisher", 0) == 0) {
          std::cout << "  " << line << std::endl;
          break;
        }
      }
      publisher->Wait(30s);
    }
    subscriber.WriteLine("stop");
    while (subscriber.ReadLine(&line, 30s) && line != "done") std::cout << "  " << line << std::endl;
  }
  dds_delete(participant);
  if (uncounted > 0) {
    std::cout << "FAILED: ara::com's subscribers missed " << uncounted << " samples they did not count" << std::endl;
  }
  if (lost > 0) std::cout << "FAILED: " << lost << " measured samples never arrived (see \"lost\" above)" << std::endl;
  return lost > 0 || uncounted > 0 ? 1 : 0;
}
