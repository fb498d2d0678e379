/*
 * Runs jobs on a fixed set of worker threads fed by two bounded rings, high priority first.
 * Producers go through add_job_impl, which queues a job, waits for space or discards one; workers
 * take jobs with get_job and hand them to job_func_, whose last argument says whether to process
 * the job or just release it. mutex_ guards the rings, counters and waiter counts but is not held
 * while job_func_ runs. Separate condition variables signal new jobs, free space per queue and
 * ended jobs. pause relies on added jobs ending up counted as finished or dropped.
 */
#include "zelvar/consumer_producer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"

ZELV_LOG_FILE_NAME("consumer_producer")

namespace zelvar {

namespace {

// Appends to buf at *len; false when the text did not fit (it is then cut at the buffer's end).
__attribute__((format(printf, 4, 5))) bool append_format(char* buf, size_t size, size_t* len, const char* format, ...) {
  // At least one character and the terminating zero must fit.
  if (*len + 1 >= size) {
    return false;
  }
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf + *len, size - *len, format, args);
  va_end(args);
  if (n < 0) {
    buf[*len] = '\0';
    return false;
  }
  // vsnprintf returns the length it wanted, without the zero. With size 10 and *len 4 there are 6
  // bytes left, so n = 6 is already cut and *len becomes 9.
  if (static_cast<size_t>(n) >= size - *len) {
    *len = size - 1;
    return false;
  }
  *len += static_cast<size_t>(n);
  return true;
}

// The kernel thread name holds at most 15 characters.
void set_kernel_thread_name(const std::string& name) {
  // pthread_setname_np refuses a longer name outright, so it is cut first.
  const std::string short_name = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), short_name.c_str());  // cosmetic: tools show the name
}

// Waits once on cv with mutex_ held through lock, counted in *waiters so that signals are sent only when
// someone waits.
void wait_counted(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int32_t* waiters) {
  // A single wait that may also end spuriously, so callers test their condition again in a loop.
  // Both updates of the count happen with the mutex held, because wait takes it again before
  // returning.
  ++*waiters;
  cv.wait(lock);
  --*waiters;
}

}  // namespace

// Clamping the capacity in the initializer keeps a negative value from turning into a huge size
// before the check in the body reports it. A queue of capacity 0 is full from the start.
JobQueue::JobQueue(const char* name, int32_t capacity, bool checks)
    : name_(name != nullptr ? name : ""),
      queue_size_(capacity),
      entries_(static_cast<size_t>(std::max(capacity, 0))),
      checks_(checks) {
  ZELV_CHECK(capacity >= 0, "%s queue_size = %d", name_.c_str(), capacity);
  full_ = (capacity == 0) ? 1 : 0;
}

JobQueue::~JobQueue() {
  if (checks_) {
    ZELV_CHECK(count_ == 0, "%s count = %d", name_.c_str(), count_);
  }
}

void JobQueue::push(const Entry& entry) {
  // Always checked: a push into a full ring would overwrite a queued job.
  ZELV_CHECK(count_ < queue_size_, "%s count = %d queue_size_ = %d", name_.c_str(), count_, queue_size_);
  entries_[tail_] = entry;
  // The index wraps: with a capacity of 3, a push into slot 2 moves tail_ to 0.
  tail_ = (tail_ + 1) % static_cast<uint32_t>(queue_size_);
  ++count_;
  empty_ = 0;
  full_ = (count_ == queue_size_) ? 1 : 0;
}

JobQueue::Entry JobQueue::pop() {
  ZELV_CHECK(count_ > 0, "%s count = %d", name_.c_str(), count_);
  if (checks_ && empty_) {
    ZELV_CHECK(count_ == 0, "%s count = %d", name_.c_str(), count_);
  }
  const Entry entry = entries_[head_];
  // The slot is cleared so that it keeps no stale job or done pointer.
  entries_[head_] = Entry();
  head_ = (head_ + 1) % static_cast<uint32_t>(queue_size_);
  --count_;
  full_ = 0;
  // Equal indexes could mean full or empty; right after a removal they can only mean empty.
  if (head_ == tail_) {
    if (checks_) {
      ZELV_CHECK(count_ == 0, "%s count = %d", name_.c_str(), count_);
    }
    empty_ = 1;
  }
  return entry;
}

const JobQueue::Entry& JobQueue::peek() const {
  ZELV_CHECK(count_ > 0, "%s count = %d", name_.c_str(), count_);
  return entries_[head_];
}

// A threshold below 1 means never drop: threshold_ becomes the queue size, which the count cannot
// exceed, so the worker's test always chooses processing. No thread is created until start, but
// jobs may be queued before it.
ConsumerProducer::ConsumerProducer(const char* name, int32_t priority, int32_t worker_num,
                                   ConsumerProducerJobFunc job_func, void* context, int32_t queue_size,
                                   int32_t threshold, int32_t high_queue_size, size_t cpuset_size,
                                   const cpu_set_t* cpuset, bool checks)
    : name_(name != nullptr ? name : ""),
      priority_(priority),
      normal_queue_(name, queue_size, checks),
      never_drop_(threshold < 1),
      threshold_(threshold < 1 ? queue_size : threshold),
      high_queue_(name, high_queue_size, checks),
      worker_num_(worker_num),
      job_func_(job_func),
      context_(context),
      checks_(checks),
      cpu_affinity_(cpuset, cpuset_size),
      created_ns_(monotonic_raw_ns()) {
  if (checks_) {
    ZELV_CHECK(name, "%s name", name_.c_str());
  }
  // The normal queue needs at least one slot, whereas the high-priority queue may have none, which
  // add_job_impl checks on use.
  ZELV_CHECK(queue_size > 0, "%s queue_size = %d", name_.c_str(), queue_size);
  ZELV_CHECK(worker_num > 0, "%s worker_num = %d", name_.c_str(), worker_num);
  ZELV_CHECK(job_func, "%s null job function", name_.c_str());
}

ConsumerProducer::~ConsumerProducer() {
  if (checks_) {
    ZELV_CHECK(shutdown_.load() && !paused_.load(), "%s shutdown=%d paused=%d started=%d", name_.c_str(),
               shutdown_.load(), paused_.load(), started_.load());
  }
  if (!workers_.empty()) {
    shutdown();  // a running pool without checks: end its workers rather than leave them running
  }
  // Jobs queued before a start that never came are released like discarded jobs.
  for (JobQueue* q : {&high_queue_, &normal_queue_}) {
    // The workers have ended or never existed, so the rings are emptied without mutex_.
    while (q->count() > 0) {
      const JobQueue::Entry entry = q->pop();
      job_func_(entry.job, context_, false);
    }
  }
}

// Can follow a shutdown, since the flag is cleared again, but not a start whose workers are still
// held in workers_.
void ConsumerProducer::start() {
  ZELV_CHECK(workers_.empty(), "%s started twice, started=%d", name_.c_str(), started_.load());
  ++started_;
  {
    // Held while the workers are created, so a worker asking is_worker_thread already gets the true answer.
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared here and not in shutdown, so get_worker_ids still reports the old threads after a
    // shutdown.
    worker_ids_.clear();
    shutdown_ = false;
    for (int32_t i = 0; i < worker_num_; ++i) {
      workers_.emplace_back(&ConsumerProducer::worker_thread, this);
      worker_ids_.push_back(workers_.back().get_id());
    }
  }
  // Gives the new threads a moment to get going. Correctness does not depend on it: a job added
  // earlier stays queued until a worker looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Workers finish what is queued before they end, because get_job looks at the rings before the
// flag. Must not be called from a worker, which would then join itself.
void ConsumerProducer::shutdown() {
  print_stats();
  if (checks_) {
    ZELV_CHECK(!shutdown_.load(), "%s shutdown=%d started=%d", name_.c_str(), shutdown_.load(), started_.load());
  }
  {
    // Setting the flag under the mutex keeps a worker from testing it, missing the notification
    // and then sleeping for good.
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  job_cv_.notify_all();
  space_cv_[kNormal].notify_all();
  space_cv_[kHigh].notify_all();
  // Joined without mutex_, which the workers need to finish their last jobs.
  for (std::thread& t : workers_) {
    t.join();
  }
  workers_.clear();
}

void ConsumerProducer::worker_thread() {
  set_kernel_thread_name(name_);
  // A failure is logged and the worker carries on with the processors it has.
  const int rc = cpu_affinity_.apply_to_this_thread();
  if (rc != 0) {
    ZLOG(2, "strerror: '%s' %s setaffinity failed", strerror(rc), name_.c_str());
  }
  const int32_t tid = static_cast<int32_t>(gettid());
  ZLOG(6, "thread %s starts. pid=%d target_priority=%d", name_.c_str(), tid, priority_);
  // With several workers the last one to store its id wins, and that is the id the statistics line
  // shows.
  worker_tid_ = tid;
  set_thread_priority(priority_);

  JobQueue::Entry entry;
  int queue = kNormal;
  int32_t count_before = 0;
  while (get_job(&entry, &queue, &count_before)) {
    const uint64_t taken = monotonic_raw_ns();
    // High-priority jobs are always processed. A normal job is only released when too many were
    // queued, itself included: with threshold_ 3 and five jobs waiting, the takes see 5, 4 and 3,
    // so two are released and the third is processed.
    const bool process = (queue == kHigh) || count_before <= threshold_;
    job_func_(entry.job, context_, process);
    const uint64_t ended = monotonic_raw_ns();
    bool wake_done = false;
    {
      // Counters and the done flag change together, after job_func_ has returned, so a waiter that
      // sees done knows the job is over. The flag must not be touched after this block: its owner
      // may have returned by then.
      std::lock_guard<std::mutex> lock(mutex_);
      JobQueueStats& s = stats_[queue];
      // The min keeps the unsigned difference from wrapping: taken at 100 and queued at 70 adds
      // 30, queued at 120 adds 0.
      s.wait_ns += taken - std::min(taken, entry.enqueue_ns);
      if (process) {
        ++s.finished;
        s.process_ns += ended - taken;
      } else {
        ++s.dropped;
        s.drop_ns += ended - taken;
      }
      // Several workers may finish out of order, so the highest number is kept: 7 stays when 6
      // ends after it.
      s.done_seq = std::max(s.done_seq, entry.seq);
      if (entry.done != nullptr) {
        *entry.done = true;
      }
      wake_done = done_waiters_ > 0;
    }
    if (wake_done) {
      done_cv_.notify_all();
    }
    // Lets other threads of the same priority run between two jobs.
    if (priority_ >= 1) {
      sched_yield();
    }
  }
}

// Returns true with a job taken, or false when the worker should end. count_before is the queue's
// length including the job taken, which the worker compares with threshold_.
bool ConsumerProducer::get_job(JobQueue::Entry* entry, int* queue, int32_t* count_before) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    JobQueue* q = (high_queue_.count() > 0) ? &high_queue_ : (normal_queue_.count() > 0 ? &normal_queue_ : nullptr);
    if (q != nullptr) {
      *queue = (q == &high_queue_) ? kHigh : kNormal;
      *count_before = q->count();
      *entry = q->pop();
      const int qi = *queue;
      // Read while the lock is held, so that the notification after unlocking matches the state
      // the job was taken in.
      const bool wake_producer = space_waiters_[qi] > 0;
      lock.unlock();
      if (wake_producer) {
        space_cv_[qi].notify_one();  // one slot for one waiting producer of this queue
      }
      return true;
    }
    // Reached only with both rings empty, so a shutdown does not lose queued jobs.
    if (shutdown_) {
      lock.unlock();
      job_cv_.notify_all();  // so the other workers end too
      return false;
    }
    wait_counted(job_cv_, lock, &job_waiters_);
  }
}

// With blocking set, the call waits for space and the queued job cannot be discarded as the oldest
// by a later add. The worker may still release it unprocessed when the queue is above threshold_.
int32_t ConsumerProducer::add_job(void* job, bool high_priority, uint64_t* seq, bool blocking) {
  return add_job_impl(job, high_priority, seq, blocking, nullptr);
}

// Expects the lock held and returns with it released. The job counts as both added and dropped,
// which keeps the balance pause waits for, and *seq is set to 0 because the job gets no queue
// number.
int32_t ConsumerProducer::discard_new_job(std::unique_lock<std::mutex>& lock, int qi, void* job, uint64_t* seq) {
  ++stats_[qi].added;
  ++stats_[qi].dropped;
  const bool wake_done = done_waiters_ > 0;
  lock.unlock();
  job_func_(job, context_, false);
  if (wake_done) {
    done_cv_.notify_all();
  }
  if (seq != nullptr) {
    *seq = 0;
  }
  return kDiscardedNew;
}

int32_t ConsumerProducer::add_job_impl(void* job, bool high_priority, uint64_t* seq, bool blocking, bool* done) {
  const int qi = high_priority ? kHigh : kNormal;
  JobQueue& queue = high_priority ? high_queue_ : normal_queue_;
  // A high-priority add always waits for space: without a high-priority queue it would wait forever.
  ZELV_CHECK(!high_priority || high_queue_.size() > 0, "%s has no high-priority queue", name_.c_str());
  // Taken before any waiting, so the reported wait time includes the time blocked on a full queue.
  const uint64_t enqueue_ns = monotonic_raw_ns();
  // Decided once per call: a call either waits for space or discards, never both, so the two
  // results cannot compete.
  const bool may_wait = high_priority || blocking || never_drop_.load();
  bool blocked = false;
  int32_t result = kQueued;

  std::unique_lock<std::mutex> lock(mutex_);
  // Each wait or unlock lets others change the state, so pause, shutdown and space are all tested
  // again from the top.
  for (;;) {
    // A paused pool holds back non-blocking adds too; resume wakes them through the same condition
    // variable that signals space.
    while (paused_.load()) {
      wait_counted(space_cv_[qi], lock, &space_waiters_[qi]);
    }
    if (checks_) {
      ZELV_CHECK(!shutdown_.load(), "%s shutdown=%d started=%d", name_.c_str(), shutdown_.load(), started_.load());
    } else if (shutdown_.load() && started_.load() > 0) {
      // Shut down without checks: the workers may be gone, so the job is released instead of left queued.
      if (done != nullptr) {
        *done = true;
      }
      return discard_new_job(lock, qi, job, seq);
    }

    if (queue.is_full()) {
      if (may_wait) {
        blocked = true;
        wait_counted(space_cv_[qi], lock, &space_waiters_[qi]);
        continue;
      }
      if (queue.peek().blocking) {
        // The oldest job must not be discarded: the new one is.
        return discard_new_job(lock, qi, job, seq);
      }
      // Room is made by dropping the oldest job. job_func_ runs unlocked, so another producer may
      // take the freed slot meanwhile; the loop then tests again and may drop a second job for the
      // same add.
      const JobQueue::Entry oldest = queue.pop();
      ++stats_[qi].dropped;
      stats_[qi].done_seq = std::max(stats_[qi].done_seq, oldest.seq);
      if (oldest.done != nullptr) {
        *oldest.done = true;
      }
      const bool wake_done = done_waiters_ > 0;
      lock.unlock();
      job_func_(oldest.job, context_, false);
      if (wake_done) {
        done_cv_.notify_all();
      }
      result = kQueuedAfterDiscardOldest;
      lock.lock();
      continue;
    }

    JobQueue::Entry entry;
    entry.job = job;
    entry.enqueue_ns = enqueue_ns;
    // Numbered per queue under the same lock as the push, so numbers follow queue order.
    entry.seq = ++stats_[qi].seq;
    entry.blocking = blocking;
    entry.done = done;
    queue.push(entry);
    ++stats_[qi].added;
    if (blocked) {
      ++stats_[qi].blocked;
      result = kQueuedAfterWait;
    }
    // Waking every idle worker for one job is harmless: those that find nothing go back to
    // waiting.
    const bool wake_workers = job_waiters_ > 0;
    lock.unlock();
    if (wake_workers) {
      job_cv_.notify_all();
    }
    if (seq != nullptr) {
      *seq = entry.seq;
    }
    return result;
  }
}

// Returns once the job has ended, whether processed or released; the result tells only how it was
// queued. The worker writes to the local flag, so this function must not return before it is set.
int32_t ConsumerProducer::add_job_until_done(void* job, bool high_priority) {
  if (checks_) {
    ZELV_CHECK(worker_num_ == 1, "add_job_until_done only support 1 worker");
  }
  // A worker waiting for its own pool would wait forever.
  ZELV_CHECK(!is_worker_thread(), "%s add_job_until_done from its own worker", name_.c_str());
  // Set under mutex_ by whoever ends this very job, so no other job's end can release the wait.
  bool done = false;
  const int32_t result = add_job_impl(job, high_priority, nullptr, true, &done);
  std::unique_lock<std::mutex> lock(mutex_);
  // The job may be over before the lock is taken; the flag is then true and no wait happens.
  while (!done) {
    wait_counted(done_cv_, lock, &done_waiters_);
  }
  return result;
}

// Holds back new jobs, then waits until those already added have ended. It needs running workers
// if jobs are queued, and must not be called from a job, which would wait for itself.
void ConsumerProducer::pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (checks_) {
    ZELV_CHECK(!paused_, "paused_");
  }
  paused_ = true;
  // Unlocked sums under the names the check reports (mutex_ is held here).
  auto added_job_total_ = [this] { return added_total_locked(); };
  auto finished_job_total_ = [this] { return finished_total_locked(); };
  auto dropped_job_total_ = [this] { return dropped_total_locked(); };
  // With 10 added, 7 finished and 2 dropped, one job is still outstanding and the wait goes on.
  while (added_job_total_() != finished_job_total_() + dropped_job_total_()) {
    if (checks_) {
      ZELV_CHECK(added_job_total_() > finished_job_total_() + dropped_job_total_(), "%zu should be bigger %zu + %zu",
                 static_cast<size_t>(added_job_total_()), static_cast<size_t>(finished_job_total_()),
                 static_cast<size_t>(dropped_job_total_()));
    }
    wait_counted(done_cv_, lock, &done_waiters_);
  }
}

void ConsumerProducer::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (checks_) {
      ZELV_CHECK(paused_, "paused_");
    }
    paused_ = false;
  }
  // Everyone is woken, since producers held by the pause and producers waiting for space share
  // these variables; each tests its own condition again.
  space_cv_[kNormal].notify_all();
  space_cv_[kHigh].notify_all();
}

// This sum and the next two need mutex_ held; the public versions below take it, so calling those
// under the lock would deadlock.
uint64_t ConsumerProducer::added_total_locked() const { return stats_[kNormal].added + stats_[kHigh].added; }

uint64_t ConsumerProducer::finished_total_locked() const { return stats_[kNormal].finished + stats_[kHigh].finished; }

uint64_t ConsumerProducer::dropped_total_locked() const { return stats_[kNormal].dropped + stats_[kHigh].dropped; }

uint64_t ConsumerProducer::added_job_total_() {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_total_locked();
}

uint64_t ConsumerProducer::finished_job_total_() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_total_locked();
}

uint64_t ConsumerProducer::dropped_job_total_() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_total_locked();
}

JobQueueStats ConsumerProducer::get_queue_stats(int queue) {
  ZELV_CHECK(queue == kNormal || queue == kHigh, "%s queue = %d", name_.c_str(), queue);
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_[queue];
}

std::vector<std::thread::id> ConsumerProducer::get_worker_ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_ids_;
}

bool ConsumerProducer::is_worker_thread() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(worker_ids_.begin(), worker_ids_.end(), self) != worker_ids_.end();
}

void ConsumerProducer::print_stats() {
  char line[1024];
  get_stats_string(line, sizeof(line));
  // Logged outside mutex_: the logger's own writer may queue this line on this very pool.
  if (line[0] != '\0') {
    ZLOG(6, "%s", line);
  }
}

// Not a pure read: each call that reports a ratio also starts a new "recent" interval, so two
// regular callers shorten each other's.
void ConsumerProducer::get_stats_string(char* buf, size_t size) {
  if (buf == nullptr || size == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  get_stats_string_locked(buf, size);
}

void ConsumerProducer::get_stats_string_locked(char* buf, size_t size) {
  buf[0] = '\0';
  size_t len = 0;
  uint64_t active_ns = 0;
  bool any = false;
  const int32_t tid = worker_tid_.load();
  for (int q = kNormal; q <= kHigh; ++q) {
    const JobQueueStats& s = stats_[q];
    if (s.added == 0) {
      continue;
    }
    any = true;
    // Averages are in microseconds, with zero for an empty divisor: 6,000,000 ns of waiting over 3
    // ended jobs gives 2000.
    const uint64_t ended = s.finished + s.dropped;
    const uint64_t wait_us = ended != 0 ? s.wait_ns / ended / 1000 : 0;
    const uint64_t process_us = s.finished != 0 ? s.process_ns / s.finished / 1000 : 0;
    const uint64_t drop_us = s.dropped != 0 ? s.drop_ns / s.dropped / 1000 : 0;
    if (!append_format(buf, size, &len,
                       "%s queue#%d added=%zu finished=%zu dropped=%zu blocked=%zu wait=%zuus process=%zuus "
                       "drop=%zuus pid=%d ",
                       name_.c_str(), q, static_cast<size_t>(s.added), static_cast<size_t>(s.finished),
                       static_cast<size_t>(s.dropped), static_cast<size_t>(s.blocked), static_cast<size_t>(wait_us),
                       static_cast<size_t>(process_us), static_cast<size_t>(drop_us), tid)) {
      return;
    }
    active_ns += s.process_ns + s.drop_ns;
  }
  if (!any) {
    return;
  }
  const uint64_t elapsed_ns = monotonic_raw_ns() - created_ns_;
  if (active_ns == 0 || elapsed_ns == 0) {
    return;
  }
  // Recent values cover the time since the previous report. With 10 s elapsed (8 s last time) and
  // 3 s active (2 s last time), the ratios are 50% and 30%. Active time is summed over the
  // workers, so several of them can exceed 100%.
  const uint64_t recent_elapsed_ns = elapsed_ns - std::min(elapsed_ns, last_elapsed_ns_);
  const uint64_t recent_active_ns = active_ns - std::min(active_ns, last_active_ns_);
  double recent_ratio = 0.0;
  if (recent_elapsed_ns != 0) {
    recent_ratio = 100.0 * static_cast<double>(recent_active_ns) / static_cast<double>(recent_elapsed_ns);
    last_elapsed_ns_ = elapsed_ns;
    last_active_ns_ = active_ns;
  }
  const double total_ratio = 100.0 * static_cast<double>(active_ns) / static_cast<double>(elapsed_ns);
  (void)append_format(buf, size, &len, "elapsed_time=%zu/%zums active_time=%zu/%zums ratio=%.2f%%/%.2f%%",
                      static_cast<size_t>(recent_elapsed_ns / 1000000), static_cast<size_t>(elapsed_ns / 1000000),
                      static_cast<size_t>(recent_active_ns / 1000000), static_cast<size_t>(active_ns / 1000000),
                      recent_ratio, total_ratio);
}

}  // namespace zelvar
