// The main of zelv_utils_bench, whose cases are in the bench_*.cpp files beside it.
#include "test_support/benchmark_main.h"

namespace {

constexpr const char* kUsage =
    "usage: zelv_utils_bench [Google Benchmark options]\n"
    "  The runtime layer: CRC-32C throughput (instruction and table forms against memcpy of the same buffer), log\n"
    "  lines a second, synchronous and through the asynchronous writer (console on /dev/null), and the pools under\n"
    "  it. Exits 1 when a case failed.\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
