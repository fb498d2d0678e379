// The logger's asynchronous writer: one worker thread writes the queued lines to the logger's sinks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "zelv_utils/log.h"

namespace zelvar {

class ConsumerProducer;
class MemPool;

// Each queued line is copied, head first and then its three texts, into one buffer of a MemPool (or of the heap
// when the pool is empty or the line larger than a buffer). Lines are written in queue order.
//  - levels 0 and 1: add_record returns after the line has been written;
//  - level 2, and levels 3 to 9 that are not droppable: the add waits for space;
//  - droppable levels 3 to 9: a full queue discards the oldest queued droppable line (or the new line when the
//    oldest was queued waiting).
// Lines logged by the writer's own thread, and by the logging thread while it is handing a line over, are
// written synchronously (is_worker_thread), so the writer never queues to itself.
class AsyncLogManager : public AsyncLogWriter {
 public:
  static constexpr int32_t kMaxCurrentThreads = 20;  // threads assumed to format a line at the same time
  static constexpr const char* kName = "AsyncLogThread_Manager";
  static constexpr const char* kBufferPoolName = "AsyncJob_memory_pool";
  static constexpr int32_t kQueueSize = 60;
  static constexpr uint32_t kBufferCount = 90;
  static constexpr uint32_t kBufferSize = 4096;

  // Builds the buffer pool and the started one-worker pool. buf_num below queue_size + 1 + kMaxCurrentThreads
  // is a condition check.
  AsyncLogManager(ZelvLog& log, const char* name, int32_t priority, int32_t queue_size, uint32_t buf_num,
                  uint32_t buf_size);
  AsyncLogManager(const AsyncLogManager&) = delete;
  AsyncLogManager& operator=(const AsyncLogManager&) = delete;
  // The worker pool must have been shut down.
  ~AsyncLogManager() override;

  // 0 queued (or discarded by the queue's overflow rule), -1 no buffer: the line is lost.
  int add_record(const LogRecord& record, bool droppable) override;
  bool is_worker_thread() const override;
  void pause() override;
  void resume() override;
  void print_stats() override;
  void shutdown() override;

  // Lines lost for want of a buffer.
  uint64_t get_lost_count() const { return lost_.load(); }
  ConsumerProducer* get_pool() { return pool_; }

 private:
  static int32_t write_job(void* job, void* context, bool process);
  void release_buffer(void* buffer);

  ZelvLog& log_;
  const int32_t worker_num_ = 1;
  const int32_t high_queue_size_ = 0;
  const size_t cpuset_size_ = 0;
  ConsumerProducer* pool_ = nullptr;
  const uint32_t buf_num_;
  const uint32_t buffer_size_;
  MemPool* buffer_pool_ = nullptr;
  std::vector<std::thread::id> worker_ids_;  // written before ready_, read-only afterwards
  std::atomic<bool> ready_{false};
  std::atomic<uint64_t> lost_{0};
};

}  // namespace zelvar
