// Throughput of the Zelvar server: the data callback (check, conversion, queueing) and the copy into a sample
// in-process, and a capture replayed through the real server to a subscriber in this process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ap-cm-wrapper/pub/LidarRefillPreparation.h"
#include "oriel/callback_processor.h"
#include "oriel/data_wrapper.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_logger.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/log.h"
#ifdef ORIEL_PROGRAM
#include "../test/cloud_subscriber.h"
#include "test_support/child_process.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"
#endif

namespace {

using zelvar::test_packets::Bytes;

constexpr std::uint32_t kBlocksPerPacket = 400;  // 1600 points per packet with one return

// A port that only holds its data wrapper: the in-process benchmarks drive the wrapper directly.
class NullPort final : public oriel::PointCloudPort {
 public:
  bool Init(bool) override { return true; }
  std::int32_t FindFreeSample() override { return 0; }
  Sample& GetSample(std::int32_t) override { return sample_; }
  bool PublishRaw(std::int32_t) override { return true; }
  std::size_t MatchedReaders() override { return 1; }
  void StopOffer() override {}
  std::uint64_t UnacknowledgedAtStop() const override { return 0; }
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

// The data callback on spherical packets: check, conversion with the library, queueing.
void BM_DataCallback(benchmark::State& state) {
  const auto type = static_cast<std::uint32_t>(state.range(0));
  zelvar::set_log_level(0);
  oriel::PointCloudPublisher publisher(&oriel::ServerLogger(), std::make_unique<NullPort>());
  oriel::CallbackProcessor processor(&publisher);
  oriel::DataWrapper& data = publisher.Port().Data();
  std::uint64_t idx = 1;
  std::vector<Bytes> frame = zelvar::test_packets::make_frame(type, idx, 2, kBlocksPerPacket);
  oriel::data_callback(1, &processor, zelvar::test_packets::as_data(frame[0]));  // the joined frame
  frame = zelvar::test_packets::make_frame(type, ++idx, 1, kBlocksPerPacket);
  const std::int64_t points_per_packet = 4 * kBlocksPerPacket;
  oriel::DataWrapper::Sample scratch(new LidarPointCloudNew(), ara::com::internal::PooledDeleter<LidarPointCloudNew>());
  for (auto _ : state) {
    oriel::data_callback(1, &processor, zelvar::test_packets::as_data(frame[0]));
    state.PauseTiming();
    while (data.HasData()) {  // release the queued packet off the clock
      data.Reset();
      scratch->points.clear();
      data.Process(scratch);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * points_per_packet);
  zelvar::set_log_level(zelvar::kDefaultLogLevel);
}
BENCHMARK(BM_DataCallback)->Arg(1)->Arg(5);

#ifdef ORIEL_PROGRAM
// A capture of scans of `sub_frames` x 400 blocks (1600 points a packet) replayed as fast as possible through the
// real server to a subscriber here. Scans sent before the subscription is matched are lost, so the rates are
// taken between the first and the last scan received. CPU per scan is the server's user + system time divided
// by the scans it published (the replay, conversion, copy and sending of one scan).
void BM_CaptureThroughServer(benchmark::State& state) {
  const auto sub_frames = static_cast<std::uint32_t>(state.range(0));
  const int frames = static_cast<int>(state.range(1));
  const std::size_t scan_points = static_cast<std::size_t>(sub_frames) * 4 * kBlocksPerPacket;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/oriel_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string capture = dir + "/scan.pcap";
  {
    test_support::ChildProcess writer({ZELV_LIDAR_SIM, "--write-pcap", capture, "--frames", std::to_string(frames),
                                       "--scan-sub-frames", std::to_string(sub_frames), "--scan-blocks",
                                       std::to_string(kBlocksPerPacket), "--pcap-ports", "8010,8010,8010"},
                                      {}, test_support::ErrorStream::kWithOutput);
    if (writer.Wait() != 0) {
      state.SkipWithError("the emulator could not write the capture");
      return;
    }
  }
  std::ofstream(dir + "/config.json") << "{\"input_filename\": \"" << capture
                                      << "\", \"lidar_ip\": \"127.0.0.1\", \"lidar_port\": 8001, "
                                         "\"lidar_udp_port\": 8010, \"use_pcap\": 1}";
  double scans_per_second = 0;
  double points_per_second = 0;
  double cpu_ms_per_scan = 0;
  double received = 0;
  for (auto _ : state) {
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    struct rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);  // the capture writer is already accounted here
    oriel_test::CloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
    const auto started = std::chrono::steady_clock::now();
    test_support::ChildProcess server({ORIEL_PROGRAM, dir + "/config.json"}, {},
                                      test_support::ErrorStream::kWithOutput);
    // Arrival times are sampled by polling the subscriber's count.
    std::size_t seen = 0;
    while (true) {
      const std::size_t count = subscriber.Count();
      const auto now = std::chrono::steady_clock::now();
      for (; seen < count; ++seen) arrivals.push_back(now);
      if (count >= static_cast<std::size_t>(frames - 2) || now - started > std::chrono::seconds(120)) break;
      if (server.Output().find("Published ") != std::string::npos && now - started > std::chrono::seconds(1) &&
          seen == count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (subscriber.Count() == count) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    server.Wait();
    std::smatch match;
    const std::string output = server.Output();
    std::size_t published = 0;
    if (std::regex_search(output, match, std::regex("Published ([0-9]+) point-cloud samples"))) {
      published = std::stoul(match[1].str());
    }
    struct rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu_s = seconds(after) - seconds(before);  // the server's own CPU time
    if (arrivals.size() >= 2) {
      const double span = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
      scans_per_second = span > 0 ? static_cast<double>(arrivals.size() - 1) / span : 0;
      points_per_second = scans_per_second * static_cast<double>(scan_points);
    }
    cpu_ms_per_scan = published > 0 ? 1000.0 * cpu_s / static_cast<double>(published) : 0;
    received = static_cast<double>(arrivals.size());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["scan_points"] = static_cast<double>(scan_points);
  state.counters["scans_received"] = received;
  state.counters["scans_per_s"] = scans_per_second;
  state.counters["points_per_s"] = points_per_second;
  state.counters["server_cpu_ms_per_scan"] = cpu_ms_per_scan;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_CaptureThroughServer)
    ->Args({125, 30})   // 200,000 points a scan
    ->Args({656, 12})   // 1,049,600 points a scan
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
