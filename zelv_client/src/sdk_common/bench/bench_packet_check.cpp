// Packets checked per second on one core: the check every reader runs once per received packet (header tests
// and one CRC-32C over the packet).
#include <benchmark/benchmark.h>

#include "test_support/benchmark_main.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using zelvar::ZelvDataPacketUtils;
namespace tp = zelvar::test_packets;

// A typical point packet: type 1 or 5 with `blocks` blocks and two returns.
tp::Bytes point_packet(uint32_t type, uint32_t blocks) {
  tp::HeaderSpec header;
  header.return_mode = zelvar::kZelvReturnModeDualA;
  return tp::make_frame(type, 1, 1, blocks, header).front();
}

void BM_CheckDataPacket(benchmark::State& state) {
  const auto type = static_cast<uint32_t>(state.range(0));
  const auto blocks = static_cast<uint32_t>(state.range(1));
  const tp::Bytes packet = point_packet(type, blocks);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZelvDataPacketUtils::check_data_packet(tp::as_data(packet), packet.size()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
// Type 1 and type 5 packets of 8, 32 and 128 blocks (the UDP packets the LiDAR sends hold tens of blocks).
BENCHMARK(BM_CheckDataPacket)->ArgNames({"type", "blocks"})->ArgsProduct({{1, 5}, {8, 32, 128}});

void BM_CheckStatusPacket(benchmark::State& state) {
  const tp::Bytes packet = tp::make_status_packet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZelvDataPacketUtils::check_status_packet(tp::as_status(packet), packet.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckStatusPacket);

void BM_PointsCount(benchmark::State& state) {
  tp::HeaderSpec header;
  header.return_mode = zelvar::kZelvReturnModeDualA;
  const tp::Bytes packet = tp::make_frame(1, 1, 1, 128, header).front();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZelvDataPacketUtils::get_points_count(tp::as_data(packet)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointsCount);

constexpr const char* kUsage =
    "usage: zelv_packet_check_bench [Google Benchmark options]\n"
    "  Packets checked a second on one core: the check every reader runs once per received packet (header tests and\n"
    "  one CRC-32C over the packet). Exits 1 when a case failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
