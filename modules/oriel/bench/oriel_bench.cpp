// Throughput of the Zelvar server: the data callback (check, conversion, queueing) and the copy into a sample
// in-process, and a capture replayed through the real server to a subscriber in this process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "oriel/callback_processor.h"
#include "oriel/data_wrapper.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/point_cloud_refill.h"
#include "oriel/server_logger.h"
#include "test_support/benchmark_main.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_log.h"
#ifdef ORIEL_PROGRAM
#include "test_support/child_process.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"
#endif

namespace {

using zelvar::test_packets::Bytes;

constexpr std::uint32_t kBlocksPerPacket = 400;  // 1600 points per packet with one return

// Blocks per packet of the captures: 400 (1600 points), and 525 (2100 points) for scans of 1000 packets, which
// makes 2,100,000 points a scan.
constexpr std::uint32_t kBlocksPerScanPacket(std::uint32_t sub_frames) { return sub_frames >= 1000 ? 525 : 400; }

// A port that only holds its data wrapper: the in-process benchmarks drive the wrapper directly.
class NullPort final : public oriel::PointCloudPort {
 public:
  bool Init(bool) override { return true; }
  std::string InitError() const override { return {}; }
  std::int32_t FindFreeSample() override { return 0; }
  Sample& GetSample(std::int32_t) override { return sample_; }
  bool PublishRaw(std::int32_t) override { return true; }
  std::size_t MatchedReaders() override { return 1; }
  void StopOffer() override {}
  std::uint64_t UnacknowledgedAtStop() const override { return 0; }
  std::uint64_t SentWithoutReader() const override { return 0; }
  oriel::DataWrapper& Data() override { return data_; }
  const std::string& PortName() const override { return name_; }

 private:
  Sample sample_{new LidarPointCloudNew(), ara::com::internal::PooledDeleter<LidarPointCloudNew>()};
  oriel::DataWrapper data_;
  std::string name_ = "bench/bench/NullPPort";
};

// Copying converted packets (type 4 or 6) into a sample whose capacity is reserved, as on the publisher thread.
void BM_CopyIntoSample(benchmark::State& state) {
  const auto type = static_cast<std::uint32_t>(state.range(0));
  std::vector<zelvar::test_packets::XyzSpec> points(4 * kBlocksPerPacket);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].x = static_cast<float>(i);
    points[i].intensity = static_cast<std::uint16_t>(i);
  }
  const Bytes packet = zelvar::test_packets::make_xyz_packet(type, points);
  oriel::DataWrapper data;
  oriel::DataWrapper::Sample sample(new LidarPointCloudNew(), ara::com::internal::PooledDeleter<LidarPointCloudNew>());
  ap::cm::RefillPreparation<LidarPointCloudNew>::Prepare(*sample);
  for (auto _ : state) {
    state.PauseTiming();
    if (sample->points.size() + points.size() > ap::cm::kLidarRefillPointCapacity) sample->points.clear();
    void* block = std::malloc(packet.size());
    std::memcpy(block, packet.data(), packet.size());
    (void)data.Push(oriel::ConvertedPacket{oriel::PacketBuffer(static_cast<zelvar::ZelvDataPacket*>(block)),
                                           packet.size(), false});
    state.ResumeTiming();
    data.Process(sample);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_CopyIntoSample)->Arg(4)->Arg(6);

// The data callback on spherical packets: check, conversion with the library, queueing. The frames follow one
// another, each of kBenchSubFrames packets, so that every packet is taken into its scan.
void BM_DataCallback(benchmark::State& state) {
  constexpr std::uint32_t kBenchSubFrames = 32;
  const auto type = static_cast<std::uint32_t>(state.range(0));
  zelvar::set_log_level(0);
  oriel::PointCloudPublisher publisher(&oriel::ServerLogger(), std::make_unique<NullPort>());
  oriel::CallbackProcessor processor(&publisher);
  oriel::DataWrapper& data = publisher.Port().Data();
  std::uint64_t idx = 1;
  std::vector<Bytes> frame = zelvar::test_packets::make_frame(type, idx, 2, kBlocksPerPacket);
  oriel::data_callback(1, &processor, zelvar::test_packets::as_data(frame[0]));  // the joined frame
  frame = zelvar::test_packets::make_frame(type, ++idx, kBenchSubFrames, kBlocksPerPacket);
  const std::int64_t points_per_packet = 4 * kBlocksPerPacket;
  oriel::DataWrapper::Sample scratch(new LidarPointCloudNew(), ara::com::internal::PooledDeleter<LidarPointCloudNew>());
  std::size_t next = 0;
  for (auto _ : state) {
    oriel::data_callback(1, &processor, zelvar::test_packets::as_data(frame[next]));
    state.PauseTiming();
    while (data.HasData()) {  // release the queued packet off the clock
      data.Reset();
      scratch->points.clear();
      data.Process(scratch);
    }
    if (++next == frame.size()) {  // on to the next frame
      next = 0;
      ++idx;
      for (Bytes& packet : frame) {
        zelvar::test_packets::as_data(packet)->idx = idx;
        zelvar::test_packets::reseal(packet);
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * points_per_packet);
  if (processor.ledger().dropped() > 0) state.SkipWithError("the data callback dropped packets");
  zelvar::set_log_level(zelvar::kDefaultLogLevel);
}
BENCHMARK(BM_DataCallback)->Arg(1)->Arg(5);

#ifdef ORIEL_PROGRAM
// Writes a capture of `frames` scans of sub_frames x 400 blocks (1600 points a packet); false on failure.
bool WriteCapture(const std::string& file, int frames, std::uint32_t sub_frames) {
  test_support::ChildProcess writer({ZELV_LIDAR_SIM, "--write-pcap", file, "--frames", std::to_string(frames),
                                     "--scan-sub-frames", std::to_string(sub_frames), "--scan-blocks",
                                     std::to_string(kBlocksPerScanPacket(sub_frames)), "--pcap-ports",
                                     "8010,8010,8010"},
                                    {}, test_support::ErrorStream::kWithOutput);
  return writer.Wait() == 0;
}

struct ServerRun {
  bool ended = false;                // exit status 0
  std::size_t published = 0;         // the server's "Published N" count
  std::size_t received = 0;          // samples the subscriber got
  std::size_t points = 0;            // points in them
  std::size_t min_points = 0;        // fewest points in one of them
  std::uint64_t library_drops = 0;   // packets the LiDAR library's deliver stage dropped
  std::uint64_t queue_drops = 0;     // packets the server's queue dropped
  double cpu_s = 0;                  // the server's user + system time
  double wall_s = 0;                 // the server's run, start to exit
  double first_to_last_s = 0;        // from the first to the last sample received
  std::string output;                // the server's log
};

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One replay through the real server, as fast as it goes, to a subscriber here that runs before the server
// starts (the server waits for it before its first scan). `expected` samples are waited for (bounded).
ServerRun ReplayThroughServer(const std::string& config, std::size_t expected) {
  ServerRun run;
  struct rusage before {};
  getrusage(RUSAGE_CHILDREN, &before);
  // Point counts only: copies of 33.6 MB samples would slow the consumer down and with it, through the
  // acknowledgments, the server.
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber(
      "orielbench/orielbench/CloudRPort", false);
  const auto started = std::chrono::steady_clock::now();
  test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  std::chrono::steady_clock::time_point first{};
  std::chrono::steady_clock::time_point last{};
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (seen < expected && std::chrono::steady_clock::now() < deadline && server.Started()) {
    const std::size_t count = subscriber.Count();
    const auto now = std::chrono::steady_clock::now();
    if (count > seen) {
      if (seen == 0) first = now;
      last = now;
      seen = count;
    }
    if (server.Output().find("Published ") != std::string::npos && subscriber.Count() == seen) {
      // The server has withdrawn its service after every reader acknowledged: nothing more is coming.
      if (!subscriber.WaitForSamples(seen + 1, std::chrono::seconds(2))) break;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  run.ended = server.Wait(std::chrono::seconds(300)) == 0;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  struct rusage after {};
  getrusage(RUSAGE_CHILDREN, &after);
  run.cpu_s = CpuSeconds(after) - CpuSeconds(before);
  std::smatch match;
  const std::string output = server.Output();
  if (std::regex_search(output, match, std::regex("Published ([0-9]+) point-cloud samples"))) {
    run.published = std::stoul(match[1].str());
  }
  if (std::regex_search(output, match, std::regex("LiDAR library: ([0-9]+) packets dropped"))) {
    run.library_drops = std::stoull(match[1].str());
  }
  if (std::regex_search(output, match, std::regex("\\): ([0-9]+) packets dropped when full"))) {
    run.queue_drops = std::stoull(match[1].str());
  }
  const std::vector<std::size_t> counts = subscriber.PointCounts();
  run.received = counts.size();
  for (std::size_t n : counts) run.points += n;
  run.min_points = counts.empty() ? 0 : *std::min_element(counts.begin(), counts.end());
  run.output = output;
  run.first_to_last_s = seen >= 2 ? std::chrono::duration<double>(last - first).count() : 0;
  return run;
}

// A capture of scans of `sub_frames` packets replayed through the real server to a subscriber in this process,
// as fast as possible (play_rate 0) or at the LiDAR's own pace (play_rate 10000: real time). Every scan a later one
// closes must arrive (frames - 2: the first is dropped as the joined one, the last is never closed) with every one
// of its points, and no packet may be dropped on the way (the library's deliver stage, the server's queue); anything
// else fails the benchmark. Rates are taken from the first to the last scan received; CPU per scan is the server's
// CPU time less that of a replay of the same scans without one published (2 frames), divided by the scans
// published, so start-up and the reading of the capture do not count; cores is CPU time over the server's run.
// The middleware is the one CYCLONEDDS_URI names (shared memory needs a running iox-roudi); the label says which.
void BM_CaptureThroughServer(benchmark::State& state) {
  const auto sub_frames = static_cast<std::uint32_t>(state.range(0));
  const int frames = static_cast<int>(state.range(1));
  const auto play_rate = static_cast<int>(state.range(2));
  const std::size_t scan_points = static_cast<std::size_t>(sub_frames) * 4 * kBlocksPerScanPacket(sub_frames);
  const std::size_t scans = static_cast<std::size_t>(frames - 2);
  const test_support::ScratchDir scratch("oriel_bench");
  const std::string& dir = scratch.path();
  const auto config_for = [&](const std::string& name) {
    const std::string path = dir + "/" + name + ".json";
    std::ofstream(path) << "{\"input_filename\": \"" << dir << "/" << name
                        << ".pcap\", \"lidar_ip\": \"127.0.0.1\", \"lidar_port\": 8001, "
                           "\"lidar_udp_port\": 8010, \"use_pcap\": 1, \"play_rate\": "
                        << play_rate << "}";
    return path;
  };
  if (!WriteCapture(dir + "/full.pcap", frames, sub_frames) || !WriteCapture(dir + "/none.pcap", 2, sub_frames)) {
    state.SkipWithError("the emulator could not write the captures");
    return;
  }
  const std::string full = config_for("full");
  const std::string none = config_for("none");
  double scans_per_second = 0;
  double cpu_ms_per_scan = 0;
  double cores = 0;
  double lost = 0;
  double points_lost = 0;
  double drops = 0;
  for (auto _ : state) {
    const ServerRun baseline = ReplayThroughServer(none, 0);
    const ServerRun run = ReplayThroughServer(full, scans);
    state.SetIterationTime(run.first_to_last_s > 0 ? run.first_to_last_s : 1e-9);
    lost = static_cast<double>(scans) - static_cast<double>(std::min(run.received, scans));
    points_lost = static_cast<double>(scans * scan_points) - static_cast<double>(run.points);
    drops = static_cast<double>(run.library_drops + run.queue_drops);
    if (!run.ended || !baseline.ended || run.published != scans || run.received != scans ||
        run.points != scans * scan_points || drops > 0) {
      state.SkipWithError(("lost: published " + std::to_string(run.published) + ", received " +
                           std::to_string(run.received) + " of " + std::to_string(scans) + " scans, " +
                           std::to_string(run.points) + " of " + std::to_string(scans * scan_points) +
                           " points (fewest in a scan " + std::to_string(run.min_points) + "); packets dropped: " +
                           std::to_string(run.library_drops) + " by the library, " +
                           std::to_string(run.queue_drops) + " by the server's queue")
                              .c_str());
      break;
    }
    scans_per_second = run.first_to_last_s > 0 ? static_cast<double>(scans - 1) / run.first_to_last_s : 0;
    cpu_ms_per_scan = 1000.0 * (run.cpu_s - baseline.cpu_s) / static_cast<double>(scans);
    cores = run.wall_s > 0 ? run.cpu_s / run.wall_s : 0;
  }
  const char* uri = std::getenv("CYCLONEDDS_URI");
  state.SetLabel(uri != nullptr && std::string(uri).find("shm") != std::string::npos ? "shared memory" : "udp");
  state.counters["server_cores"] = cores;
  state.counters["points_lost"] = points_lost;
  state.counters["packets_dropped"] = drops;
  state.counters["scan_points"] = static_cast<double>(scan_points);
  state.counters["scans_per_s"] = scans_per_second;
  state.counters["points_per_s"] = scans_per_second * static_cast<double>(scan_points);
  state.counters["server_cpu_ms_per_scan"] = cpu_ms_per_scan;
  state.counters["lost_scans"] = lost;
}
BENCHMARK(BM_CaptureThroughServer)
    ->ArgNames({"sub_frames", "frames", "play_rate"})
    ->Args({125, 32, 0})       // 200,000 points a scan (125 packets of 1600), 30 scans published, flat out
    ->Args({1000, 22, 0})      // 2,100,000 points a scan (1000 packets of 2100), 20 scans published, flat out
    ->Args({1000, 22, 10000})  // the same at the LiDAR's pace (10 scans a second), 20 scans published
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

constexpr const char* kUsage =
    "usage: oriel_bench [Google Benchmark options]\n"
    "  Throughput of the Zelvar server: the data callback (check, conversion, queueing) and the copy into a sample\n"
    "  in-process, and captures replayed through the oriel program to a subscriber in this process (their label says\n"
    "  whether CYCLONEDDS_URI's configuration uses shared memory). Exits 1 when a case failed or lost a scan.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
