// Worker pool: a fixed number of worker threads running one job function over jobs from a normal and a
// high-priority bounded queue.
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

// The job function: (job, context, process). It must release whatever the job owns in both cases and do the
// job's work only when process is true. Its result is ignored.
using ConsumerProducerJobFunc = int32_t (*)(void* job, void* context, bool process);

// A fixed ring of queued jobs. Not thread-safe: the owning pool guards it with its mutex.
class JobQueue {
 public:
  struct Entry {
    void* job = nullptr;
    uint64_t enqueue_ns = 0;  // CLOCK_MONOTONIC_RAW
    uint64_t seq = 0;         // per queue, from 1
    bool blocking = false;    // added by a blocking add: no non-blocking add may discard it
    bool* done = nullptr;     // set under the pool's mutex once the job is finished or discarded
  };

  // capacity may be 0 (a queue that never takes a job). checks: test the ring's own invariants too.
  JobQueue(const char* name, int32_t capacity, bool checks);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  // A queue that still holds entries is a condition check when checks are on.
  ~JobQueue();

  // Appends an entry; pushing into a full queue is a condition check.
  void push(const Entry& entry);
  // Removes the oldest entry; taking from an empty queue is a condition check.
  Entry pop();
  // The oldest entry without removing it; the queue must not be empty.
  const Entry& peek() const;

  bool is_full() const { return full_ != 0; }
  bool is_empty() const { return empty_ != 0; }
  int32_t count() const { return count_; }
  int32_t size() const { return queue_size_; }

 private:
  std::string name_;
  uint32_t head_ = 0;  // next entry to take
  uint32_t tail_ = 0;  // next free entry
  uint8_t full_ = 0;
  uint8_t empty_ = 1;
  int32_t queue_size_;
  int32_t count_ = 0;
  std::vector<Entry> entries_;
  bool checks_;
};

// Statistics of one queue of a pool; times in nanoseconds.
struct JobQueueStats {
  uint64_t wait_ns = 0;     // between enqueue and the moment a worker took the job
  uint64_t process_ns = 0;  // in the job function, processed jobs
  uint64_t drop_ns = 0;     // in the job function, discarded jobs
  uint64_t added = 0;
  uint64_t finished = 0;
  uint64_t blocked = 0;  // adds that had to wait
  uint64_t dropped = 0;
  uint64_t seq = 0;       // last sequence number given out
  uint64_t done_seq = 0;  // sequence number of the last job taken to its end
};

// The worker pool.
//  - threshold < 1 selects never-drop mode: a full normal queue makes every add wait.
//  - Otherwise a non-blocking add into a full normal queue discards the oldest queued job (or the new one when
//    the oldest was added blocking); a worker that takes a normal job while more than `threshold` are queued
//    hands it to the job function with process = false.
//  - High-priority jobs are always taken first, always processed, and their adds wait for space.
// Discarded jobs are handed to the job function on the thread that discards them.
// Life cycle: construct -> start -> (pause/resume)* -> shutdown -> destroy. With checks on, misuse (adding
// after shutdown, pausing twice, resuming unpaused, destroying a running pool) is a condition check.
// Thread contract: add_job, add_job_until_done, pause, resume and the statistics from any thread;
// start and shutdown from the owner.
class ConsumerProducer {
 public:
  // cpuset/cpuset_size: affinity of the workers (bytes, as for pthread_setaffinity_np); none when null or 0.
  ConsumerProducer(const char* name, int32_t priority, int32_t worker_num, ConsumerProducerJobFunc job_func,
                   void* context, int32_t queue_size, int32_t threshold, int32_t high_queue_size, size_t cpuset_size,
                   const cpu_set_t* cpuset, bool checks);
  ConsumerProducer(const ConsumerProducer&) = delete;
  ConsumerProducer& operator=(const ConsumerProducer&) = delete;
  ~ConsumerProducer();

  // Starts worker_num workers; returns 10 ms after starting them.
  void start();
  // Logs the statistics line, lets the workers empty both queues, joins them.
  void shutdown();

  // Results of add_job.
  static constexpr int32_t kQueued = 0;                    // queued at once
  static constexpr int32_t kQueuedAfterWait = 1;           // queued after waiting for space
  static constexpr int32_t kDiscardedNew = 2;              // the new job was discarded
  static constexpr int32_t kQueuedAfterDiscardOldest = 3;  // queued after discarding the oldest job

  // Queues one job; *seq (when given) receives its sequence number, 0 when the new job was discarded.
  int32_t add_job(void* job, bool high_priority, uint64_t* seq, bool blocking);
  // Blocking add, then waits until this very job has been finished or discarded by a worker.
  // Meant for pools with one worker (a condition check when checks are on).
  int32_t add_job_until_done(void* job, bool high_priority);

  // Stops accepting jobs (adds wait) and returns once every added job has been finished or discarded.
  void pause();
  void resume();

  // Logs the statistics line at level 6 (nothing when no job was added).
  void print_stats();
  // Writes the statistics line into buf (cut at its end; empty when no job was added).
  void get_stats_string(char* buf, size_t size);

  // Sums over both queues.
  uint64_t added_job_total_();
  uint64_t finished_job_total_();
  uint64_t dropped_job_total_();
  // Statistics of queue 0 (normal) or 1 (high priority).
  JobQueueStats get_queue_stats(int queue);

  const std::string& get_name() const { return name_; }
  int32_t get_worker_num() const { return worker_num_; }
  bool is_paused() const { return paused_.load(); }
  bool is_shutdown() const { return shutdown_.load(); }
  // Whether the calling thread is one of the workers started by the last start.
  bool is_worker_thread() const;
  // Ids of the workers started by the last start.
  std::vector<std::thread::id> get_worker_ids() const;
  // Kernel thread id of the worker that started last (0 before any start).
  int32_t get_worker_tid() const { return worker_tid_.load(); }

 private:
  static constexpr int kNormal = 0;
  static constexpr int kHigh = 1;

  void worker_thread();
  int32_t add_job_impl(void* job, bool high_priority, uint64_t* seq, bool blocking, bool* done);
  // Counts the new job added and dropped, releases it with `lock` given up and sets *seq (may be null) to 0.
  int32_t discard_new_job(std::unique_lock<std::mutex>& lock, int qi, void* job, uint64_t* seq);
  // Waits for and takes the next entry; false once shut down and both queues are empty.
  bool get_job(JobQueue::Entry* entry, int* queue, int32_t* count_before);
  uint64_t added_total_locked() const;
  uint64_t finished_total_locked() const;
  uint64_t dropped_total_locked() const;
  void get_stats_string_locked(char* buf, size_t size);

  const std::string name_;
  const int32_t priority_;
  JobQueue normal_queue_;  // guarded by mutex_
  std::atomic<bool> never_drop_;
  std::atomic<bool> paused_{false};
  const int32_t threshold_;
  JobQueue high_queue_;  // guarded by mutex_
  const int32_t worker_num_;
  std::vector<std::thread> workers_;         // owner thread only
  std::vector<std::thread::id> worker_ids_;  // guarded by mutex_
  const ConsumerProducerJobFunc job_func_;
  void* const context_;

  mutable std::mutex mutex_;  // guards both queues, stats_, the snapshots, worker_ids_, the waiter counts
  // Producers of each queue: queue full or paused. A freed slot wakes one producer of its queue; resume and
  // shutdown wake all.
  std::condition_variable space_cv_[2];
  std::condition_variable job_cv_;   // workers: job available
  std::condition_variable done_cv_;  // add_job_until_done and pause: a job was finished or discarded
  // Threads waiting on each condition variable; signals are sent only when one waits.
  int32_t space_waiters_[2] = {0, 0};  // guarded by mutex_
  int32_t job_waiters_ = 0;            // guarded by mutex_
  int32_t done_waiters_ = 0;           // guarded by mutex_

  std::atomic<int32_t> started_{0};
  std::atomic<bool> shutdown_{true};
  const bool checks_;
  CpuAffinity cpu_affinity_;  // of every worker
  const uint64_t created_ns_;
  JobQueueStats stats_[2];
  uint64_t last_active_ns_ = 0;   // active time at the last statistics line
  uint64_t last_elapsed_ns_ = 0;  // elapsed time at the last statistics line
  std::atomic<int32_t> worker_tid_{0};
};

}  // namespace zelvar
