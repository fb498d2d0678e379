// A named thread (or group of threads) with the library's start-up conventions: CPU set, start line, priority.
#pragma once

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelvar/cpu_affinity.h"

namespace zelvar {

// Runs once per thread with the context; it should poll ZelvThread::has_shutdown to end its loop.
using ZelvThreadFunc = void (*)(void* context);

// Life cycle: construct (shut down) -> start -> shutdown -> destroy. Shutting down twice, or destroying a
// running thread, is a condition check.
// Thread contract: start/shutdown from the owner; has_shutdown and timed_wait from the threads (or anyone).
class ZelvThread {
 public:
  // cpuset/cpuset_size: affinity of the threads (bytes, as for pthread_setaffinity_np); none when null or 0.
  ZelvThread(const char* name, int32_t priority, int32_t thread_count, ZelvThreadFunc func, void* context,
             size_t cpuset_size, const cpu_set_t* cpuset);
  ZelvThread(const ZelvThread&) = delete;
  ZelvThread& operator=(const ZelvThread&) = delete;
  ~ZelvThread();

  // Clears the shutdown flag and starts thread_count threads.
  void start();
  // Sets the shutdown flag, wakes timed_wait, joins the threads.
  void shutdown();
  bool has_shutdown() const { return shutdown_.load(); }
  // Waits at most us microseconds; shutdown cuts the wait short (it returns at once once shut down).
  void timed_wait(uint32_t us);

  const std::string& get_name() const { return name_; }

 private:
  void thread_body();

  const std::string name_;
  const int32_t priority_;
  const int32_t thread_count_;
  std::vector<std::thread> threads_;  // owner thread only
  const ZelvThreadFunc func_;
  void* const context_;
  CpuAffinity cpu_affinity_;           // of every thread
  std::mutex mutex_;                   // pairs with cv_ for timed_wait
  std::condition_variable cv_;
  std::atomic<bool> shutdown_{true};
  const uint64_t created_ns_;
};

}  // namespace zelvar
