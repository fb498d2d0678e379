// Conversion throughput on one core: packets and points converted per second, against the server's design
// maximum of 2,100,000 points per frame at 10 frames per second (21 M points/s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_support/benchmark_main.h"
#include "zelv_sdk_common/ring_id_converter.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using zelvar::ZelvDataPacket;
using zelvar::ZelvDataPacketUtils;
namespace tp = zelvar::test_packets;

constexpr double kDesignPointsPerSecond = 2100000.0 * 10.0;

class FlatRingIds : public RingIdConverterInterface {
 public:
  uint16_t get_ring_id(int32_t, uint32_t, uint32_t line, uint32_t channel) const override {
    return static_cast<uint16_t>(line * 4 + channel + 1);
  }
};

// One packet of `blocks` blocks with every slot filled (a frame's packet as make_frame builds it). Type-7 facets
// are kept to 0..3, the scan rows its correction table covers.
tp::Bytes packet(uint32_t type, uint32_t blocks, uint32_t return_mode) {
  tp::HeaderSpec header;
  header.return_mode = return_mode;
  tp::Bytes bytes = tp::make_frame(type, 1, 1, blocks, header).front();
  if (type == 7) {
    for (uint32_t i = 0; i < blocks; ++i) tp::as_data(bytes)->item<zelvar::ZelvEnBlock1Head>(i)->facet = i % 4;
    tp::reseal(bytes);
  }
  return bytes;
}

// The first conversion must succeed, or the figures mean nothing.
bool converts(const tp::Bytes& src, std::vector<uint8_t>* dest) {
  return ZelvDataPacketUtils::convert_to_xyz_pointcloud(
      tp::as_data(src), reinterpret_cast<ZelvDataPacket*>(dest->data()), dest->size(), false, nullptr);
}

void convert_bench(benchmark::State& state, uint32_t type, uint32_t return_mode, bool ring_ids) {
  zelvar::set_log_level(zelvar::kLogError);
  const tp::Bytes src = packet(type, static_cast<uint32_t>(state.range(0)), return_mode);
  const uint32_t points = ZelvDataPacketUtils::get_points_count(tp::as_data(src));
  std::vector<uint8_t> dest(zelvar::kMaxPacketSize * 4);
  FlatRingIds flat;
  RingIdConverterInterface* converter = ring_ids ? &flat : nullptr;
  if (!converts(src, &dest)) {
    state.SkipWithError("conversion failed");
    return;
  }
  for (auto _ : state) {
    const bool ok = ZelvDataPacketUtils::convert_to_xyz_pointcloud(
        tp::as_data(src), reinterpret_cast<ZelvDataPacket*>(dest.data()), dest.size(), false, converter);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["packets/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
  state.counters["points/s"] = benchmark::Counter(iterations * points, benchmark::Counter::kIsRate);
  // Share of the 21 M points/s design maximum one core sustains (kIsRate divides by the time: points/s / 21e6).
  state.counters["x_design"] =
      benchmark::Counter(iterations * points / kDesignPointsPerSecond, benchmark::Counter::kIsRate);
  state.counters["points/packet"] = points;
}

void BM_ConvertType1(benchmark::State& state) { convert_bench(state, 1, 1, false); }
void BM_ConvertType1Dual(benchmark::State& state) { convert_bench(state, 1, 2, false); }
void BM_ConvertType1RingIds(benchmark::State& state) { convert_bench(state, 1, 1, true); }
void BM_ConvertType5(benchmark::State& state) { convert_bench(state, 5, 1, false); }
void BM_ConvertType7(benchmark::State& state) { convert_bench(state, 7, 1, false); }
void BM_ConvertType9(benchmark::State& state) { convert_bench(state, 9, 2, false); }

// Allocating variant, as the server uses it: one malloc and free per packet.
void BM_ConvertMallocedType7(benchmark::State& state) {
  zelvar::set_log_level(zelvar::kLogError);
  const tp::Bytes src = packet(7, static_cast<uint32_t>(state.range(0)), 1);
  const uint32_t points = ZelvDataPacketUtils::get_points_count(tp::as_data(src));
  std::vector<uint8_t> probe(zelvar::kMaxPacketSize * 4);
  if (!converts(src, &probe)) {
    state.SkipWithError("conversion failed");
    return;
  }
  for (auto _ : state) {
    ZelvDataPacket* dest = ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(tp::as_data(src));
    benchmark::DoNotOptimize(dest);
    std::free(dest);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["packets/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
  state.counters["points/s"] = benchmark::Counter(iterations * points, benchmark::Counter::kIsRate);
  state.counters["x_design"] =
      benchmark::Counter(iterations * points / kDesignPointsPerSecond, benchmark::Counter::kIsRate);
}

// Block counts: a small packet, and a full one (type 1 single return: 1000 blocks = 33 kB in, 104 kB out).
BENCHMARK(BM_ConvertType1)->Arg(100)->Arg(1000);
BENCHMARK(BM_ConvertType1Dual)->Arg(600);
BENCHMARK(BM_ConvertType1RingIds)->Arg(1000);
BENCHMARK(BM_ConvertType5)->Arg(600);
BENCHMARK(BM_ConvertType7)->Arg(100)->Arg(600);
BENCHMARK(BM_ConvertType9)->Arg(400);
BENCHMARK(BM_ConvertMallocedType7)->Arg(600);

constexpr const char* kUsage =
    "usage: zelv_conversion_bench [Google Benchmark options]\n"
    "  Conversion throughput on one core: packets and points converted a second, against the server's design maximum\n"
    "  of 2,100,000 points a frame at 10 frames a second (21 M points/s). Exits 1 when a case failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
