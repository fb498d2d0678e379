// Decode throughput: CAN records per second through DispatchFrame into a store.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "can/codec.h"
#include "can/signal_store.h"
#include "test_support/benchmark_main.h"

namespace {

std::vector<can::CanFrameRecord> ReceivedRecords(std::size_t count) {
  std::vector<std::uint32_t> ids;
// The message list calls this macro once per received message, so the ids follow the list without
// being repeated here.
#define CAN_BENCH_ID_(Name, name, id, ...) ids.push_back(id);
  CAN_RECEIVED_MESSAGES(CAN_BENCH_ID_)
#undef CAN_BENCH_ID_
  std::mt19937 random(42);
  // The fixed seed gives the same payloads in each run, which keeps results comparable.
  std::vector<can::CanFrameRecord> records(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Cycles through the ids: with 30 ids, 1024 records give the first four 35 records each and
    // the others 34.
    records[i].can_id = ids[i % ids.size()];
    records[i].dlc = 8;
    records[i].timestamp_s = 1700000000 + i;
    records[i].timestamp_ns = i * 1000;
    for (auto& byte : records[i].data) byte = static_cast<std::uint8_t>(random());
  }
  return records;
}

// A mix of all 30 received messages, as one datagram's worth after another.
void BM_DispatchAllMessages(benchmark::State& state) {
  const std::vector<can::CanFrameRecord> records = ReceivedRecords(1024);
  // Created outside the timed loop, so its construction is not measured and later passes overwrite
  // signals already stored.
  can::SignalStore store;
  for (auto _ : state) {
    for (const can::CanFrameRecord& record : records) benchmark::DoNotOptimize(can::DispatchFrame(store, record, 0));
  }
  // Counts records, not passes: each iteration dispatches 1024, so the reported rate is records
  // per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_DispatchAllMessages);

// The largest group (VCU_Info_1, 15 signals) alone.
void BM_DispatchVcuInfo1(benchmark::State& state) {
  can::CanFrameRecord record;
  record.can_id = can::vcu_info_1::kFrameId;
  record.data = {0x34, 0x92, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  can::SignalStore store;
  // The same record is dispatched each time; DoNotOptimize keeps the compiler from dropping a
  // result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(can::DispatchFrame(store, record, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchVcuInfo1);

// The publish thread's side: one copy of the whole store.
void BM_SnapshotStore(benchmark::State& state) {
  can::SignalStore store;
  // Reused across iterations, so the loop times the copying and not the construction of the
  // destination.
  CAN2SWC copy;
  for (auto _ : state) {
    store.CopyTo(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotStore);

constexpr const char* kUsage =
    "usage: can_dispatch_benchmark [Google Benchmark options]\n"
    "  Decode throughput: CAN records a second through the dispatch of a datagram into the signal store, and copies\n"
    "  of the whole store a second (the publish thread's side). Exits 1 when a case failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
