#include "zelv_utils/zelv_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"

ZELV_LOG_FILE_NAME("zelv_thread")

namespace zelvar {

namespace {
uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

ZelvThread::ZelvThread(const char* name, int32_t priority, int32_t thread_count, ZelvThreadFunc func, void* context,
                       size_t cpuset_size, const cpu_set_t* cpuset)
    : name_(name != nullptr ? name : ""),
      priority_(priority),
      thread_count_(thread_count),
      func_(func),
      context_(context),
      created_ns_(now_ns()) {
  ZELV_CHECK((name), "%s name", name_.c_str());
  ZELV_CHECK(func, "%s null thread function", name_.c_str());
  ZELV_CHECK(thread_count > 0, "%s thread_count = %d", name_.c_str(), thread_count);
  if (cpuset != nullptr && cpuset_size > 0) {
    const size_t words = (cpuset_size + sizeof(unsigned long) - 1) / sizeof(unsigned long);
    cpuset_.assign(words, 0);
    std::memcpy(cpuset_.data(), cpuset, cpuset_size);
    cpuset_size_ = cpuset_size;
  }
}

ZelvThread::~ZelvThread() { ZELV_CHECK(shutdown_.load(), "%s shutdown = %d", name_.c_str(), shutdown_.load()); }

void ZelvThread::start() {
  ZELV_CHECK(threads_.empty(), "%s started twice", name_.c_str());
  shutdown_ = false;
  for (int32_t i = 0; i < thread_count_; ++i) {
    threads_.emplace_back(&ZelvThread::thread_body, this);
  }
}

void ZelvThread::shutdown() {
  ZELV_CHECK(!shutdown_.load(), "%s shutdown = %d", name_.c_str(), shutdown_.load());
  {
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
  cv_.wait_for(lock, std::chrono::microseconds(us), [this] { return shutdown_.load(); });
}

void ZelvThread::thread_body() {
  (void)pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());  // cosmetic: tools show the name
  if (!cpuset_.empty()) {
    const int rc = pthread_setaffinity_np(pthread_self(), cpuset_size_, reinterpret_cast<cpu_set_t*>(cpuset_.data()));
    if (rc != 0) {
      ZLOG(2, "strerror: '%s' %s setaffinity failed", strerror(rc), name_.c_str());
    }
  }
  ZLOG(6, "thread %s starts. pid=%d target_priority=%d", name_.c_str(), static_cast<int>(gettid()), priority_);
  set_thread_priority(priority_);
  func_(context_);
}

}  // namespace zelvar
