// Log lines per second through the asynchronous writer (console on /dev/null), and the pools under it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "zelvar/consumer_producer.h"
#include "zelv_utils/log.h"
#include "zelv_utils/mem_pool_manager.h"

namespace {

// Starts the writer for one run of a benchmark and stops it (writing what is queued) afterwards.
class AsyncWriterRun {
 public:
  AsyncWriterRun() : null_fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    zelvar::set_logs(null_fd_, null_fd_, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, true);
  }
  ~AsyncWriterRun() {
    zelvar::ZelvLog::stop_async();
    zelvar::set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
    close(null_fd_);
  }

 private:
  int null_fd_;
};

// Lines that may not be dropped: the producer waits for the writer, so this is the writer's throughput.
void BM_LogLineAsyncKept(benchmark::State& state) {
  static AsyncWriterRun* run = nullptr;
  if (state.thread_index() == 0) run = new AsyncWriterRun();
  int64_t n = 0;
  for (auto _ : state) {
    zelvar::log_message(zelvar::kLogInfo, false, "bench", __LINE__, "packet %lld from 127.0.0.1:%d checked, size %d",
                        static_cast<long long>(n++), 2368, 1058);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete run;  // waits for the queued lines: they count in the time of thread 0
    run = nullptr;
  }
}
BENCHMARK(BM_LogLineAsyncKept)->Threads(1)->Threads(4)->UseRealTime();

// Droppable lines (what every call site passes): the caller's cost; a full queue discards old lines.
void BM_LogLineAsyncDroppable(benchmark::State& state) {
  static AsyncWriterRun* run = nullptr;
  if (state.thread_index() == 0) run = new AsyncWriterRun();
  int64_t n = 0;
  for (auto _ : state) {
    ZLOG_AT(zelvar::kLogInfo, "bench", "packet %lld from 127.0.0.1:%d checked, size %d", static_cast<long long>(n++),
            2368, 1058);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete run;
    run = nullptr;
  }
}
BENCHMARK(BM_LogLineAsyncDroppable)->Threads(1)->Threads(4)->UseRealTime();

// One alloc and free of a 64 KiB packet unit from a 700-unit pool.
void BM_MemPoolAllocFree(benchmark::State& state) {
  zelvar::set_log_level(zelvar::kLogFatal);
  zelvar::MemPool pool("bench_pool", 65536, 700, 32, false);
  for (auto _ : state) {
    void* unit = pool.alloc();
    benchmark::DoNotOptimize(unit);
    pool.free(unit);
  }
  state.SetItemsProcessed(state.iterations());
  zelvar::set_log_level(zelvar::kDefaultLogLevel);
}
BENCHMARK(BM_MemPoolAllocFree);

int32_t empty_job(void*, void*, bool) { return 0; }

// Jobs per second through a one-worker pool that never drops (like "deliver2").
void BM_ConsumerProducerJob(benchmark::State& state) {
  zelvar::set_log_level(zelvar::kLogFatal);
  zelvar::ConsumerProducer pool("bench_deliver2", 0, 1, &empty_job, nullptr, 200, 0, 100, 0, nullptr, true);
  pool.start();
  for (auto _ : state) {
    pool.add_job(reinterpret_cast<void*>(1), false, nullptr, true);
  }
  pool.shutdown();
  state.SetItemsProcessed(state.iterations());
  zelvar::set_log_level(zelvar::kDefaultLogLevel);
}
BENCHMARK(BM_ConsumerProducerJob)->UseRealTime();

}  // namespace
