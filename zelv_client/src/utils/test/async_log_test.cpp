// Asynchronous log writer: hand-over to the writer thread, line order, fatal lines, overflow, long lines.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "zelv_utils/async_log.h"
#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("test_async_log");

namespace zelvar {
namespace {

// Collects the lines the writer hands to the log callback; can hold the writer on a line starting with "gate".
class CallbackSink {
 public:
  struct Line {
    int level;
    std::string message;
    std::thread::id thread;
  };

  static void callback(void* context, int32_t level, const char*, const char*, const char* message) {
    auto* self = static_cast<CallbackSink*>(context);
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (std::strncmp(message, "gate", 4) == 0) {
      self->gate_entered_ = true;
      self->cv_.notify_all();
      self->cv_.wait(lock, [self] { return self->gate_open_; });
    }
    self->lines_.push_back(Line{level, message, std::this_thread::get_id()});
    const bool log_inside = std::strncmp(message, "outer", 5) == 0;
    lock.unlock();
    if (log_inside) {
      // Runs on the writer's thread: must be written synchronously, not queued to itself.
      ZLOG_INFO("inner of %s", message);
    }
  }

  void wait_gate_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return gate_entered_; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    cv_.notify_all();
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> result;
    for (const Line& l : lines()) result.push_back(l.message);
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
  std::vector<Line> lines_;
};

// The writer started with the console sinks on pipes and the callback on a CallbackSink; stopped afterwards.
class AsyncLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_level(kDefaultLogLevel);
    set_logs(out_.write_fd(), err_.write_fd(), nullptr, 0, 0, nullptr, 0, 0, &CallbackSink::callback, &sink_, true);
  }
  void TearDown() override {
    ZelvLog::stop_async();
    set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  }

  testing::CapturePipe out_;
  testing::CapturePipe err_;
  CallbackSink sink_;
};

TEST_F(AsyncLogTest, LinesAreWrittenByTheWriterThreadInOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> loggers;
  std::vector<std::thread::id> logger_ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &logger_ids] {
      logger_ids[t] = std::this_thread::get_id();
      for (int i = 0; i < kLines; ++i) {
        log_message(kLogInfo, false, "test_async_log", __LINE__, "t%d n%d", t, i);  // not droppable
      }
    });
  }
  for (auto& th : loggers) th.join();
  ZelvLog::stop_async();  // writes what is still queued

  std::vector<int> next(kThreads, 0);
  std::thread::id writer;
  for (const auto& line : sink_.lines()) {
    int t = -1;
    int n = -1;
    if (std::sscanf(line.message.c_str(), "t%d n%d", &t, &n) != 2) continue;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(n, next[t]) << "thread " << t;
    next[t] = n + 1;
    if (writer == std::thread::id()) writer = line.thread;
    EXPECT_EQ(line.thread, writer);  // one writer thread
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kLines);
    EXPECT_NE(writer, logger_ids[t]);
  }
  // The console got the lines too, in the same order per thread.
  const std::string out = out_.drain();
  EXPECT_NE(out.find("[ INFO]"), std::string::npos);
  EXPECT_LT(out.find("t0 n0\n"), out.find("t0 n1\n"));
  EXPECT_NE(out.find("t3 n299\n"), std::string::npos);
}

TEST_F(AsyncLogTest, CriticalLineIsWrittenWhenLogReturns) {
  ZLOG_CRITI("critical %d", 7);
  const auto lines = sink_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "critical 7");
  EXPECT_EQ(lines.back().level, kLogCriti);
  EXPECT_NE(lines.back().thread, std::this_thread::get_id());
  EXPECT_NE(err_.drain().find("[CRITI]"), std::string::npos);
}

TEST_F(AsyncLogTest, LinesLoggedInsideTheWriterAreWrittenSynchronously) {
  ZLOG_CRITI("outer line");  // returns once written, and so once the callback's own line is written too
  const auto lines = sink_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].message, "outer line");
  EXPECT_EQ(lines.back().message, "inner of outer line");
  EXPECT_EQ(lines.back().thread, lines[lines.size() - 2].thread);
}

TEST_F(AsyncLogTest, FullQueueOfDroppableLinesDiscardsTheOldest) {
  ZLOG_INFO("gate");
  sink_.wait_gate_entered();  // the writer holds "gate"; the queue is empty
  for (int i = 1; i <= AsyncLogManager::kQueueSize; ++i) ZLOG_INFO("line %d", i);  // fills the queue
  ZLOG_INFO("line %d", AsyncLogManager::kQueueSize + 1);                           // discards line 1
  ZLOG_INFO("line %d", AsyncLogManager::kQueueSize + 2);                           // discards line 2
  sink_.open_gate();
  ZLOG_CRITI("drained");  // returns once everything queued before it is written
  ZelvLog::print_async_stats();
  ZLOG_CRITI("done");

  std::vector<std::string> expected{"gate"};
  for (int i = 3; i <= AsyncLogManager::kQueueSize + 2; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("drained");
  auto messages = sink_.messages();
  const auto gate = std::find(messages.begin(), messages.end(), "gate");
  ASSERT_NE(gate, messages.end());
  messages.erase(messages.begin(), gate);  // the writer's own start-up lines
  ASSERT_EQ(messages.size(), expected.size() + 2);
  EXPECT_EQ(messages.back(), "done");
  const std::string stats = messages[expected.size()];
  messages.resize(expected.size());
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(std::regex_search(stats, std::regex("^AsyncLogThread_Manager queue#0 added=64 finished=62 dropped=2 ")))
      << stats;
}

TEST_F(AsyncLogTest, LineLongerThanAPoolBufferIsWrittenWhole) {
  const std::string long_text(20000, 'x');
  ZLOG_CRITI("%s", long_text.c_str());
  ASSERT_FALSE(sink_.lines().empty());
  EXPECT_EQ(sink_.lines().back().message, long_text);
}

TEST_F(AsyncLogTest, ChangingTheCallbackWaitsForQueuedLines) {
  for (int i = 0; i < 20; ++i) log_message(kLogInfo, false, "test_async_log", __LINE__, "queued %d", i);
  ZelvLog::set_log_callback(nullptr, nullptr);  // every queued line still reaches the old callback
  const auto messages = sink_.messages();
  ASSERT_GE(messages.size(), 20u);
  EXPECT_EQ(messages.back(), "queued 19");
}

// The callback is changed while the writer runs callbacks that log themselves: every line reaches the callback that
// was set when it was queued, followed there by the line the callback logged for it, and nothing blocks.
TEST_F(AsyncLogTest, CallbackChangesWhileCallbacksLogAreOrderedAndNeverBlock) {
  CallbackSink other;
  constexpr int kLines = 200;
  std::atomic<bool> done{false};
  std::thread logger([&] {
    for (int i = 0; i < kLines; ++i) ZLOG_ERROR("outer %d", i);
    done.store(true);
  });
  for (int toggle = 0; !done.load() || toggle < 4; ++toggle) {
    if (toggle % 2 == 0) {
      ZelvLog::set_log_callback(&CallbackSink::callback, &other);
    } else {
      ZelvLog::set_log_callback(&CallbackSink::callback, &sink_);
    }
    ZelvLog::print_async_stats();
  }
  logger.join();
  ZelvLog::set_log_callback(nullptr, nullptr);  // waits for every queued line

  size_t outer_lines = 0;
  for (CallbackSink* sink : {&sink_, &other}) {
    const std::vector<std::string> messages = sink->messages();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].rfind("outer ", 0) != 0) continue;
      ++outer_lines;
      ASSERT_LT(i + 1, messages.size()) << messages[i];
      EXPECT_EQ(messages[i + 1], "inner of " + messages[i]);
    }
  }
  EXPECT_EQ(outer_lines, static_cast<size_t>(kLines));
}

TEST(AsyncLogDeathTest, ConditionCheckLinesAreWrittenBeforeTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, true);
        const int answer = 41;
        ZELV_CHECK(answer == 42, "answer is %d", answer);
      },
      "\\[FATAL\\] [0-9]+ test_async_log:[0-9]+ @@@@@@@!!!!@@@@@@@ condition check failed: \\(answer == 42\\)\n"
      "[^\n]*\\[CRITI\\] [0-9]+ test_async_log:[0-9]+ answer is 41\n");
}

TEST(AsyncLogDeathTest, SecondSetLogsAfterTheWriterStartedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, true);
        set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
      },
      "cannot do set_logs\\(\\) more than once for async logger");
}

TEST(AsyncLogManagerTest, TooFewBuffersForTheQueueIsAConditionCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AsyncLogManager(ZelvLog::instance(), "small_writer", 0, 60, 80, 4096), "buf_number too small");
}

using AsyncLogManagerRecordTest = testing::LogCaptureTest;

// A manager of its own (not installed in the logger): its worker writes through the logger's sinks.
TEST_F(AsyncLogManagerRecordTest, RecordIsCopiedSoTheCallersBuffersCanChangeAtOnce) {
  AsyncLogManager manager(ZelvLog::instance(), "own_writer", 0, 4, 30, 256);
  EXPECT_FALSE(manager.is_worker_thread());
  (void)out_.drain();  // the manager's own start-up lines

  char time_text[] = "2024-01-02 03:04:05.678";
  char header[] = "[ INFO] 77 fake_file:12";
  std::string message = "copied message";
  const LogRecord record{kLogInfo,
                         time_text,
                         static_cast<int32_t>(strlen(time_text)),
                         header,
                         kLogTagLength,
                         static_cast<int32_t>(strlen(header)),
                         message.c_str(),
                         static_cast<int32_t>(message.size())};
  // The worker is held on a "gate" line while the caller's buffers change.
  CallbackSink sink;
  ZelvLog::set_log_callback(&CallbackSink::callback, &sink);
  char gate_text[] = "gate";
  LogRecord gate = record;
  gate.message = gate_text;
  gate.message_len = 4;
  EXPECT_EQ(manager.add_record(gate, false), 0);
  sink.wait_gate_entered();
  EXPECT_EQ(manager.add_record(record, false), 0);
  std::memset(time_text, '#', sizeof(time_text) - 1);
  std::memset(header, '#', sizeof(header) - 1);
  message.assign(message.size(), '#');
  sink.open_gate();
  manager.shutdown();  // the queued line is written before the worker ends
  ZelvLog::set_log_callback(nullptr, nullptr);

  const std::string out = out_.drain();
  EXPECT_NE(out.find("2024-01-02 03:04:05.678 [ INFO] 77 fake_file:12 copied message\n"), std::string::npos) << out;

  // A line larger than a pool buffer takes a heap buffer and is written whole.
  AsyncLogManager second(ZelvLog::instance(), "own_writer2", 0, 4, 30, 256);
  const std::string long_text(1000, 'y');
  const LogRecord long_record{kLogError,
                              time_text,
                              3,
                              header,
                              kLogTagLength,
                              static_cast<int32_t>(strlen(header)),
                              long_text.c_str(),
                              static_cast<int32_t>(long_text.size())};
  EXPECT_EQ(second.add_record(long_record, true), 0);
  second.shutdown();
  EXPECT_NE(err_.drain().find(long_text + "\n"), std::string::npos);
  EXPECT_EQ(second.get_lost_count(), 0u);
}

}  // namespace
}  // namespace zelvar
