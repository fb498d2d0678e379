#include "plat/visual/publisher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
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

// Why a file is not written that no errno names: it holds something else than this sink's records.
constexpr int kNotASinkFile = -1;

std::atomic<long long> retry_interval_ms{kRetryInterval.count()};
std::atomic<long long> sync_interval_ms{kSyncInterval.count()};
std::atomic<long long> stop_finish_bound_ms{kStopFinishBound.count()};
std::mutex hooks_mutex;         // guards the three hooks below
testing::FileWrite file_write;  // the test's writev, or empty
testing::FileSync file_sync;    // the test's fdatasync, or empty
std::function<void()> stop_observer;

Clock::duration RetryInterval() { return std::chrono::milliseconds(retry_interval_ms.load()); }
Clock::duration SyncInterval() { return std::chrono::milliseconds(sync_interval_ms.load()); }

const char* Reason(int error) {
  return error == kNotASinkFile ? "it does not hold this sink's records" : std::strerror(error);
}

// The regular file's writev (or the test's).
ssize_t FileWritev(int fd, const iovec* parts, int count) {
  testing::FileWrite write;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    write = file_write;
  }
  return write ? write(fd, parts, count) : writev(fd, parts, count);
}

// The regular file's fdatasync (or the test's): 0, or the errno.
int FileSync(int fd) {
  testing::FileSync sync;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    sync = file_sync;
  }
  for (;;) {
    if ((sync ? sync(fd) : fdatasync(fd)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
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

std::uint32_t Le32(const unsigned char* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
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

// What a regular file holds when it is opened.
struct FileShape {
  enum class Kind { kRecords, kTornTail, kForeign, kUnreadable } kind = Kind::kRecords;
  off_t whole = 0;  // the end of its last whole record
  int error = 0;    // kUnreadable: why
};

// Reads the file's record heads from `from` (a record's start): whole records up to its size, or a last one cut
// short, or bytes that are no record head of this sink (a topic of 1 to kMaxTopicLength printable characters).
// `fd` is open for reading.
FileShape ReadRecordHeads(int fd, off_t from, off_t size) {
  FileShape shape;
  shape.whole = from;
  unsigned char head[8 + kMaxTopicLength];
  while (shape.whole < size) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - shape.whole, sizeof head));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = pread(fd, head + got, want - got, shape.whole + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {FileShape::Kind::kUnreadable, shape.whole, errno};
      if (n == 0) break;  // shorter than its size said: it ends here
      got += static_cast<std::size_t>(n);
    }
    // A topic length cut short is one byte of 1 to kMaxTopicLength, then zeros: "ok\n" is no record's start.
    if (got < 4) {
      const bool head_start = head[0] != 0 && std::all_of(head + 1, head + got, [](unsigned char c) { return c == 0; });
      return {head_start ? FileShape::Kind::kTornTail : FileShape::Kind::kForeign, shape.whole, 0};
    }
    const std::uint32_t topic_length = Le32(head);
    if (topic_length == 0 || topic_length > kMaxTopicLength) return {FileShape::Kind::kForeign, shape.whole, 0};
    const std::size_t topic_bytes = std::min<std::size_t>(topic_length, got - 4);
    if (!std::all_of(head + 4, head + 4 + topic_bytes, [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
      return {FileShape::Kind::kForeign, shape.whole, 0};
    }
    if (got < 8 + topic_length) return {FileShape::Kind::kTornTail, shape.whole, 0};
    const off_t end = shape.whole + 8 + topic_length + Le32(head + 4 + topic_length);
    if (end > size) return {FileShape::Kind::kTornTail, shape.whole, 0};
    shape.whole = end;
  }
  return shape;
}

// ReadRecordHeads of the file open (for writing only) at `fd`, read through a descriptor of its own.
FileShape ReadShape(int fd, off_t from, off_t size) {
  if (size <= from) return {FileShape::Kind::kRecords, size, 0};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int reader = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (reader < 0) return {FileShape::Kind::kUnreadable, from, errno};
  const FileShape shape = ReadRecordHeads(reader, from, size);
  close(reader);
  return shape;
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

// Bytes the pipe holds that no reader has read yet; -1 when it cannot tell.
long long UnreadBytes(int fd) {
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return -1;
  return unread;
}

// True when the pipe surely has room for `bytes` more, so that one non-blocking write takes them whole. The kernel
// keeps a pipe's bytes in pages: besides those the unread bytes fill, the first and the last may be partly used.
// An unknown fill level answers true (the write itself then tells).
bool PipeHasRoom(int fd, std::size_t bytes) {
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  const long long unread = UnreadBytes(fd);
  const long page = sysconf(_SC_PAGESIZE);
  if (capacity <= 0 || page <= 0 || unread < 0) return true;
  const auto page_size = static_cast<std::size_t>(page);
  const std::size_t pages = static_cast<std::size_t>(capacity) / page_size;
  const std::size_t used = (static_cast<std::size_t>(unread) + page_size - 1) / page_size + 1;
  return used < pages && (pages - used) * page_size >= bytes;
}

class Sink;
std::atomic<Sink*> the_sink{nullptr};  // set once the sink is set up: what RequestReopen reaches

class Sink {
 public:
  Sink() {
    const char* setting = std::getenv(kSettingVariable);
    setting_ = setting != nullptr ? setting : "";
    kind_ = KindOf(setting_);
    if (kind_ == SinkKind::kFile) {
      path_ = setting_.substr(kFilePrefix.size());
      wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      const int wake_error = wake_fd_ < 0 ? errno : EAGAIN;
      OpenFile(O_CREAT, true);
      // A path that is a regular file, or none yet, is made again when it goes; a pipe's path is waited for.
      create_path_ = regular_ || (fd_ < 0 && !reopen_);
      usable_ = fd_ >= 0;
      if (wake_fd_ < 0 || !StartWriter()) {
        usable_ = false;
        no_writer_ = true;
        std::fprintf(stderr, "plat::visual: %s has no writer thread (%s): its frames are dropped and counted\n",
                     setting_.c_str(), std::strerror(wake_error));
      }
    } else if (kind_ == SinkKind::kUnixSocket) {
      socket_path_ = setting_.substr(kUnixPrefix.size());
      ConnectSocket();
      usable_ = fd_ >= 0;
    } else {
      usable_ = kind_ == SinkKind::kCount;
    }
    // A setting of no accepted form is the program's to report (SinkSettingError); its frames are dropped.
    the_sink.store(this);
  }

  bool Usable() const { return usable_; }
  const std::string& Setting() const { return setting_; }

  int Write(const std::string& topic, const unsigned char* data, std::uint32_t length) {
    if (closed_.load()) return Refuse(ESHUTDOWN);
    int error = 0;
    if (kind_ == SinkKind::kFile) {
      if (no_writer_) return Refuse(EAGAIN);
      return Enqueue(Record(topic, data, length));
    }
    if (kind_ == SinkKind::kUnixSocket) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reopen_requested_.exchange(false)) {
        if (fd_ >= 0) close(fd_);
        ConnectSocket();
      }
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

  void RequestReopen() noexcept {
    reopen_requested_.store(true);
    Wake();
  }

  bool Flush(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const std::uint64_t target = enqueued_;
    return done_.wait_for(lock, bound, [&] { return handled_ >= target; });
  }

  std::uint64_t Close(std::chrono::milliseconds bound) {
    std::uint64_t queued_left = 0;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      const std::uint64_t target = enqueued_;
      done_.wait_for(lock, bound, [&] { return handled_ >= target; });
      closed_.store(true);
      closing_ = true;
      queued_left = queue_.size();
      handled_ += queue_.size();
      queue_.clear();
      queued_bytes_ = 0;
      std::lock_guard<std::mutex> ledger(ledger_mutex_);
      dropped_ += queued_left;
    }
    Wake();
    std::function<void()> observer;
    {
      std::lock_guard<std::mutex> lock(hooks_mutex);
      observer = stop_observer;
    }
    if (observer) observer();
    bool abandoned_write = false;
    std::uint64_t unconfirmed = 0;
    if (kind_ == SinkKind::kFile && !no_writer_) {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      const std::chrono::milliseconds finish_bound(stop_finish_bound_ms.load());
      if (!done_.wait_for(lock, finish_bound, [this] { return finished_; })) {
        // The writer is held by the disk: what it still had is not waited for. It counts nothing from now on.
        abandoned_ = true;
        abandoned_write = in_flight_;
        abandoned_in_flight_ = in_flight_;
        unconfirmed = unsynced_frames_;
        unsynced_frames_ = 0;
        std::lock_guard<std::mutex> ledger(ledger_mutex_);
        dropped_ += abandoned_write ? 1 : 0;
        count_ -= unconfirmed;
        unconfirmed_ += unconfirmed;
      }
    }
    const std::uint64_t left = queued_left + (abandoned_write ? 1 : 0);
    if (left > 0) {
      console::Printf(console::Err(),
                      "plat::visual: %s did not take %llu frames within %lld ms at the stop%s: dropped and counted\n",
                      setting_.c_str(), static_cast<unsigned long long>(left), static_cast<long long>(bound.count()),
                      abandoned_write ? " (1 of them in a write that did not return, which is cut from the file "
                                        "when the sink next opens it)"
                                      : "");
    }
    if (unconfirmed > 0) {
      console::Printf(console::Err(),
                      "plat::visual: %s: the sync at the stop did not end in time: %llu frames written since the last "
                      "good one are not known to be on the disk\n",
                      path_.c_str(), static_cast<unsigned long long>(unconfirmed));
    }
    // The sink's lines come before whatever the program says about its end (a stuck output only costs them).
    static_cast<void>(console::Err().Flush(kCloseLinesBound));
    return left;
  }

  std::uint64_t Count() const { return count_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::uint64_t Lost() const { return lost_.load(); }
  std::uint64_t SyncFailures() const { return sync_failures_.load(); }
  std::uint64_t Unconfirmed() const { return unconfirmed_.load(); }
  std::uint64_t CutBytes() const { return cut_bytes_.load(); }

 private:
  // Counts a frame that was not taken; the first of an episode says so in one line. Returns -1.
  int Refuse(int error) {
    std::lock_guard<std::mutex> lock(ledger_mutex_);
    ++dropped_;
    SayDropping(error);
    return -1;
  }

  // The line of a new episode of drops. ledger_mutex_ held.
  void SayDropping(int error) {
    if (dropping_) return;
    dropping_ = true;
    console::Printf(console::Err(),
                    "plat::visual: %s cannot take frames (%s): dropping and counting them until it can\n",
                    setting_.c_str(), Reason(error));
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

  void Wake() noexcept {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_fd_, &one, sizeof one));  // a full counter is still readable
  }

  bool StartWriter() {
    // Every signal blocked on the writer (inherited from this thread for the moment of its start): SIGXFSZ is
    // taken after the write that raised it (TakeFileSizeSignal), the others are the program's threads' to take.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
      std::thread(&Sink::RunWriter, this).detach();  // process lifetime, like the sink
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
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
        Wake();
        return 0;
      }
    }
    return Refuse(closed_.load() ? ESHUTDOWN : ENOBUFS);
  }

  // The writer thread: one record after another, each counted written or dropped before it counts as handled;
  // between them the requests (a reader that left, a reopen) and the syncs.
  void RunWriter() {
    for (;;) {
      std::vector<unsigned char> record;
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (abandoned_) return;
        if (!queue_.empty()) {
          record = std::move(queue_.front());
          queue_.pop_front();
          queued_bytes_ -= record.size();
          in_flight_ = true;
        } else if (closing_) {
          break;
        }
      }
      ServeRequests();
      if (record.empty()) {  // no record is empty: nothing was queued
        if (SyncDue()) Sync();
        WaitForWork();
        continue;
      }
      const int error = WriteRecord(record);
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        in_flight_ = false;
        if (abandoned_in_flight_) {
          // Close counted it dropped: a write that returned after all must not leave it in the file.
          abandoned_in_flight_ = false;
          if (error == 0 && regular_) CutBack(record_start_);
        } else if (error == 0) {
          NoteWritten();
          if (regular_) ++unsynced_frames_;
        } else {
          Refuse(error);
        }
      }
      // A sync that is due belongs to the record: Flush sees the record once it is on the disk (or lost).
      if (SyncDue()) Sync();
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ++handled_;
      }
      done_.notify_all();
    }
    // The stop: whatever was written is synced, then Close is told.
    Sync();
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      finished_ = true;
    }
    done_.notify_all();
  }

  // Waits for a record, a request, the pipe's reader leaving, or the next sync.
  void WaitForWork() {
    int timeout_ms = -1;
    if (regular_ && fd_ >= 0 && HasUnsynced()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_sync_ + SyncInterval() - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    }
    pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {fifo_ ? fd_ : -1, 0, 0}};  // a pipe's write end: POLLERR alone
    if (poll(watched, 2, timeout_ms) > 0 && (watched[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      static_cast<void>(::read(wake_fd_, &count, sizeof count));
    }
  }

  // The pipe's reader left, or a reopen was asked for.
  void ServeRequests() {
    if (fifo_ && fd_ >= 0) {
      pollfd pipe_end{fd_, 0, 0};
      if (poll(&pipe_end, 1, 0) > 0 && (pipe_end.revents & (POLLERR | POLLHUP)) != 0) ReaderLeft();
    }
    if (reopen_requested_.exchange(false)) Reopen();
  }

  bool HasUnsynced() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return unsynced_frames_ > 0;
  }
  bool SyncDue() { return regular_ && fd_ >= 0 && Clock::now() >= last_sync_ + SyncInterval() && HasUnsynced(); }

  // Syncs the regular file, when it has something unsynced. A failure loses the frames written since the last good
  // sync: counted lost, cut from the file (whose new size is synced next), said in a line. Writer thread.
  void Sync() {
    last_sync_ = Clock::now();
    if (!regular_ || fd_ < 0) return;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (abandoned_ || (unsynced_frames_ == 0 && !cut_unsynced_)) return;
    }
    const int error = FileSync(fd_);
    struct stat status {};
    const bool sized = fstat(fd_, &status) == 0;
    std::uint64_t lost = 0;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (abandoned_) return;  // Close has counted these
      lost = error != 0 ? unsynced_frames_ : 0;
      unsynced_frames_ = 0;
      if (error != 0) {
        std::lock_guard<std::mutex> ledger(ledger_mutex_);
        ++sync_failures_;
        count_ -= lost;
        lost_ += lost;
      }
    }
    if (error == 0) {
      if (sized) synced_size_ = status.st_size;
      cut_unsynced_ = false;
      return;
    }
    console::Printf(console::Err(),
                    "plat::visual: syncing %s to the disk failed (%s): the %llu frames written since its last good "
                    "sync are counted lost and cut from the file\n",
                    path_.c_str(), std::strerror(error), static_cast<unsigned long long>(lost));
    if (sized && status.st_size > synced_size_) {
      CutBack(synced_size_);
      cut_unsynced_ = true;
    }
  }

  // Opens path_ for appending, without waiting: a FIFO that no reader has open is not waited for (ENXIO) but
  // opened again at the next frame; a path that cannot be opened otherwise is tried again after RetryInterval. A
  // regular file is checked first: a torn record at its end is cut away, and a file that does not hold this sink's
  // records is not written (until a reopen). The first attempt (`announce`) says why it failed. Writer thread (or
  // the constructor).
  void OpenFile(int create, bool announce) {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | create, 0644);
    regular_ = false;
    fifo_ = false;
    if (fd_ < 0) {
      const int error = errno;
      // A pipe whose reader went keeps that reason while no new one comes.
      reopen_ = error == ENXIO;
      if (!(reopen_ && open_error_ == EPIPE)) open_error_ = error;
      next_try_ = Clock::now() + RetryInterval();
      if (announce) {
        if (reopen_) {
          std::fprintf(stderr,
                       "plat::visual: %s: no reader has the pipe open; frames are dropped and counted "
                       "until one opens it\n",
                       setting_.c_str());
        } else {
          std::fprintf(stderr,
                       "plat::visual: cannot open %s: %s; frames are dropped and counted, and it is tried "
                       "again every %lld ms\n",
                       path_.c_str(), std::strerror(error), static_cast<long long>(retry_interval_ms.load()));
        }
      }
      return;
    }
    reopen_ = false;
    open_error_ = 0;
    write_error_ = 0;
    cut_error_ = 0;
    pending_.clear();
    pipe_sent_ = 0;
    pipe_record_ends_.clear();
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
      FailOpen(errno, announce);
      return;
    }
    regular_ = S_ISREG(status.st_mode);
    fifo_ = !regular_ && S_ISFIFO(status.st_mode);
    file_device_ = status.st_dev;
    file_inode_ = status.st_ino;
    if (fifo_) create_path_ = false;
    if (!regular_) return;
    create_path_ = true;
    if (!CheckRecords(0, status.st_size, announce)) return;
    synced_size_ = file_end_;
    last_sync_ = Clock::now();
  }

  // What the open regular file holds from `from` (a record's start) to its `size`: a torn record at its end is cut
  // away (said once, its bytes counted); a file that holds something else than this sink's records is let go and
  // not written (until a reopen). True when records can be appended; file_end_ is then the file's end. Writer thread
  // (or the constructor).
  bool CheckRecords(off_t from, off_t size, bool announce) {
    const FileShape shape = ReadShape(fd_, from, size);
    if (shape.kind == FileShape::Kind::kUnreadable) {
      FailOpen(shape.error, announce);
      return false;
    }
    if (shape.kind == FileShape::Kind::kForeign) {
      console::Printf(console::Err(),
                      "plat::visual: %s does not hold this sink's records (byte %lld is no record's start): nothing "
                      "is appended to it; frames are dropped and counted until the sink is opened again\n",
                      path_.c_str(), static_cast<long long>(shape.whole));
      CloseFile();
      open_error_ = kNotASinkFile;
      next_try_ = Clock::time_point::max();  // only a reopen tries it again
      return false;
    }
    file_end_ = size;
    if (shape.kind == FileShape::Kind::kTornTail) {
      const off_t torn = size - shape.whole;
      record_start_ = shape.whole;
      CutBack(shape.whole);
      if (cut_error_ == 0) {
        cut_bytes_ += static_cast<std::uint64_t>(torn);
        console::Printf(console::Err(),
                        "plat::visual: %s ended inside a record: its last %lld bytes (a torn record) were cut away, "
                        "frames are appended after its last whole record at %lld bytes\n",
                        path_.c_str(), static_cast<long long>(torn), static_cast<long long>(shape.whole));
      }
    }
    return true;
  }

  // The file was opened but cannot be used: closed, tried again after RetryInterval.
  void FailOpen(int error, bool announce) {
    CloseFile();
    open_error_ = error;
    next_try_ = Clock::now() + RetryInterval();
    if (announce) {
      std::fprintf(stderr,
                   "plat::visual: cannot use %s: %s; frames are dropped and counted, and it is tried again "
                   "every %lld ms\n",
                   path_.c_str(), std::strerror(error), static_cast<long long>(retry_interval_ms.load()));
    }
  }

  // Lets the open file go: a regular one still at a path is synced first. Writer thread.
  void CloseFile() {
    if (fd_ < 0) return;
    if (regular_) {
      struct stat status {};
      if (fstat(fd_, &status) == 0 && status.st_nlink > 0) {
        Sync();
      } else {
        // Removed: what it held went with it (counted when it was written).
        std::lock_guard<std::mutex> lock(queue_mutex_);
        unsynced_frames_ = 0;
      }
    }
    close(fd_);
    fd_ = -1;
    regular_ = false;
    fifo_ = false;
  }

  // A reopen on request: a regular file's path is opened again (made when gone); a pipe whose path still names it
  // stays, as its reader does. Writer thread.
  void Reopen() {
    if (fd_ >= 0 && !regular_ && PathIsOpenFile()) return;
    console::Printf(console::Err(), "plat::visual: %s opened again on request\n", path_.c_str());
    CloseFile();
    OpenFile(create_path_ ? O_CREAT : 0, false);
  }

  // The path names the open file still (its device and inode). A path that cannot be looked up for another
  // reason than its absence keeps the open file.
  bool PathIsOpenFile() const {
    struct stat status {};
    if (stat(path_.c_str(), &status) != 0) return errno != ENOENT && errno != ENOTDIR;
    return status.st_dev == file_device_ && status.st_ino == file_inode_;
  }

  // The reader of the pipe went away: what it did not read is gone with it, counted dropped, and read out of the
  // pipe, so that the next reader starts at a record; the pipe is let go, unless a reader came back meanwhile (it
  // would read the end of the stream instead of the records to come). Writer thread.
  void ReaderLeft() {
    const long long unread = UnreadBytes(fd_);
    const std::uint64_t consumed =
        unread < 0 ? 0 : pipe_sent_ - std::min<std::uint64_t>(pipe_sent_, static_cast<std::uint64_t>(unread));
    while (!pipe_record_ends_.empty() && pipe_record_ends_.front() <= consumed) pipe_record_ends_.pop_front();
    const std::uint64_t unread_records = pipe_record_ends_.size();
    {
      // Counted before the pipe is let go: whoever sees it go sees the counts.
      std::lock_guard<std::mutex> ledger(ledger_mutex_);
      SayDropping(EPIPE);
      if (unread_records > 0) {
        count_ -= unread_records;
        dropped_ += unread_records;
        console::Printf(console::Err(), "plat::visual: %s: its reader left %llu frames unread: counted dropped\n",
                        setting_.c_str(), static_cast<unsigned long long>(unread_records));
      }
    }
    DrainPipe();
    pending_.clear();
    pipe_record_ends_.clear();
    pipe_sent_ = 0;
    pollfd pipe_end{fd_, 0, 0};
    if (poll(&pipe_end, 1, 0) == 0) return;  // a reader is there again: the pipe is empty for it
    close(fd_);
    fd_ = -1;
    fifo_ = false;
    reopen_ = true;
    open_error_ = EPIPE;
  }

  // Reads what the pipe still holds through a read end of its own (a FIFO's or an anonymous pipe's, reopened
  // through /proc), and throws it away.
  void DrainPipe() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int reader = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return;  // what is left goes with the pipe, once no one has it open
    unsigned char chunk[65536];
    while (read(reader, chunk, sizeof chunk) > 0) {
    }
    close(reader);
  }

  void ConnectSocket() {
    // Non-blocking: a reader that does not keep up costs frames, never the caller's thread.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ >= 0 && socket_path_.size() < sizeof(addr.sun_path)) {
      socket_path_.copy(addr.sun_path, socket_path_.size());
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "plat::visual: cannot reach %s: %s\n", socket_path_.c_str(), std::strerror(errno));
        close(fd_);
        fd_ = -1;
      }
    } else if (fd_ >= 0) {
      std::fprintf(stderr, "plat::visual: socket path too long: %s\n", socket_path_.c_str());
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
  // any later record), else the errno. A regular file that is no longer at the path is let go first, and a new one
  // made there; a record that went into a file removed while it was written is written again into the new one.
  // Writer thread.
  int WriteRecord(const std::vector<unsigned char>& record) {
    if (fd_ < 0 && reopen_) {
      OpenFile(0, false);  // a FIFO is only opened, never made
    } else if (fd_ < 0 && Clock::now() >= next_try_) {
      OpenFile(create_path_ ? O_CREAT : 0, false);
    }
    if (fd_ >= 0 && regular_ && !PathIsOpenFile()) SwitchToPath();
    if (fd_ < 0) return open_error_ != 0 ? open_error_ : EBADF;
    if (!regular_) return WriteWithoutWaiting(record);
    const int error = AppendWhole(record);
    struct stat status {};
    if (error != 0 || fstat(fd_, &status) != 0 || status.st_nlink > 0) return error;
    SwitchToPath();
    if (fd_ < 0) return open_error_ != 0 ? open_error_ : EBADF;
    return regular_ ? AppendWhole(record) : WriteWithoutWaiting(record);
  }

  // The open file was moved or removed: said, let go, and the path opened (made) again. Writer thread.
  void SwitchToPath() {
    console::Printf(console::Err(), "plat::visual: %s was moved or removed: frames go to a new file made there\n",
                    path_.c_str());
    CloseFile();
    OpenFile(O_CREAT, false);
  }

  // A regular file, on the writer thread: the record whole, however many writes it takes, or none of it. A write
  // that fails part-way is cut back to where the record began (nothing else appends to the file meanwhile); a
  // failure is tried again only after RetryInterval (the frames meanwhile are dropped).
  int AppendWhole(const std::vector<unsigned char>& record) {
    if (cut_error_ != 0) return cut_error_;
    if (write_error_ != 0 && Clock::now() < next_try_) return write_error_;
    struct stat status {};
    if (fstat(fd_, &status) != 0) return errno;
    if (status.st_size != file_end_) {
      // Changed by someone else since the last record: cut (a copy-and-truncate rotation, or inside a record), or
      // appended to. A longer file is read from the end this sink left, a shorter one from its start.
      const off_t from = status.st_size > file_end_ ? file_end_ : 0;
      if (!CheckRecords(from, status.st_size, false)) return open_error_;
      if (cut_error_ != 0) return cut_error_;
      if (fstat(fd_, &status) != 0) return errno;
    }
    record_start_ = status.st_size;
    // Shortened by someone else: its end is the new start of what is unsynced.
    synced_size_ = std::min(synced_size_, status.st_size);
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
      if (written > 0) CutBack(record_start_);
    } else {
      file_end_ = record_start_ + static_cast<off_t>(record.size());
    }
    return error;
  }

  // Cuts the file back to `size`, the end of a whole record. When that fails, nothing more is appended: a record
  // after a torn one could not be read. Writer thread.
  void CutBack(off_t size) {
    int result = 0;
    do {
      result = ftruncate(fd_, size);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      file_end_ = size;
      return;
    }
    cut_error_ = errno;
    console::Printf(console::Err(),
                    "plat::visual: cannot cut %s back to its last whole record at %lld bytes (%s): no more frames are "
                    "appended to it, they are dropped and counted\n",
                    path_.c_str(), static_cast<long long>(size), std::strerror(cut_error_));
  }

  // A pipe or another file that is not regular: nothing waits. A record a pipe has no room for is refused whole
  // (EAGAIN); should a write still take only part of one, its rest goes out before the next record, and records
  // that come meanwhile are refused. Writer thread.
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
      if (error == EPIPE) ReaderLeft();
      return error;
    }
    pipe_sent_ += static_cast<std::uint64_t>(n);
    pending_.insert(pending_.end(), record.begin() + n, record.end());
    if (fifo_) {
      // The records the reader has read whole are forgotten: what is left is what a leaving reader leaves unread.
      pipe_record_ends_.push_back(pipe_sent_ + pending_.size());
      const long long unread = UnreadBytes(fd_);
      const std::uint64_t consumed =
          unread < 0 ? 0 : pipe_sent_ - std::min<std::uint64_t>(pipe_sent_, static_cast<std::uint64_t>(unread));
      while (!pipe_record_ends_.empty() && pipe_record_ends_.front() <= consumed) pipe_record_ends_.pop_front();
    }
    return 0;
  }

  // 0 once nothing of an earlier record waits, else the errno (EAGAIN: the reader is still behind). Writer thread.
  int FlushPending() {
    while (!pending_.empty()) {
      const iovec rest{pending_.data(), pending_.size()};
      const ssize_t n = WritevWithoutSigpipe(fd_, &rest, 1);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EPIPE) ReaderLeft();
        return error;
      }
      pipe_sent_ += static_cast<std::uint64_t>(n);
      pending_.erase(pending_.begin(), pending_.begin() + n);
    }
    return 0;
  }

  SinkKind kind_ = SinkKind::kCount;
  std::string setting_;      // PLAT_VISUAL_SINK as given, for messages
  std::string path_;         // of the file sink
  std::string socket_path_;  // of the socket sink
  bool usable_ = false;      // set by the constructor
  bool no_writer_ = false;   // the file sink's writer thread could not start: every frame is dropped
  int wake_fd_ = -1;         // eventfd: the writer has something to do
  std::atomic<bool> reopen_requested_{false};

  std::mutex mutex_;  // guards fd_ of the socket sink; held by whoever sends on it
  // The descriptor and the state of the file sink: the writer thread's alone (the constructor's before it starts).
  int fd_ = -1;
  bool regular_ = false;      // fd_ is a regular file
  bool fifo_ = false;         // fd_ is a pipe
  bool reopen_ = false;       // the FIFO had no reader (or lost it): opened again at the next frame
  bool create_path_ = false;  // a path found gone is made a regular file (it was one, or nothing)
  int open_error_ = 0;        // why fd_ is not open
  dev_t file_device_ = 0;     // of fd_
  ino_t file_inode_ = 0;
  std::vector<unsigned char> pending_;          // the rest of a record a write took only in part
  std::uint64_t pipe_sent_ = 0;                 // bytes written into the pipe since it was opened
  std::deque<std::uint64_t> pipe_record_ends_;  // in those bytes, the ends of the records not known read whole
  Clock::time_point next_try_{};                // a path not opened, or a failed write, is not tried again before
  int write_error_ = 0;                         // of the last write to the regular file, 0 when it worked
  int cut_error_ = 0;                           // the cut back to a whole record failed: nothing more is appended
  off_t record_start_ = 0;                      // the file's size before the record being written
  off_t file_end_ = 0;                          // the file's size as this sink last left it
  off_t synced_size_ = 0;                       // the file's size at its last good sync (or its open)
  bool cut_unsynced_ = false;                   // a failed sync's cut is not synced yet
  Clock::time_point last_sync_{};

  // guards queue_, queued_bytes_, enqueued_, handled_, in_flight_, abandoned_in_flight_, closing_, finished_,
  // abandoned_, unsynced_frames_
  std::mutex queue_mutex_;
  std::condition_variable done_;  // Flush and Close: a record was handled, or the writer finished
  std::deque<std::vector<unsigned char>> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t enqueued_ = 0;         // records queued, in all
  std::uint64_t handled_ = 0;          // records written or counted dropped, in all
  bool in_flight_ = false;             // the writer has taken a record and not yet counted it
  bool abandoned_in_flight_ = false;   // Close counted the record in flight dropped
  bool closing_ = false;               // Close let the queue go: the writer syncs and finishes
  bool finished_ = false;              // the writer did
  bool abandoned_ = false;             // Close stopped waiting for the writer, which counts nothing more
  std::uint64_t unsynced_frames_ = 0;  // counted published since the regular file's last good sync
  std::atomic<bool> closed_{false};    // Close was called: later frames are dropped

  std::mutex ledger_mutex_;  // guards dropping_; the counts are changed under it
  bool dropping_ = false;    // the last frame was dropped: the episode's line was written
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> sync_failures_{0};
  std::atomic<std::uint64_t> unconfirmed_{0};
  std::atomic<std::uint64_t> cut_bytes_{0};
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

void RequestReopen() noexcept {
  if (Sink* sink = the_sink.load(); sink != nullptr) sink->RequestReopen();
}

std::uint64_t PublishedFrameCount() { return GetSink().Count(); }

std::uint64_t DroppedFrameCount() { return GetSink().Dropped(); }

std::uint64_t LostFrameCount() { return GetSink().Lost(); }

std::uint64_t SyncFailureCount() { return GetSink().SyncFailures(); }

std::uint64_t UnconfirmedFrameCount() { return GetSink().Unconfirmed(); }

std::uint64_t CutTailBytes() { return GetSink().CutBytes(); }

namespace testing {

void SetFileWrite(FileWrite write) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  file_write = std::move(write);
}

void SetFileSync(FileSync sync) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  file_sync = std::move(sync);
}

void SetRetryInterval(std::chrono::milliseconds interval) { retry_interval_ms.store(interval.count()); }

void SetSyncInterval(std::chrono::milliseconds interval) { sync_interval_ms.store(interval.count()); }

void SetStopFinishBound(std::chrono::milliseconds bound) { stop_finish_bound_ms.store(bound.count()); }

void SetStopObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  stop_observer = std::move(observer);
}

}  // namespace testing

}  // namespace plat::visual
