// Packets and points per second from an in-memory replay through the read, deliver and deliver2 stages on their
// worker pools to the data callback, with every thread on one core. One iteration replays 10 frames of
// 2,100,000 points (2100 type-1 packets of 250 single-return blocks each), the design maximum of one second of
// LiDAR data: points/s above 21 M keep up with the LiDAR.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "base_input.h"
#include "client_pipeline.h"
#include "client_services_stub.h"
#include "stage_client_read.h"
#include "test_support/benchmark_main.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/config.h"
#include "zelv_utils/log.h"
#include "zelv_utils/mem_pool_manager.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

constexpr uint32_t kPacketsPerFrame = 2100;
constexpr uint32_t kBlocksPerPacket = 250;  // 1000 points
constexpr uint32_t kFramesPerRun = 10;

// The client side of the benchmark: a real packet pool and registry, queueing through the pipeline.
class BenchClient : public ClientServicesStub {
 public:
  BenchClient() : pool_("bench_pool", static_cast<uint32_t>(kMaxPacketSize), 700, 32, false), manager_("LidarClient_") {}

  void add_config(Config* config) override { manager_.add_config(config); }
  void remove_config(Config* config) override { manager_.remove_config(config); }
  const char* get_name() const override { return "bench"; }
  int32_t get_handle() const override { return 1; }
  void* alloc_buffer(size_t) override { return pool_.alloc(); }
  void free_buffer(void* buffer) override { pool_.free(buffer); }
  void add_deliver_job(ZelvCommonHeader* packet) override { pipeline->add_deliver_job(packet); }
  void add_deliver2_job(ZelvCommonHeader* packet) override { pipeline->add_deliver2_job(packet); }
  void print_worker_pool_stats(WorkerPoolId) override {}
  void update_client_stats(uint32_t, uint64_t, uint64_t) override {}
  void print_stats() override {}
  void* callback_context() const override { return const_cast<BenchClient*>(this); }
  ZelvMessageCallback message_callback() const override { return nullptr; }
  ZelvDataPacketCallback data_packet_callback() const override { return &BenchClient::on_data; }
  ZelvStatusPacketCallback status_packet_callback() const override { return nullptr; }
  uint32_t lidar_ip_address() override { return 0x0100007f; }
  bool force_xyz_pointcloud() const override { return force_xyz; }

  ClientPipeline* pipeline = nullptr;
  bool force_xyz = false;
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> points{0};

 private:
  static int32_t on_data(int32_t, void* context, const ZelvDataPacket* packet) {
    auto* self = static_cast<BenchClient*>(context);
    self->packets.fetch_add(1, std::memory_order_relaxed);
    self->points.fetch_add(ZelvDataPacketUtils::get_points_count(packet), std::memory_order_relaxed);
    return 0;
  }

  MemPool pool_;
  ConfigManager manager_;
};

// A replay held in memory: each round copies every packet into a pool unit, as a file input reads it.
class MemoryInput : public BaseInput {
 public:
  MemoryInput(ClientServices* c, const ZelvInputParam& p, const std::vector<test_packets::Bytes>* frame)
      : BaseInput(c, p), frame_(frame) {}
  int read() override {
    if (rounds_++ >= kFramesPerRun) return kInputRoundsPlayed;
    for (const auto& bytes : *frame_) {
      if (!running.load(std::memory_order_relaxed)) break;
      void* unit = client->alloc_buffer(kMaxPacketSize);
      if (unit == nullptr) return kInputFailed;
      std::memcpy(unit, bytes.data(), bytes.size());
      packet_callback(static_cast<ZelvCommonHeader*>(unit));
    }
    return kInputOk;
  }

 private:
  const std::vector<test_packets::Bytes>* frame_;
  uint32_t rounds_ = 0;
};

void pin_to_one_core(cpu_set_t* set) {
  CPU_ZERO(set);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, set);
      break;
    }
  }
  sched_setaffinity(0, sizeof(*set), set);
}

void BM_StagePipeline(benchmark::State& state) {
  set_log_level(kLogError);  // the stage and pool lines of every run would dominate otherwise
  cpu_set_t one_core;
  pin_to_one_core(&one_core);
  const auto frame = test_packets::make_frame(kZelvItemTypeSphere, 1, kPacketsPerFrame, kBlocksPerPacket);
  BenchClient client;
  client.force_xyz = state.range(0) != 0;
  ZelvInputParam param;
  param.source = kZelvSourceFile;
  uint64_t packets = 0;
  uint64_t points = 0;
  for (auto _ : state) {
    StageClientRead fresh(&client, nullptr, param,
                          [&frame](ClientServices* c, LidarClientCommunication*, const ZelvInputParam& p) {
                            return std::unique_ptr<BaseInput>(new MemoryInput(c, p, &frame));
                          });
    PipelineOptions options;
    options.deliver_never_drops = true;  // a replay as fast as possible
    options.cpuset_size = sizeof(one_core);
    options.cpuset = &one_core;
    ClientPipeline pipeline(&client, &fresh, options);
    client.pipeline = &pipeline;
    client.packets = 0;
    client.points = 0;
    pipeline.start();
    while (fresh.get_state() != STATE_STOPPED) sched_yield();
    pipeline.stop();
    client.pipeline = nullptr;
    packets += client.packets.load();
    points += client.points.load();
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  state.counters["target_points_per_s"] = 21e6;
}

BENCHMARK(BM_StagePipeline)->Arg(0)->Arg(1)->ArgName("force_xyz")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zelvar

namespace {

constexpr const char* kUsage =
    "usage: zelv_stage_pipeline_bench [Google Benchmark options]\n"
    "  Packets and points a second from an in-memory replay through the read, deliver and deliver2 stages on their\n"
    "  worker pools to the data callback, every thread on one core: an iteration replays 10 frames of 2,100,000\n"
    "  points, one second of LiDAR data at the design maximum. Exits 1 when a case failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
