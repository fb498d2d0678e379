/*
 * Moves log writing off the calling thread. Each record is copied with its texts into one buffer,
 * queued to a worker pool, and written there through the log object, after which the buffer is
 * released. Callers ask is_worker_thread first, because a thread that is itself writing or queuing
 * a line must not queue another.
 */
#include "zelv_utils/async_log.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zelvar/consumer_producer.h"
#include "zelv_utils/mem_pool_manager.h"

ZELV_LOG_FILE_NAME("async_log")

namespace zelvar {

namespace {
// Set while this thread hands a line over: a line logged on the way (pool exhausted, a failed check) is
// written synchronously instead of re-entering the hand-over.
thread_local bool t_in_add_record = false;

// Scoped, so the flag is cleared on every return path of add_record.
struct InAddRecord {
  InAddRecord() { t_in_add_record = true; }
  ~InAddRecord() { t_in_add_record = false; }
};
}  // namespace

AsyncLogManager::AsyncLogManager(ZelvLog& log, const char* name, int32_t priority, int32_t queue_size, uint32_t buf_num,
                                 uint32_t buf_size)
    : log_(log), buf_num_(buf_num), buffer_size_(buf_size) {
  buffer_pool_ = new MemPool(kBufferPoolName, buffer_size_, buf_num_, 32, true);
  // Buffers can be held by queued jobs, by the workers and by threads inside add_record, so the
  // pool must cover all three together.
  ZELV_CHECK((ssize_t)buf_num >= queue_size + worker_num_ + kMaxCurrentThreads, "buf_number too small");
  pool_ = new ConsumerProducer(name, priority, worker_num_, &AsyncLogManager::write_job, this, queue_size, queue_size,
                               high_queue_size_, cpuset_size_, nullptr, false);
  pool_->start();
  worker_ids_ = pool_->get_worker_ids();
  ZLOG_ALWAYS(6, "LIDAR Log Async Thread work : %s", "True");
  // Set last: is_worker_thread reads worker_ids_ without a lock, and only after it has seen ready_
  // true.
  ready_ = true;
}

// The job pool must go first, since its remaining jobs still return their buffers to buffer_pool_.
AsyncLogManager::~AsyncLogManager() {
  ready_ = false;
  delete pool_;         // shut down before; a pool still running is shut down by its destructor
  delete buffer_pool_;  // checks that every buffer came back
}

int AsyncLogManager::add_record(const LogRecord& record, bool droppable) {
  InAddRecord guard;
  const size_t time_len = static_cast<size_t>(std::max(record.time_len, 0));
  const size_t header_len = static_cast<size_t>(std::max(record.header_len, 0));
  const size_t message_len = static_cast<size_t>(std::max(record.message_len, 0));
  // One NUL per text: lengths 10, 20 and 30 need sizeof(LogRecord) + 63 bytes. Negative lengths
  // count as 0.
  const size_t need = sizeof(LogRecord) + time_len + 1 + header_len + 1 + message_len + 1;

  char* buffer = nullptr;
  if (need <= buffer_size_) {
    buffer = static_cast<char*>(buffer_pool_->alloc());
  }
  if (buffer == nullptr) {
    // Taken for a line too long for a pool unit as well as for an exhausted pool.
    buffer = static_cast<char*>(std::malloc(need));
  }
  if (buffer == nullptr) {
    ++lost_;
    return -1;
  }

  auto* copy = new (buffer) LogRecord(record);
  char* text = buffer + sizeof(LogRecord);
  // Appends one text and returns its start; with length 0 the source is not read, so it may be
  // null.
  auto put = [&text](const char* source, size_t len) {
    char* start = text;
    if (len > 0) {
      std::memcpy(text, source, len);
    }
    text[len] = '\0';
    text += len + 1;
    return start;
  };
  // Repoints the copy at its own texts, as the caller's may be gone when a worker writes the line.
  copy->time_text = put(record.time_text, time_len);
  copy->header_text = put(record.header_text, header_len);
  copy->message = put(record.message, message_len);

  // From here the job owns the buffer. Errors ignore droppable.
  if (record.level <= kLogCriti) {
    (void)pool_->add_job_until_done(copy, false);
  } else if (record.level == kLogError) {
    (void)pool_->add_job(copy, false, nullptr, true);
  } else {
    (void)pool_->add_job(copy, false, nullptr, !droppable);
  }
  return 0;
}

// Also true before start-up ends and during a hand-over, which makes the caller write
// synchronously.
bool AsyncLogManager::is_worker_thread() const {
  if (!ready_.load() || t_in_add_record) {
    return true;
  }
  const std::thread::id self = std::this_thread::get_id();
  return std::find(worker_ids_.begin(), worker_ids_.end(), self) != worker_ids_.end();
}

void AsyncLogManager::pause() { pool_->pause(); }

void AsyncLogManager::resume() { pool_->resume(); }

void AsyncLogManager::print_stats() { pool_->print_stats(); }

void AsyncLogManager::shutdown() { pool_->shutdown(); }

// The buffer is released whatever process says, so a job that is not processed does not leak it.
int32_t AsyncLogManager::write_job(void* job, void* context, bool process) {
  auto* self = static_cast<AsyncLogManager*>(context);
  auto* record = static_cast<LogRecord*>(job);
  self->log_.write_async_record(record, process);  // aborts on a null record
  self->release_buffer(record);
  return 0;
}

// The address alone tells pool units from malloc blocks, so no origin mark is stored.
void AsyncLogManager::release_buffer(void* buffer) {
  if (buffer_pool_->contains(buffer)) {
    buffer_pool_->free(buffer);
  } else {
    std::free(buffer);
  }
}

AsyncLogWriter* create_async_log_writer(ZelvLog& log) {
  return new (std::nothrow) AsyncLogManager(log, AsyncLogManager::kName, 0, AsyncLogManager::kQueueSize,
                                            AsyncLogManager::kBufferCount, AsyncLogManager::kBufferSize);
}

}  // namespace zelvar
