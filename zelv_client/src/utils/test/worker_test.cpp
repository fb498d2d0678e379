// Worker pools and named threads: queue order, priorities, dropping and never-drop modes, pause and resume,
// add_job_until_done, statistics, scheduling and CPU sets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "test_support/wait_until.h"
#include "zelvar/consumer_producer.h"
#include "zelv_utils/utils.h"
#include "zelv_utils/zelv_thread.h"

namespace zelvar {
namespace {

using testing::LogCaptureTest;

// Drives ConsumerProducer pools and ZelvThread with jobs that are plain numbers cast to pointers
// and never dereferenced. Most queue tests share one path: hold the single worker on a gate job,
// fill the queues while nothing is taken out, open the gate, shut down, and compare the recorded
// calls in order. This makes the result independent of timing. Shutdown lets the workers finish
// what is queued, so it comes before the final comparison. The later tests cover the statistics
// line, misuse that ends the process, and the scheduling that worker threads really get.
void* job_id(uintptr_t id) { return reinterpret_cast<void*>(id); }

// A job function context that records every call and can hold the worker on a gate job.
class Recorder {
 public:
  // Well away from the ids used for ordinary jobs, which go up to 200.
  static constexpr uintptr_t kGate = 1000;

  // process is false when a job is handed over just to be released. The thread shows whether a
  // worker or the adding thread made the call.
  struct Call {
    uintptr_t job;
    bool process;
    std::thread::id thread;
  };

  // Static so that it fits the pool's plain function pointer; the Recorder arrives as the context.
  static int32_t job(void* job, void* context, bool process) {
    auto* self = static_cast<Recorder*>(context);
    const auto id = reinterpret_cast<uintptr_t>(job);
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (id == kGate) {
      // Set once and not reset, like gate_open_, so one Recorder serves one gate. A second gate
      // job would pass straight through.
      self->gate_entered_ = true;
      self->cv_.notify_all();
      // The wait gives up the mutex, so other threads can record discarded jobs while the worker
      // is held here.
      self->cv_.wait(lock, [self] { return self->gate_open_; });
    }
    // The gate job is recorded when it leaves the gate, not when it enters. Jobs discarded
    // meanwhile therefore stand before it in the expected lists.
    self->calls_.push_back(Call{id, process, std::this_thread::get_id()});
    self->cv_.notify_all();
    return 0;
  }

  // Queues the gate job and returns once a worker holds it.
  void hold_worker(ConsumerProducer& pool) {
    // On return the worker has taken the gate job out of the queue, so a test can fill the queue
    // to its full size. A failed check leaves before the wait, which would otherwise have no end.
    ASSERT_EQ(pool.add_job(job_id(kGate), false, nullptr, true), ConsumerProducer::kQueued);
    wait_gate_entered();
  }
  // Used alone where another thread adds the gate job.
  void wait_gate_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return gate_entered_; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    cv_.notify_all();
  }
  bool gate_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gate_open_;
  }
  // Has no time limit, so ask just for a number of calls that is sure to come.
  void wait_for_calls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this, n] { return calls_.size() >= n; });
  }
  // Returns a copy, so the caller can walk through it without the lock while workers go on
  // recording.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Job ids and process flags after the gate, in call order.
  std::vector<std::pair<uintptr_t, bool>> outcomes() {
    std::vector<std::pair<uintptr_t, bool>> result;
    // calls() takes the lock itself; holding mutex_ around this loop would deadlock, since the
    // mutex is not recursive.
    for (const Call& c : calls()) result.emplace_back(c.job, c.process);
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
  std::vector<Call> calls_;
};

using Outcomes = std::vector<std::pair<uintptr_t, bool>>;

struct PoolFixture : ::testing::Test {
  // One worker keeps the order of calls predictable. The threshold is the backlog above which
  // waiting jobs are released unprocessed; 0 makes a pool that does not drop. high_queue is the
  // size of the high priority queue.
  std::unique_ptr<ConsumerProducer> make_pool(int32_t queue, int32_t threshold, int32_t high_queue) {
    return std::make_unique<ConsumerProducer>("test_pool", 0, 1, &Recorder::job, &recorder, queue, threshold,
                                              high_queue, 0, nullptr, true);
  }
  // Belongs to the fixture so that it outlives the pool, a local variable of the test whose worker
  // calls into it.
  Recorder recorder;
};

using ConsumerProducerTest = PoolFixture;

TEST_F(ConsumerProducerTest, NonBlockingAddIntoFullQueueDiscardsTheOldestOnTheAddingThread) {
  auto pool = make_pool(2, 2, 0);
  pool->start();
  recorder.hold_worker(*pool);

  uint64_t seq = 0;
  EXPECT_EQ(pool->add_job(job_id(1), false, &seq, false), ConsumerProducer::kQueued);
  EXPECT_EQ(seq, 2u);  // the gate job had 1
  EXPECT_EQ(pool->add_job(job_id(2), false, nullptr, false), ConsumerProducer::kQueued);
  // Jobs 1 and 2 fill the queue of two, so job 3 pushes out job 1.
  EXPECT_EQ(pool->add_job(job_id(3), false, &seq, false), ConsumerProducer::kQueuedAfterDiscardOldest);
  // Job 2 used number 3 although its caller passed null for it.
  EXPECT_EQ(seq, 4u);

  // The gate is still closed, so whatever is recorded by now cannot come from the worker.
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);  // job 1, released on this thread without processing
  EXPECT_EQ(calls[0].job, 1u);
  EXPECT_FALSE(calls[0].process);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());

  recorder.open_gate();
  pool->shutdown();
  EXPECT_EQ(recorder.outcomes(), (Outcomes{{1, false}, {Recorder::kGate, true}, {2, true}, {3, true}}));
  // Index 0 is the normal queue. The 4 added jobs split into 3 finished, the gate included, and 1
  // dropped.
  const JobQueueStats s = pool->get_queue_stats(0);
  EXPECT_EQ(s.added, 4u);
  EXPECT_EQ(s.finished, 3u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.blocked, 0u);
  EXPECT_EQ(pool->added_job_total_(), 4u);
  EXPECT_EQ(pool->finished_job_total_(), 3u);
  EXPECT_EQ(pool->dropped_job_total_(), 1u);
}

TEST_F(ConsumerProducerTest, OldestAddedBlockingIsKeptAndTheNewJobIsDiscarded) {
  auto pool = make_pool(2, 2, 0);
  pool->start();
  recorder.hold_worker(*pool);

  // Adding with the blocking flag protects a job from being discarded later, which is the
  // difference from the test above.
  EXPECT_EQ(pool->add_job(job_id(1), false, nullptr, true), ConsumerProducer::kQueued);
  EXPECT_EQ(pool->add_job(job_id(2), false, nullptr, false), ConsumerProducer::kQueued);
  // Starts at a value no add here could give, so the 0 for a discarded job must have been written
  // by the call.
  uint64_t seq = 99;
  EXPECT_EQ(pool->add_job(job_id(3), false, &seq, false), ConsumerProducer::kDiscardedNew);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(recorder.outcomes(), (Outcomes{{3, false}}));

  recorder.open_gate();
  pool->shutdown();
  EXPECT_EQ(recorder.outcomes(), (Outcomes{{3, false}, {Recorder::kGate, true}, {1, true}, {2, true}}));
  // The refused job counts as added and as dropped: the gate and jobs 1, 2 and 3 make 4.
  EXPECT_EQ(pool->get_queue_stats(0).added, 4u);
  EXPECT_EQ(pool->get_queue_stats(0).dropped, 1u);
}

TEST_F(ConsumerProducerTest, BacklogAboveTheThresholdIsHandedOverWithoutProcessing) {
  auto pool = make_pool(10, 1, 0);
  pool->start();
  recorder.hold_worker(*pool);
  for (uintptr_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(pool->add_job(job_id(id), false, nullptr, false), ConsumerProducer::kQueued);
  }
  recorder.open_gate();
  pool->shutdown();
  // The threshold is 1. With 3 and then 2 jobs waiting, the worker releases jobs 1 and 2
  // unprocessed; job 3 is alone, not above the threshold, and is processed. Unlike a discard on a
  // full queue, these calls follow the gate.
  EXPECT_EQ(recorder.outcomes(), (Outcomes{{Recorder::kGate, true}, {1, false}, {2, false}, {3, true}}));
  EXPECT_EQ(pool->get_queue_stats(0).dropped, 2u);
  EXPECT_EQ(pool->get_queue_stats(0).finished, 2u);
}

TEST_F(ConsumerProducerTest, HighPriorityJobsGoFirstAndAreAlwaysProcessed) {
  auto pool = make_pool(10, 1, 4);
  pool->start();
  recorder.hold_worker(*pool);
  ASSERT_EQ(pool->add_job(job_id(1), false, nullptr, false), ConsumerProducer::kQueued);
  ASSERT_EQ(pool->add_job(job_id(2), false, nullptr, false), ConsumerProducer::kQueued);
  ASSERT_EQ(pool->add_job(job_id(11), true, nullptr, false), ConsumerProducer::kQueued);
  ASSERT_EQ(pool->add_job(job_id(12), true, nullptr, false), ConsumerProducer::kQueued);
  ASSERT_EQ(pool->add_job(job_id(13), true, nullptr, false), ConsumerProducer::kQueued);
  recorder.open_gate();
  pool->shutdown();
  // Three waiting high priority jobs exceed the threshold of 1 and are still processed. The normal
  // queue then has 2 waiting, so job 1 is released and job 2 is processed.
  EXPECT_EQ(recorder.outcomes(),
            (Outcomes{{Recorder::kGate, true}, {11, true}, {12, true}, {13, true}, {1, false}, {2, true}}));
  // Index 1 is the high priority queue.
  EXPECT_EQ(pool->get_queue_stats(1).finished, 3u);
  EXPECT_EQ(pool->get_queue_stats(1).dropped, 0u);
}

// The producer must still be waiting when the gate opens: it records whether the gate was open on return.
TEST_F(ConsumerProducerTest, NeverDropPoolMakesTheProducerWaitAndProcessesEveryJob) {
  // Threshold 0 selects the mode that does not drop. It overrides the non-blocking flag of an add,
  // which waits for room instead.
  auto pool = make_pool(2, 0, 0);
  pool->start();
  recorder.hold_worker(*pool);
  ASSERT_EQ(pool->add_job(job_id(1), false, nullptr, false), ConsumerProducer::kQueued);
  ASSERT_EQ(pool->add_job(job_id(2), false, nullptr, false), ConsumerProducer::kQueued);

  std::atomic<int32_t> result{-1};
  std::atomic<bool> gate_open_at_return{false};
  std::thread producer([&] {
    result = pool->add_job(job_id(3), false, nullptr, false);  // non-blocking, but the pool never drops
    // Reads true just when the add came back after the gate had opened, so a return ahead of time
    // is caught.
    gate_open_at_return = recorder.gate_open();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the producer reach the full queue
  recorder.open_gate();
  producer.join();
  pool->shutdown();

  EXPECT_TRUE(gate_open_at_return.load());
  EXPECT_EQ(result.load(), ConsumerProducer::kQueuedAfterWait);
  EXPECT_EQ(recorder.outcomes(), (Outcomes{{Recorder::kGate, true}, {1, true}, {2, true}, {3, true}}));
  // Counts the adds that had to wait; jobs 1 and 2 found room.
  EXPECT_EQ(pool->get_queue_stats(0).blocked, 1u);
  EXPECT_EQ(pool->get_queue_stats(0).dropped, 0u);
}

TEST_F(ConsumerProducerTest, PauseWaitsForEveryJobAndAddsWaitUntilResume) {
  auto pool = make_pool(10, 10, 0);
  pool->start();
  recorder.hold_worker(*pool);
  for (uintptr_t id = 1; id <= 3; ++id) ASSERT_EQ(pool->add_job(job_id(id), false, nullptr, true), 0);

  // pause blocks this thread until the jobs are done, so another thread has to open the gate or
  // the test would hang.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.open_gate();
  });
  pool->pause();
  EXPECT_EQ(recorder.calls().size(), 4u);  // pause returned only after every added job was done
  EXPECT_TRUE(pool->is_paused());
  opener.join();

  std::atomic<bool> resumed{false};
  std::atomic<bool> resumed_at_return{false};
  std::thread producer([&] {
    EXPECT_EQ(pool->add_job(job_id(4), false, nullptr, true), 0);
    resumed_at_return = resumed.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must be set before resume: the producer may return from its add at once and read the flag.
  resumed = true;
  pool->resume();
  producer.join();
  EXPECT_TRUE(resumed_at_return.load());
  // The gate and jobs 1 to 4. The add returns once job 4 is queued, which can be before the worker
  // has run it.
  recorder.wait_for_calls(5);
  pool->shutdown();
  EXPECT_EQ(recorder.outcomes().back(), (std::pair<uintptr_t, bool>{4, true}));
}

// A job discarded after the waited one was taken must not end the wait: only the waited job's own end does.
TEST_F(ConsumerProducerTest, AddJobUntilDoneReturnsOnlyAfterItsOwnJob) {
  auto pool = make_pool(2, 2, 0);
  pool->start();
  std::atomic<bool> gate_open_at_return{false};
  // The wait needs a thread of its own, because this one has to go on adding jobs while the gate
  // job runs.
  std::thread waiter([&] {
    EXPECT_EQ(pool->add_job_until_done(job_id(Recorder::kGate), false), ConsumerProducer::kQueued);
    gate_open_at_return = recorder.gate_open();
  });
  recorder.wait_gate_entered();  // the worker holds the waited job
  // Fill the queue behind it and make the next add discard a later job.
  ASSERT_EQ(pool->add_job(job_id(1), false, nullptr, false), ConsumerProducer::kQueued);
  ASSERT_EQ(pool->add_job(job_id(2), false, nullptr, false), ConsumerProducer::kQueued);
  // Job 1 ends here, on this thread, while the waited job is still running.
  ASSERT_EQ(pool->add_job(job_id(3), false, nullptr, false), ConsumerProducer::kQueuedAfterDiscardOldest);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wrongly released waiter returns now
  recorder.open_gate();
  waiter.join();
  pool->shutdown();
  EXPECT_TRUE(gate_open_at_return.load());
  EXPECT_EQ(recorder.outcomes(), (Outcomes{{1, false}, {Recorder::kGate, true}, {2, true}, {3, true}}));
}

TEST_F(ConsumerProducerTest, ShutdownLetsTheWorkersEmptyTheQueues) {
  // With three workers the order of calls is open, so just their number and their process flags
  // are checked.
  auto pool = std::make_unique<ConsumerProducer>("many", 0, 3, &Recorder::job, &recorder, 64, 0, 8, 0, nullptr, true);
  pool->start();
  // 200 jobs, every tenth with high priority, are more than the 64 and 8 places hold together. An
  // add may have to wait, so that result is accepted too.
  for (uintptr_t id = 1; id <= 200; ++id) {
    ASSERT_LE(pool->add_job(job_id(id), id % 10 == 0, nullptr, true), ConsumerProducer::kQueuedAfterWait);
  }
  pool->shutdown();
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 200u);
  for (const auto& c : calls) EXPECT_TRUE(c.process);
  EXPECT_EQ(pool->finished_job_total_(), 200u);
}

using ConsumerProducerStatsTest = LogCaptureTest;

// Ignores its arguments, so one id can be added several times. The 2 ms give the statistics a time
// they can show.
int32_t slow_job(void*, void*, bool) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}

TEST_F(ConsumerProducerStatsTest, StatisticsLineCountsEachQueue) {
  ConsumerProducer pool("stats_pool", 0, 1, &slow_job, nullptr, 8, 8, 4, 0, nullptr, true);
  char line[1024];
  pool.get_stats_string(line, sizeof(line));
  EXPECT_STREQ(line, "");  // nothing added yet

  pool.start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.add_job(job_id(1), false, nullptr, true), 0);
  (void)pool.add_job_until_done(job_id(2), true);
  // The waited job has high priority and may overtake normal ones. pause returns when all of them
  // are done, which makes the counts final; resume puts the pool back into a state that shutdown
  // accepts.
  pool.pause();
  pool.resume();
  pool.get_stats_string(line, sizeof(line));
  const int tid = pool.get_worker_tid();
  EXPECT_GT(tid, 0);
  // The groups are the processing time of queue 0, the recent active time and the total active
  // time. Both queues name the same thread, as there is one worker.
  const std::regex layout(
      "stats_pool queue#0 added=3 finished=3 dropped=0 blocked=0 wait=\\d+us process=(\\d+)us drop=0us pid=" +
      std::to_string(tid) +
      " stats_pool queue#1 added=1 finished=1 dropped=0 blocked=0 wait=\\d+us process=\\d+us drop=0us pid=" +
      std::to_string(tid) +
      " elapsed_time=\\d+/\\d+ms active_time=(\\d+)/(\\d+)ms ratio=\\d+\\.\\d\\d%/\\d+\\.\\d\\d%");
  std::cmatch m;
  ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
  EXPECT_GE(std::stoi(m[1]), 2000);  // each job sleeps 2 ms
  // Four jobs of 2 ms each.
  EXPECT_GE(std::stoi(m[3]), 8);
  EXPECT_EQ(m[2], m[3]);  // first line: everything is recent

  // The next line covers only what happened since.
  pool.get_stats_string(line, sizeof(line));
  ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
  // Reading the line restarts the recent part. Nothing ran since the last call, so it is 0, while
  // the counts still match the same layout.
  EXPECT_EQ(std::stoi(m[2]), 0);

  // A small buffer cuts the text at its end.
  char small[20];
  pool.get_stats_string(small, sizeof(small));
  // The 20 bytes hold 19 characters and the terminator.
  EXPECT_STREQ(small, "stats_pool queue#0 ");

  pool.shutdown();  // logs the line at level 6
  const std::string out = out_.drain();
  EXPECT_NE(out.find("consumer_producer:"), std::string::npos) << out;
  EXPECT_NE(out.find("stats_pool queue#0 added=3 finished=3"), std::string::npos) << out;
  EXPECT_NE(out.find("thread stats_pool starts. pid=" + std::to_string(tid) + " target_priority=0"), std::string::npos)
      << out;
}

TEST(ConsumerProducerDeathTest, MisuseIsAConditionCheck) {
  // This style starts the test program anew for each death test, which suits code that creates
  // threads; a bare fork would copy just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A pool counts as shut down until start is called, so adding a job before that ends the
  // process. The pattern also checks the state written to the message.
  EXPECT_DEATH(
      {
        ConsumerProducer pool("p", 0, 1, &slow_job, nullptr, 2, 2, 0, 0, nullptr, true);
        pool.add_job(job_id(1), false, nullptr, true);
      },
      "condition check failed: \\(!shutdown_.load\\(\\)\\)\n[^\n]*p shutdown=1 started=0");
  // pause and resume must alternate: a second pause ends the process, and so does a resume with no
  // pause before it.
  EXPECT_DEATH(
      {
        ConsumerProducer pool("p", 0, 1, &slow_job, nullptr, 2, 2, 0, 0, nullptr, true);
        pool.start();
        pool.pause();
        pool.pause();
      },
      "condition check failed: \\(!paused_\\)\n[^\n]* paused_\n");
  EXPECT_DEATH(
      {
        ConsumerProducer pool("p", 0, 1, &slow_job, nullptr, 2, 2, 0, 0, nullptr, true);
        pool.start();
        pool.resume();
      },
      "condition check failed: \\(paused_\\)\n[^\n]* paused_\n");
  // The block ends without shutdown, so the check that fails is the one in the destructor. A pool
  // has to be shut down, and not left paused, before it goes away.
  EXPECT_DEATH(
      {
        ConsumerProducer pool("p", 0, 1, &slow_job, nullptr, 2, 2, 0, 0, nullptr, true);
        pool.start();
      },
      "condition check failed: \\(shutdown_.load\\(\\) && !paused_.load\\(\\)\\)\n[^\n]*p shutdown=0 paused=0 "
      "started=1");
  // Waiting for one's own job is supported with a single worker; two are enough to end the
  // process.
  EXPECT_DEATH(
      {
        ConsumerProducer pool("p", 0, 2, &slow_job, nullptr, 2, 2, 0, 0, nullptr, true);
        pool.start();
        pool.add_job_until_done(job_id(1), false);
      },
      "condition check failed: \\(worker_num_ == 1\\)\n[^\n]*add_job_until_done only support 1 worker");
  // Shutdown is not repeatable. started=1 in the message tells this case from a pool that was not
  // started.
  EXPECT_DEATH(
      {
        ConsumerProducer pool("p", 0, 1, &slow_job, nullptr, 2, 2, 0, 0, nullptr, true);
        pool.start();
        pool.shutdown();
        pool.shutdown();
      },
      "p shutdown=1 started=1");
}

// Reads the calling thread's scheduling policy, priority and CPU set.
struct SchedProbe {
  // Atomic because a worker writes them and the test thread reads them. The -1 stays if the probe
  // did not run.
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
  std::atomic<int> cpus{-1};
  std::atomic<bool> cpu0{false};

  // Has to run on the thread under test, as it asks for the scheduling of pthread_self().
  void read() {
    sched_param param{};
    int p = 0;
    pthread_getschedparam(pthread_self(), &p, &param);
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    policy = p;
    priority = param.sched_priority;
    // A count of 1 together with cpu0 proves that the set is exactly CPU 0.
    cpus = CPU_COUNT(&set);
    cpu0 = CPU_ISSET(0, &set);
  }
  static int32_t job(void*, void* context, bool) {
    static_cast<SchedProbe*>(context)->read();
    return 0;
  }
  // The same probe in the form ZelvThread expects, without job, flag or result.
  static void thread(void* context) { static_cast<SchedProbe*>(context)->read(); }
};

// Positive priorities are real-time only where allowed (tests run with ZELV_DISABLE_RT_PRIORITY=1); the probe
// job returns at once, so a SCHED_FIFO worker cannot starve the machine.
TEST(ConsumerProducerScheduling, WorkerAppliesItsPriorityAndCpuSet) {
  cpu_set_t only_cpu0;
  CPU_ZERO(&only_cpu0);
  CPU_SET(0, &only_cpu0);
  struct Case {
    int32_t priority;
    int expected_policy;
    int expected_priority;
  };
  // With real-time priorities off, a positive priority must leave the worker at SCHED_OTHER and 0
  // instead of failing.
  const bool rt = rt_priority_enabled();
  for (const Case& c :
       {Case{0, SCHED_OTHER, 0}, Case{-1, SCHED_IDLE, 0}, Case{1, rt ? SCHED_FIFO : SCHED_OTHER, rt ? 1 : 0}}) {
    // New for each case, so old values cannot pass for new ones, and declared before the pool so
    // that it outlives the worker.
    SchedProbe probe;
    ConsumerProducer pool("sched", c.priority, 1, &SchedProbe::job, &probe, 2, 2, 0, sizeof(only_cpu0), &only_cpu0,
                          true);
    pool.start();
    (void)pool.add_job_until_done(job_id(1), false);
    pool.shutdown();
    EXPECT_EQ(probe.policy.load(), c.expected_policy) << "priority " << c.priority;
    EXPECT_EQ(probe.priority.load(), c.expected_priority) << "priority " << c.priority;
    EXPECT_EQ(probe.cpus.load(), 1);
    EXPECT_TRUE(probe.cpu0.load());
  }
}

TEST(ZelvThread, RunsEveryThreadWithItsPriorityUntilShutdown) {
  struct Loop {
    // The thread needs the address of the loop and the loop that of the thread, so this is filled
    // in after construction and must be set before start.
    ZelvThread* thread = nullptr;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    static void run(void* context) {
      auto* self = static_cast<Loop*>(context);
      ++self->started;
      while (!self->thread->has_shutdown()) self->thread->timed_wait(60 * 1000 * 1000);  // cut short by shutdown
      ++self->ended;
    }
  } loop;
  ZelvThread thread("loop_thread", 0, 3, &Loop::run, &loop, 0, nullptr);
  loop.thread = &thread;
  // True before start as well as after shutdown, so it does not tell the two states apart.
  EXPECT_TRUE(thread.has_shutdown());
  thread.start();
  // Waits until all three threads are in the loop, so the shutdown below has to wake real waiters.
  EXPECT_TRUE(test_support::WaitUntil([&] { return loop.started.load() >= 3; }));
  EXPECT_FALSE(thread.has_shutdown());
  thread.shutdown();
  // Read right after shutdown with no further wait: it returns once all three functions have
  // ended.
  EXPECT_EQ(loop.ended.load(), 3);
  EXPECT_TRUE(thread.has_shutdown());
}

TEST(ZelvThread, ThreadAppliesPriorityAndCpuSet) {
  cpu_set_t only_cpu0;
  CPU_ZERO(&only_cpu0);
  CPU_SET(0, &only_cpu0);
  SchedProbe probe;
  // Priority -1 must reach SCHED_IDLE here as it does for a pool worker.
  ZelvThread thread("idle_thread", -1, 1, &SchedProbe::thread, &probe, sizeof(only_cpu0), &only_cpu0);
  thread.start();
  thread.shutdown();  // joins: the probe has run
  EXPECT_EQ(probe.policy.load(), SCHED_IDLE);
  EXPECT_EQ(probe.cpus.load(), 1);
  EXPECT_TRUE(probe.cpu0.load());
}

TEST(ZelvThreadDeathTest, ShutdownWithoutStartAndDestroyingARunningThreadEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A thread object that was not started counts as shut down already, so calling shutdown on it
  // ends the process.
  EXPECT_DEATH(
      {
        ZelvThread thread(
            "never_started", 0, 1, [](void*) {}, nullptr, 0, nullptr);
        thread.shutdown();
      },
      "condition check failed: \\(!shutdown_.load\\(\\)\\)\n[^\n]*never_started shutdown = 1");
  // The function returns at once, yet the object counts as running until shutdown is called.
  // Destroying it before that fails the check, so even a finished thread needs the call.
  EXPECT_DEATH(
      {
        ZelvThread thread(
            "running", 0, 1, [](void*) {}, nullptr, 0, nullptr);
        thread.start();
      },
      "condition check failed: \\(shutdown_.load\\(\\)\\)\n[^\n]*running shutdown = 0");
}

}  // namespace
}  // namespace zelvar
