// CRC-32C throughput (instruction and table forms against memcpy of the same buffer) and synchronous log lines
// per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"
#include "zelv_utils/crc32c.h"
#include "zelv_utils/log.h"

namespace {

// Byte i gets (i * 131 + 7) mod 256: 7, 138 and 13 for i = 0, 1 and 2. As 131 is odd, 256
// consecutive bytes hold each byte value once.
std::vector<uint8_t> filled_buffer(size_t size) {
  std::vector<uint8_t> buffer(size);
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(i * 131 + 7);
  return buffer;
}

void BM_Crc32cInstruction(benchmark::State& state) {
  // Without the instruction calc_crc32c uses the table form, so going on would report table speed
  // under this benchmark's name.
  if (!zelvar::crc32c_hw_available()) {
    state.SkipWithError("no CRC-32C instruction");
    return;
  }
  const std::vector<uint8_t> buffer = filled_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The checksum is otherwise unused; DoNotOptimize keeps the compiler from removing the call.
    benchmark::DoNotOptimize(zelvar::calc_crc32c(0xFFFFFFFFu, buffer.data(), buffer.size()));
  }
  // Iterations are widened to 64 bits before the multiplication; the library turns the byte total
  // into a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cTable(benchmark::State& state) {
  const std::vector<uint8_t> buffer = filled_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvar::calc_crc32c_table(0xFFFFFFFFu, buffer.data(), buffer.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> buffer = filled_buffer(static_cast<size_t>(state.range(0)));
  // Allocated before the loop so that the timing covers the copy alone.
  std::vector<uint8_t> target(buffer.size());
  for (auto _ : state) {
    memcpy(target.data(), buffer.data(), buffer.size());
    // Nothing reads target, so the compiler could drop the copy; this makes it assume that the
    // memory is observed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32cInstruction)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Crc32cTable)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(64 * 1024);

// One level-6 line of the usual size written synchronously to standard output (here /dev/null).
void BM_LogLineSyncConsole(benchmark::State& state) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  zelvar::set_logs(null_fd, null_fd, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  int64_t n = 0;
  for (auto _ : state) {
    ZLOG_AT(zelvar::kLogInfo, "bench", "packet %lld from 127.0.0.1:%d checked, size %d", static_cast<long long>(n++),
            2368, 1058);
  }
  // Logging goes back to descriptors 1 and 2 before null_fd is closed, or later lines would be
  // written to a closed or reused descriptor.
  zelvar::set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  close(null_fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineSyncConsole);

// The same line to the console (/dev/null) and a rotating log file (64 MiB, 2 files).
void BM_LogLineSyncConsoleAndFile(benchmark::State& state) {
  const test_support::ScratchDir dir("zelv_log_bench");
  if (dir.path().empty()) {
    // Leaving before set_logs means there is no log setting to restore.
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string name = dir.File("bench.log");
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  zelvar::set_logs(null_fd, null_fd, name.c_str(), 2, 64u << 20, nullptr, 0, 0, nullptr, nullptr, false);
  int64_t n = 0;
  for (auto _ : state) {
    ZLOG_AT(zelvar::kLogInfo, "bench", "packet %lld from 127.0.0.1:%d checked, size %d", static_cast<long long>(n++),
            2368, 1058);
  }
  // Order matters: logging is first pointed away from the file and null_fd, and only then are the
  // two closed.
  zelvar::set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  zelvar::ZelvLog::close_log_files();
  close(null_fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineSyncConsoleAndFile);

}  // namespace
