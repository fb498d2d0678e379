// fillMbuf of one 640 x 480 BGR picture (921,600 bytes), the camera node's perception payload; the buffer goes
// back to its pool as the receiver would return it. Goal: at least 1,200 a second (4 cameras x 30 fps x 10).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "MbufModule/MbufModule.h"
#include "ara/log/common.h"
#include "ara/log/logging.h"
#include "hal/hal_mbuf.h"
#include "test_support/benchmark_main.h"

namespace {

void BM_FillMbuf921600(benchmark::State& state) {
  ara::log::InitLogging("BNCH", "mbuf bench", ara::log::LogLevel::kInfo, ara::log::LogMode::kConsole);
  static MbufModule module;
  static bool ready = [] {
    module.init(true, 20, 921600);
    return module.pool() != nullptr;
  }();
  if (!ready) {
    state.SkipWithError("no pool");
    return;
  }
  std::vector<std::uint8_t> picture(921600);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    std::uint64_t length = 0;
    Mbuf* buffer = module.fillMbuf(picture.data(), &length, picture.size());
    if (buffer == nullptr) {
      state.SkipWithError("fillMbuf failed");
      break;
    }
    benchmark::DoNotOptimize(length);
    halMbufFree(buffer);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture.size()));
}
BENCHMARK(BM_FillMbuf921600)->Unit(benchmark::kMicrosecond);

constexpr const char* kUsage =
    "usage: mbuf_module_bench [Google Benchmark options]\n"
    "  fillMbuf of one 640 x 480 BGR picture (921,600 bytes), the camera node's perception payload, the buffer going\n"
    "  back to its pool as the receiver returns it (the goal: at least 1,200 a second). Exits 1 when a case failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
