/*
 * Runs one function on a group of named threads, each of which sets its CPU affinity and priority
 * before entering it. The owner calls start, then shutdown, then destroys the object; the function
 * is expected to return once shutdown has been signalled, since shutdown joins every thread.
 */
#include "zelv_utils/zelv_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"

ZELV_LOG_FILE_NAME("zelv_thread")

namespace zelvar {

ZelvThread::ZelvThread(const char* name, int32_t priority, int32_t thread_count, ZelvThreadFunc func, void* context,
                       size_t cpuset_size, const cpu_set_t* cpuset)
    : name_(name != nullptr ? name : ""),
      priority_(priority),
      thread_count_(thread_count),
      func_(func),
      context_(context),
      cpu_affinity_(cpuset, cpuset_size),
      created_ns_(monotonic_raw_ns()) {
  ZELV_CHECK((name), "%s name", name_.c_str());
  ZELV_CHECK(func, "%s null thread function", name_.c_str());
  ZELV_CHECK(thread_count > 0, "%s thread_count = %d", name_.c_str(), thread_count);
}

// Destroying a std::thread that is still joinable ends the process, so shutdown must come first.
ZelvThread::~ZelvThread() { ZELV_CHECK(shutdown_.load(), "%s shutdown = %d", name_.c_str(), shutdown_.load()); }

void ZelvThread::start() {
  ZELV_CHECK(threads_.empty(), "%s started twice", name_.c_str());
  // Cleared before the first thread exists, so that none sees the flag from an earlier run.
  shutdown_ = false;
  for (int32_t i = 0; i < thread_count_; ++i) {
    threads_.emplace_back(&ZelvThread::thread_body, this);
  }
}

void ZelvThread::shutdown() {
  ZELV_CHECK(!shutdown_.load(), "%s shutdown = %d", name_.c_str(), shutdown_.load());
  {
    // Setting the flag under the mutex keeps a thread in timed_wait from missing the wake-up
    // between its test and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    t.join();
  }
  threads_.clear();
}

void ZelvThread::timed_wait(uint32_t us) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ends the wait early on shutdown and ignores spurious wake-ups.
  cv_.wait_for(lock, std::chrono::microseconds(us), [this] { return shutdown_.load(); });
}

void ZelvThread::thread_body() {
  (void)pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());  // cosmetic: tools show the name
  const int rc = cpu_affinity_.apply_to_this_thread();
  if (rc != 0) {
    ZLOG(2, "strerror: '%s' %s setaffinity failed", strerror(rc), name_.c_str());
  }
  ZLOG(6, "thread %s starts. pid=%d target_priority=%d", name_.c_str(), static_cast<int>(gettid()), priority_);
  set_thread_priority(priority_);
  func_(context_);
}

}  // namespace zelvar
