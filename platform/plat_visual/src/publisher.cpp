#include "plat/visual/publisher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "console_lines/line_queue.h"
#include "plat/visual/testing.h"

namespace plat::visual {
namespace {

constexpr const char* kSettingVariable = "PLAT_VISUAL_SINK";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kUnixPrefix = "unix:";

enum class SinkKind { kCount, kFile, kUnixSocket, kInvalid };

using Clock = std::chrono::steady_clock;

// How long Close waits for the sink's lines to be written out.
constexpr std::chrono::milliseconds kCloseLinesBound{500};

std::atomic<long long> retry_interval_ms{kRetryInterval.count()};
std::mutex file_write_mutex;     // guards file_write
testing::FileWrite file_write;  // the test's writev, or empty

Clock::duration RetryInterval() { return std::chrono::milliseconds(retry_interval_ms.load()); }

// The regular-file sink's writev (or the test's).
ssize_t FileWritev(int fd, const iovec* parts, int count) {
  testing::FileWrite write;
  {
    std::lock_guard<std::mutex> lock(file_write_mutex);
    write = file_write;
  }
  return write ? write(fd, parts, count) : writev(fd, parts, count);
}

// A write past the file-size limit (RLIMIT_FSIZE) raises SIGXFSZ at the writing thread, whose default action would
// end the process. The writer thread keeps every signal blocked: the one raised is taken here, and the write's
// EFBIG is a failed write like any other.
void TakeFileSizeSignal() {
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  const timespec no_wait{};
  while (sigtimedwait(&file_size, nullptr, &no_wait) > 0 || errno == EINTR) {
  }
}

// uint32 LE topic length, topic, uint32 LE frame length, frame.
std::vector<unsigned char> Record(const std::string& topic, const unsigned char* data, std::uint32_t length) {
  std::vector<unsigned char> record;
  record.reserve(8 + topic.size() + length);
  const auto put_length = [&record](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  put_length(static_cast<std::uint32_t>(topic.size()));
  record.insert(record.end(), topic.begin(), topic.end());
  put_length(length);
  record.insert(record.end(), data, data + length);
  return record;
}

bool HasPathAfter(std::string_view setting, std::string_view prefix) {
  return setting.size() > prefix.size() && setting.substr(0, prefix.size()) == prefix;
}

SinkKind KindOf(std::string_view setting) {
  if (setting.empty()) return SinkKind::kCount;
  if (HasPathAfter(setting, kFilePrefix)) return SinkKind::kFile;
  if (HasPathAfter(setting, kUnixPrefix)) return SinkKind::kUnixSocket;
  return SinkKind::kInvalid;
}

// writev with SIGPIPE held back on the calling thread: a pipe whose reader is gone gives EPIPE, never the signal
// (whose default action would end the process). A SIGPIPE this write raised is taken before the mask is restored;
// one that was pending already stays pending.
ssize_t WritevWithoutSigpipe(int fd, const iovec* parts, int count) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = writev(fd, parts, count);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// True when the pipe surely has room for `bytes` more, so that one non-blocking write takes them whole. The kernel
// keeps a pipe's bytes in pages: besides those the unread bytes fill, the first and the last may be partly used.
// An unknown fill level answers true (the write itself then tells).
bool PipeHasRoom(int fd, std::size_t bytes) {
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  int unread = 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (capacity <= 0 || page <= 0 || ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return true;
  const auto page_size = static_cast<std::size_t>(page);
  const std::size_t pages = static_cast<std::size_t>(capacity) / page_size;
  const std::size_t used = (static_cast<std::size_t>(unread) + page_size - 1) / page_size + 1;
  return used < pages && (pages - used) * page_size >= bytes;
}

class Sink {
 public:
  Sink() {
    const char* setting = std::getenv(kSettingVariable);
    setting_ = setting != nullptr ? setting : "";
    kind_ = KindOf(setting_);
    if (kind_ == SinkKind::kFile) {
      path_ = setting_.substr(kFilePrefix.size());
      OpenFile(O_CREAT, true);
      // A regular file, or a path that may become one: its writes go to the writer thread. A pipe is written
      // without waiting on the caller's thread.
      if (regular_ || (fd_ < 0 && !reopen_)) StartWriter();
    } else if (kind_ == SinkKind::kUnixSocket) {
      ConnectSocket(setting_.substr(kUnixPrefix.size()));
    }
    // A setting of no accepted form is the program's to report (SinkSettingError); its frames are dropped.
  }

  bool Usable() const { return kind_ == SinkKind::kCount || fd_ >= 0; }
  const std::string& Setting() const { return setting_; }

  int Write(const std::string& topic, const unsigned char* data, std::uint32_t length) {
    if (closed_.load()) return Refuse(ESHUTDOWN);
    int error = 0;
    if (kind_ == SinkKind::kFile) {
      std::vector<unsigned char> record = Record(topic, data, length);
      if (queued_) return Enqueue(std::move(record));
      std::lock_guard<std::mutex> lock(mutex_);
      error = WriteFileRecord(record);
    } else if (kind_ == SinkKind::kUnixSocket) {
      std::lock_guard<std::mutex> lock(mutex_);
      error = SendDatagram(data, length);
    } else if (kind_ == SinkKind::kInvalid) {
      error = EINVAL;
    }
    if (error != 0) return Refuse(error);
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    dropping_ = false;
    ++count_;
    return 0;
  }

  bool Flush(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const std::uint64_t target = enqueued_;
    return done_.wait_for(lock, bound, [&] { return handled_ >= target; });
  }

  std::uint64_t Close(std::chrono::milliseconds bound) {
    Flush(bound);
    std::uint64_t left = 0;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      closed_.store(true);
      left = queue_.size() + (in_flight_ ? 1 : 0);
      handled_ += queue_.size();
      queue_.clear();
      queued_bytes_ = 0;
      abandoned_in_flight_ = in_flight_;
      dropped_ += left;
    }
    if (left > 0) {
      console::Printf(console::Err(),
                      "plat::visual: %s did not take %llu frames within %lld ms at the stop: dropped and counted\n",
                      setting_.c_str(), static_cast<unsigned long long>(left), static_cast<long long>(bound.count()));
    }
    // The sink's lines come before whatever the program says about its end (a stuck output only costs them).
    static_cast<void>(console::Err().Flush(kCloseLinesBound));
    return left;
  }

  std::uint64_t Count() const { return count_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  // Counts a frame that was not taken; the first of an episode says so in one line. Returns -1.
  int Refuse(int error) {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    ++dropped_;
    if (!dropping_) {
      dropping_ = true;
      console::Printf(console::Err(),
                      "plat::visual: %s cannot take frames (%s): dropping and counting them until it can\n",
                      setting_.c_str(), std::strerror(error));
    }
    return -1;
  }

  // The writer thread's count of a record written: after an episode of drops, one line says it works again.
  void NoteWritten() {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    if (dropping_) {
      console::Printf(console::Err(), "plat::visual: %s takes frames again\n", setting_.c_str());
    }
    dropping_ = false;
    ++count_;
  }

  void StartWriter() {
    // Every signal blocked on the writer (inherited from this thread for the moment of its start): SIGXFSZ is
    // taken after the write that raised it (TakeFileSizeSignal), the others are the program's threads' to take.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread(&Sink::RunWriter, this).detach();  // process lifetime, like the sink
      queued_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the records are written on the caller's thread.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // Takes the record into the queue, or counts it dropped when the queue is full. An empty queue takes a record of
  // any size (one larger than the byte bound could not be written otherwise). Returns 0 or -1.
  int Enqueue(std::vector<unsigned char> record) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      const bool room =
          queue_.empty() || (queue_.size() < kMaxQueuedFrames && record.size() <= kMaxQueuedBytes - queued_bytes_);
      if (room && !closed_.load()) {
        queued_bytes_ += record.size();
        queue_.push_back(std::move(record));
        ++enqueued_;
        wake_.notify_one();
        return 0;
      }
    }
    return Refuse(closed_.load() ? ESHUTDOWN : ENOBUFS);
  }

  // The writer thread: one record after another, each counted written or dropped before it counts as handled.
  void RunWriter() {
    for (;;) {
      std::vector<unsigned char> record;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        record = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= record.size();
        in_flight_ = true;
      }
      int error = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        error = WriteFileRecord(record);
        std::lock_guard<std::mutex> queue_lock(queue_mutex_);
        in_flight_ = false;
        ++handled_;
        if (abandoned_in_flight_) {
          // Close counted it dropped: a write that returned after all must not leave it in the file.
          abandoned_in_flight_ = false;
          if (error == 0 && regular_) CutBack();
        } else {
          if (error == 0) {
            NoteWritten();
          } else {
            Refuse(error);
          }
        }
      }
      done_.notify_all();
    }
  }

  // Opens path_ for appending, without waiting: a FIFO that no reader has open is not waited for (ENXIO) but
  // opened again at the next frame; a path that cannot be opened otherwise is tried again after RetryInterval.
  // The first attempt (`announce`) says why it failed. Caller holds mutex_ (or is the constructor).
  void OpenFile(int create, bool announce) {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | create, 0644);
    if (fd_ < 0) {
      const int error = errno;
      reopen_ = error == ENXIO;
      next_try_ = Clock::now() + RetryInterval();
      if (announce) {
        if (reopen_) {
          std::fprintf(stderr, "plat::visual: %s: no reader has the pipe open; frames are dropped and counted "
                               "until one opens it\n", setting_.c_str());
        } else {
          std::fprintf(stderr, "plat::visual: cannot open %s: %s; frames are dropped and counted, and it is tried "
                               "again every %lld ms\n", path_.c_str(), std::strerror(error),
                       static_cast<long long>(retry_interval_ms.load()));
        }
      }
      open_error_ = error;
      return;
    }
    reopen_ = false;
    struct stat status {};
    regular_ = fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    fifo_ = !regular_ && S_ISFIFO(status.st_mode);
  }

  // The reader of a pipe went away: what it did not read is gone with it; a later reader starts at a record.
  // Caller holds mutex_.
  void CloseForReopen() {
    close(fd_);
    fd_ = -1;
    pending_.clear();
    reopen_ = true;
    open_error_ = EPIPE;
  }

  void ConnectSocket(const std::string& path) {
    // Non-blocking: a reader that does not keep up costs frames, never the caller's thread.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ >= 0 && path.size() < sizeof(addr.sun_path)) {
      path.copy(addr.sun_path, path.size());
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "plat::visual: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd_);
        fd_ = -1;
      }
    } else if (fd_ >= 0) {
      std::fprintf(stderr, "plat::visual: socket path too long: %s\n", path.c_str());
      close(fd_);
      fd_ = -1;
    }
  }

  // 0 when the whole frame went out as one datagram, else the errno; never waits (EAGAIN: the reader is behind).
  // Caller holds mutex_.
  int SendDatagram(const unsigned char* data, std::uint32_t length) {
    if (fd_ < 0) {
      return EBADF;
    }
    for (;;) {
      const ssize_t n = send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(length)) {
        return 0;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return n < 0 ? errno : EMSGSIZE;
    }
  }

  // 0 when the record was written (or, on a file that is not regular, its rest waits in pending_ to go out before
  // any later record), else the errno. Caller holds mutex_.
  int WriteFileRecord(const std::vector<unsigned char>& record) {
    if (fd_ < 0 && reopen_) {
      OpenFile(0, false);  // a FIFO is only opened, never made
    } else if (fd_ < 0 && Clock::now() >= next_try_) {
      // Only the writer thread's path is made: a pipe's path that went is waited for, never made a file that the
      // caller's thread would write.
      OpenFile(queued_ ? O_CREAT : 0, false);
    }
    if (fd_ < 0) {
      return open_error_ != 0 ? open_error_ : EBADF;
    }
    return regular_ ? AppendWhole(record) : WriteWithoutWaiting(record);
  }

  // A regular file, on the writer thread: the record whole, however many writes it takes, or none of it. A write
  // that fails part-way is cut back to where the record began (nothing else appends to the file meanwhile); a
  // failure is tried again only after RetryInterval (the frames meanwhile are dropped). Caller holds mutex_.
  int AppendWhole(const std::vector<unsigned char>& record) {
    if (cut_error_ != 0) return cut_error_;
    if (write_error_ != 0 && Clock::now() < next_try_) return write_error_;
    struct stat status {};
    if (fstat(fd_, &status) != 0) return errno;
    record_start_ = status.st_size;
    std::size_t written = 0;
    int error = 0;
    while (written < record.size()) {
      const iovec rest{const_cast<unsigned char*>(record.data()) + written, record.size() - written};
      const ssize_t n = FileWritev(fd_, &rest, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;  // a write that takes nothing without an error would be tried for ever
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (error == EFBIG) TakeFileSizeSignal();
    write_error_ = error;
    if (error != 0) {
      next_try_ = Clock::now() + RetryInterval();
      if (written > 0) CutBack();
    }
    return error;
  }

  // Cuts the file back to record_start_, the end of its last whole record. When that fails, nothing more is
  // appended: a record after a torn one could not be read. Caller holds mutex_.
  void CutBack() {
    int result = 0;
    do {
      result = ftruncate(fd_, record_start_);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return;
    cut_error_ = errno;
    console::Printf(console::Err(),
                    "plat::visual: cannot cut %s back to its last whole record at %lld bytes (%s): no more frames are "
                    "appended to it, they are dropped and counted\n",
                    path_.c_str(), static_cast<long long>(record_start_), std::strerror(cut_error_));
  }

  // A pipe or another file that is not regular: nothing waits. A record a pipe has no room for is refused whole
  // (EAGAIN); should a write still take only part of one, its rest goes out before the next record, and records
  // that come meanwhile are refused. Caller holds mutex_.
  int WriteWithoutWaiting(const std::vector<unsigned char>& record) {
    if (const int error = FlushPending(); error != 0) {
      return error;
    }
    if (fifo_ && !PipeHasRoom(fd_, record.size())) {
      return EAGAIN;
    }
    const iovec whole{const_cast<unsigned char*>(record.data()), record.size()};
    ssize_t n = 0;
    do {
      n = WritevWithoutSigpipe(fd_, &whole, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      if (error == EPIPE) CloseForReopen();
      return error;
    }
    pending_.insert(pending_.end(), record.begin() + n, record.end());
    return 0;
  }

  // 0 once nothing of an earlier record waits, else the errno (EAGAIN: the reader is still behind). Caller holds
  // mutex_.
  int FlushPending() {
    while (!pending_.empty()) {
      const iovec rest{pending_.data(), pending_.size()};
      const ssize_t n = WritevWithoutSigpipe(fd_, &rest, 1);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EPIPE) CloseForReopen();
        return error;
      }
      pending_.erase(pending_.begin(), pending_.begin() + n);
    }
    return 0;
  }

  SinkKind kind_ = SinkKind::kCount;
  std::string setting_;  // PLAT_VISUAL_SINK as given, for messages
  std::string path_;     // of the file sink
  bool queued_ = false;  // records go through queue_ to the writer thread (set by the constructor)

  std::mutex mutex_;  // guards the descriptor's state below; held by whoever writes to it
  int fd_ = -1;
  bool regular_ = false;  // fd_ is a regular file
  bool fifo_ = false;     // fd_ is a pipe
  bool reopen_ = false;   // the FIFO had no reader (or lost it): opened again at the next frame
  int open_error_ = 0;    // why fd_ is not open
  std::vector<unsigned char> pending_;  // the rest of a record a write took only in part
  Clock::time_point next_try_{};        // a path not opened, or a failed write, is not tried again before
  int write_error_ = 0;                 // of the last write to the regular file, 0 when it worked
  int cut_error_ = 0;                   // the cut back to a whole record failed: nothing more is appended
  off_t record_start_ = 0;              // the file's size before the record being written

  std::mutex queue_mutex_;  // guards queue_, queued_bytes_, enqueued_, handled_, in_flight_, abandoned_in_flight_
  std::condition_variable wake_;  // the writer: a record was queued
  std::condition_variable done_;  // Flush: a record was handled
  std::deque<std::vector<unsigned char>> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t enqueued_ = 0;        // records queued, in all
  std::uint64_t handled_ = 0;         // records written or counted dropped, in all
  bool in_flight_ = false;            // the writer has taken a record and not yet counted it
  bool abandoned_in_flight_ = false;  // Close counted the record in flight dropped
  std::atomic<bool> closed_{false};   // Close was called: later frames are dropped

  std::mutex ledger_mutex_;  // guards dropping_; the counts are changed under it
  bool dropping_ = false;    // the last frame was dropped: the episode's line was written
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

Sink& GetSink() {
  static Sink* sink = new Sink;  // process lifetime: publishers may run until exit
  return *sink;
}

}  // namespace

bool Connect() { return GetSink().Usable(); }

std::string SinkSettingError(std::string_view setting) {
  if (KindOf(setting) != SinkKind::kInvalid) return {};
  return std::string(kSettingVariable) + " \"" + std::string(setting) +
         "\" is not a sink: use file:<path> (a file or pipe) or unix:<path> (a Unix datagram socket), or leave it "
         "empty or unset to count and drop the frames";
}

std::string SinkSettingError() { return SinkSettingError(GetSink().Setting()); }

Publisher::Publisher(std::string type_tag, std::string topic, std::vector<std::uint8_t> type_header)
    : type_tag_(std::move(type_tag)), topic_(std::move(topic)), type_header_(std::move(type_header)) {}

int Publisher::Publish(const unsigned char* data, std::uint32_t length) const {
  if (data == nullptr || type_header_.empty()) {
    return -1;
  }
  return GetSink().Write(topic_, data, length);
}

bool Flush(std::chrono::milliseconds bound) { return GetSink().Flush(bound); }

std::uint64_t Close(std::chrono::milliseconds bound) { return GetSink().Close(bound); }

std::uint64_t PublishedFrameCount() { return GetSink().Count(); }

std::uint64_t DroppedFrameCount() { return GetSink().Dropped(); }

namespace testing {

void SetFileWrite(FileWrite write) {
  std::lock_guard<std::mutex> lock(file_write_mutex);
  file_write = std::move(write);
}

void SetRetryInterval(std::chrono::milliseconds interval) { retry_interval_ms.store(interval.count()); }

}  // namespace testing

}  // namespace plat::visual
