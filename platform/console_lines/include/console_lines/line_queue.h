// Console output that never holds up the thread that writes a line. Each descriptor written to (standard output,
// standard error, any other) has one bounded queue, drained by one writer thread of its own:
//
//   console::Out().Write("May have packet Loss! \n");        // queued at once, whatever the reader does
//   console::Printf(console::Err(), "bad packet %d\n", n);
//
// A reader that stops reading (a pipe nobody drains, a terminal on XOFF, a stuck journal) stalls only the writer.
// Once a queue is full, further lines are dropped and counted; the writer says the count,
//   "<n> console lines dropped: the output did not take them in time\n"  ("1 console line" for one)
// as soon as the output has taken the lines queued before them. Lines the output refuses (a full disk, a file-size
// limit: the program ignores SIGXFSZ; a line cut short counts as refused) are counted the same way, and said once
// the output takes writes again,
//   "<n> console lines refused by the output (No space left on device)\n"
// and so at the end: at process exit (and on
// FlushAll) every queue gets up to kExitFlushBound to write what it holds, then the process goes on ending (when
// standard output took nothing in that time, what stdio still buffers for it is let go too, so that the end of
// the process never waits for a reader).
//
// The queues are the process's own (QueueFor, Out, Err): created on first use, never destroyed, shared by every
// library of the process that writes through this header (one writer, one count per descriptor). Header-only, so
// that a library that ships alone carries no extra archive. The child of a fork without exec (a test's death
// test) has no writer threads: it writes its lines on the calling thread.
//
// Threads: Write, Printf, Flush and the counters from any thread (not from a signal handler).
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace console {

inline constexpr std::size_t kMaxQueuedLines = 4096;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;
// How long the end of the process waits for each queue to be written (all queues together).
inline constexpr std::chrono::milliseconds kExitFlushBound{1000};

// The line the writer says after drops.
inline std::string DroppedLine(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " console line" : " console lines") +
         " dropped: the output did not take them in time\n";
}

// The line the writer says after lines the output refused, with the error of the last refusal.
inline std::string RefusedLine(std::uint64_t count, int error) {
  return std::to_string(count) + (count == 1 ? " console line" : " console lines") + " refused by the output (" +
         std::strerror(error) + ")\n";
}

class LineQueue {
 public:
  // Starts the writer (unless `with_writer` is false: lines are then written on the caller's thread). `fd` is not
  // owned and must stay open as long as the queue (or be replaced by dup2).
  explicit LineQueue(int fd, std::size_t max_lines = kMaxQueuedLines, std::size_t max_bytes = kMaxQueuedBytes,
                     bool with_writer = true)
      : fd_(fd), max_lines_(max_lines), max_bytes_(max_bytes) {
    if (!with_writer) return;
    try {
      writer_ = std::thread(&LineQueue::Run, this);
      writer_running_ = true;
    } catch (...) {
      // No thread to be had: lines are written on the caller's thread instead (see Write).
    }
  }
  // Ends the writer once it has written what is queued: the descriptor must take writes by then. The process's
  // own queues are never destroyed.
  ~LineQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `text` (whole lines) for the writer and returns at once; when the queue is full it is dropped and
  // counted (false). Without a writer thread it is written on the calling thread. On standard output, what printf
  // left in stdio's buffer goes ahead of it (TakeStdioText), so that both keep their order.
  bool Write(std::string_view text) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    TakeStdioText();
    if (!writer_running_) {
      int error = 0;
      const bool written = WriteAll(fd_, text, &error) == text.size();
      if (written) {
        Count(true, 1);
      } else {
        CountRefused(1, error);
      }
      return written;
    }
    return Queue(text, lock);
  }

  // Waits until every line queued before the call has been written (or found unwritable) and a drop count was
  // said, or until `bound` has passed. True when it is all out.
  bool Flush(std::chrono::milliseconds bound) noexcept { return FlushUntil(std::chrono::steady_clock::now() + bound); }

  bool FlushUntil(std::chrono::steady_clock::time_point deadline) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!writer_running_) return true;
    const std::uint64_t target = queued_;
    return done_.wait_until(lock, deadline, [&] {
      return handled_ >= target && ((unreported_ == 0 && unreported_refused_ == 0) || !output_ok_);
    });
  }

  // Lines dropped (queue full, or the output refused them), in all.
  [[nodiscard]] std::uint64_t Dropped() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  // Of those, the lines the output refused (or took only in part).
  [[nodiscard]] std::uint64_t Refused() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  // Lines written, in all.
  [[nodiscard]] std::uint64_t Written() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  [[nodiscard]] int Fd() const noexcept { return fd_; }

  // For the process's fork handlers: no line is half queued across a fork. A child (of fork without exec) has no
  // writer thread: what the parent had queued is the parent's to write, and the child writes its own lines on the
  // calling thread.
  void LockForFork() noexcept { mutex_.lock(); }
  void UnlockInParent() noexcept { mutex_.unlock(); }
  void UnlockInChild() noexcept {
    writer_running_ = false;  // writer_ names a thread of the parent; the process's queues are never destroyed
    lines_.clear();
    bytes_ = 0;
    handled_ = queued_;
    unreported_ = 0;
    unreported_refused_ = 0;
    mutex_.unlock();
  }

 private:
  // The text to `fd`, however many calls it takes: the bytes written, all of them unless the descriptor failed
  // (*error then says why).
  static std::size_t WriteAll(int fd, std::string_view text, int* error) noexcept {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A descriptor someone made non-blocking: wait for room here, on the writer's thread.
        pollfd entry{fd, POLLOUT, 0};
        static_cast<void>(::poll(&entry, 1, -1));
        continue;
      }
      *error = n < 0 ? errno : EIO;  // a write that takes nothing without an error would be tried for ever
      break;
    }
    return written;
  }

  // Takes `text` into the queue (mutex_ held through `lock`, released on return).
  bool Queue(std::string_view text, std::unique_lock<std::mutex>& lock) noexcept {
    if (lines_.size() >= max_lines_ || text.size() > max_bytes_ - bytes_) {
      Count(false, 1);
      return false;
    }
    try {
      lines_.emplace_back(text);
    } catch (...) {
      Count(false, 1);
      return false;
    }
    bytes_ += text.size();
    ++queued_;
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  // What stdio buffers for this descriptor was printed before the line now written: it is taken over, ahead of
  // it, so that printf's text and the queue's lines keep their order. Only when stdio's lock is free at once (it
  // is never waited for) and the stream is byte-oriented; otherwise stdio writes it itself. mutex_ held.
  void TakeStdioText() noexcept {
    if (fd_ != STDOUT_FILENO || ::fileno(stdout) != fd_ || ::ftrylockfile(stdout) != 0) return;
    std::FILE* const out = stdout;
    if (::fwide(out, 0) <= 0 && out->_IO_write_ptr > out->_IO_write_base) {
      const std::string_view pending(out->_IO_write_base,
                                     static_cast<std::size_t>(out->_IO_write_ptr - out->_IO_write_base));
      if (!writer_running_) {
        int error = 0;
        if (WriteAll(fd_, pending, &error) == pending.size()) {
          Count(true, 1);
        } else {
          CountRefused(1, error);
        }
      } else if (lines_.size() < max_lines_ && pending.size() <= max_bytes_ - bytes_) {
        try {
          lines_.emplace_back(pending);
          bytes_ += pending.size();
          ++queued_;
        } catch (...) {
          Count(false, 1);
        }
      } else {
        Count(false, 1);
      }
      __fpurge(out);  // taken: stdio's buffer starts empty again
    }
    ::funlockfile(out);
  }

  void Count(bool written, std::uint64_t lines) {  // mutex_ held
    if (written) {
      written_ += lines;
      return;
    }
    if (unreported_ == 0 && unreported_refused_ == 0) report_after_ = queued_;
    dropped_ += lines;
    unreported_ += lines;
  }

  // Lines the output refused, the last time with `error`. mutex_ held.
  void CountRefused(std::uint64_t lines, int error) {
    if (lines == 0) return;
    if (unreported_ == 0 && unreported_refused_ == 0) report_after_ = queued_;
    dropped_ += lines;
    refused_ += lines;
    unreported_refused_ += lines;
    refusal_error_ = error;
  }

  // A count is said once the lines queued before the first of its drops are out, and only while the output takes
  // writes (a broken output just counts).
  bool ReportDue() const {  // mutex_ held
    return (unreported_ > 0 || unreported_refused_ > 0) && output_ok_ && handled_ >= report_after_;
  }

  void Run() {
    std::string batch;
    std::vector<std::size_t> ends;  // in the batch, the end of each line
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !lines_.empty() || ReportDue(); });
      if (lines_.empty() && !ReportDue()) return;  // stopped, and nothing left to do
      if (!lines_.empty()) {
        const std::uint64_t count = lines_.size();
        bool built = true;
        batch.clear();
        ends.clear();
        try {
          for (const std::string& line : lines_) {
            batch += line;
            ends.push_back(batch.size());
          }
        } catch (...) {
          built = false;  // no memory for the batch: its lines are lost, and counted
        }
        lines_.clear();
        bytes_ = 0;
        lock.unlock();
        int error = 0;
        const std::size_t bytes = built ? WriteAll(fd_, batch, &error) : 0;
        lock.lock();
        if (!built) {
          Count(false, count);
        } else {
          // The lines the output took whole; the rest it refused (one cut short among them).
          const auto whole =
              static_cast<std::uint64_t>(std::upper_bound(ends.begin(), ends.end(), bytes) - ends.begin());
          Count(true, whole);
          CountRefused(count - whole, error);
          output_ok_ = whole == count;
        }
        handled_ += count;
      }
      if (ReportDue()) {
        const std::uint64_t unsaid = unreported_;
        const std::uint64_t unsaid_refused = unreported_refused_;
        const int refusal = refusal_error_;
        unreported_ = 0;
        unreported_refused_ = 0;
        std::string lines;
        try {
          if (unsaid > 0) lines += DroppedLine(unsaid);
          if (unsaid_refused > 0) lines += RefusedLine(unsaid_refused, refusal);
        } catch (...) {
        }
        lock.unlock();
        int error = 0;
        const bool said = !lines.empty() && WriteAll(fd_, lines, &error) == lines.size();
        lock.lock();
        if (!said) {
          report_after_ = handled_;  // said with the next count
          unreported_ += unsaid;
          unreported_refused_ += unsaid_refused;
          if (unreported_refused_ == unsaid_refused) refusal_error_ = refusal;
          output_ok_ = false;
        }
      }
      done_.notify_all();
    }
  }

  const int fd_;
  const std::size_t max_lines_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;      // guards every member below but writer_
  std::condition_variable wake_;  // a line was queued, a drop happened, or stop_ was set
  std::condition_variable done_;  // the writer handled a batch
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;      // bytes in lines_
  std::uint64_t queued_ = 0;   // lines ever queued
  std::uint64_t handled_ = 0;  // of those, lines written or found unwritable
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t refused_ = 0;             // of dropped_, refused by the output
  std::uint64_t unreported_ = 0;          // dropped for a full queue and not said yet
  std::uint64_t unreported_refused_ = 0;  // refused and not said yet
  int refusal_error_ = 0;                 // why the output refused the last of them
  std::uint64_t report_after_ = 0;        // queued_ when the first of the unreported drops happened
  bool output_ok_ = true;                 // the last write to fd_ succeeded
  bool stop_ = false;
  bool writer_running_ = false;  // set once by the constructor
  std::thread writer_;
};

namespace detail {

struct Registry {
  std::mutex mutex;  // guards queues, forked
  std::map<int, LineQueue*> queues;
  bool forked = false;  // this process is the child of a fork without exec: no writer threads
};

inline Registry& GetRegistry();

inline void BeforeFork() noexcept {
  Registry& registry = GetRegistry();
  registry.mutex.lock();
  for (const auto& entry : registry.queues) entry.second->LockForFork();
}
inline void AfterForkInParent() noexcept {
  Registry& registry = GetRegistry();
  for (const auto& entry : registry.queues) entry.second->UnlockInParent();
  registry.mutex.unlock();
}
inline void AfterForkInChild() noexcept {
  Registry& registry = GetRegistry();
  for (const auto& entry : registry.queues) entry.second->UnlockInChild();
  registry.forked = true;
  registry.mutex.unlock();
}

// Leaked on purpose: writers run, and lines are written, until the process is gone.
inline Registry& GetRegistry() {
  static Registry* const registry = [] {
    auto* made = new Registry;
    static_cast<void>(::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild));
    return made;
  }();
  return *registry;
}

// The fork handlers are in place before any fork of the process, whether or not it wrote a line yet.
inline const bool kForkHandlersInstalled = (GetRegistry(), true);

}  // namespace detail

// Gives every queue of the process up to `bound`, together, to write what it holds. True when all of it is out.
inline bool FlushAll(std::chrono::milliseconds bound = kExitFlushBound) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  detail::Registry& registry = detail::GetRegistry();
  std::map<int, LineQueue*> queues;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    queues = registry.queues;
  }
  bool all = true;
  for (const auto& entry : queues) all = entry.second->FlushUntil(deadline) && all;
  return all;
}

// Gives the queue of descriptor `fd`, if the process has one, up to `bound` to write what it holds: before a
// descriptor is closed, so that no line queued for it reaches another file that gets its number. True when it is
// all out (or there is no queue).
inline bool FlushFd(int fd, std::chrono::milliseconds bound) noexcept {
  LineQueue* queue = nullptr;
  {
    detail::Registry& registry = detail::GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.queues.find(fd);
    if (it != registry.queues.end()) queue = it->second;
  }
  return queue == nullptr || queue->Flush(bound);
}

inline LineQueue& Out();

// The process's queue of descriptor `fd`, created (with its writer) on first use.
inline LineQueue& QueueFor(int fd) {
  detail::Registry& registry = detail::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.queues.find(fd);
  if (it == registry.queues.end()) {
    if (registry.queues.empty()) {
      std::atexit([] {
        // An empty line takes what stdio still buffers for standard output into its queue, within the same bound.
        static_cast<void>(Out().Write({}));
        if (FlushAll(kExitFlushBound) || Out().Flush(std::chrono::milliseconds(0))) return;
        // Standard output takes nothing: what stdio still holds for it would keep the process from ending.
        __fpurge(stdout);
      });
    }
    it = registry.queues.emplace(fd, new LineQueue(fd, kMaxQueuedLines, kMaxQueuedBytes, !registry.forked)).first;
  }
  return *it->second;
}

inline LineQueue& Out() { return QueueFor(STDOUT_FILENO); }
inline LineQueue& Err() { return QueueFor(STDERR_FILENO); }

// printf into `queue`: the text formatted (whole, however long), then Write. False when dropped.
__attribute__((format(printf, 2, 0))) inline bool VPrintf(LineQueue& queue, const char* format, va_list args) noexcept {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  bool queued = true;  // nothing to write is nothing dropped
  if (length > 0 && static_cast<std::size_t>(length) < sizeof small) {
    queued = queue.Write(std::string_view(small, static_cast<std::size_t>(length)));
  } else if (length > 0) {
    try {
      std::string text(static_cast<std::size_t>(length) + 1, '\0');
      std::vsnprintf(text.data(), text.size(), format, again);
      text.pop_back();
      queued = queue.Write(text);
    } catch (...) {
      queued = queue.Write(std::string_view(small, sizeof small - 1));
    }
  }
  va_end(again);
  return queued;
}

__attribute__((format(printf, 2, 3))) inline bool Printf(LineQueue& queue, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const bool queued = VPrintf(queue, format, args);
  va_end(args);
  return queued;
}

}  // namespace console
