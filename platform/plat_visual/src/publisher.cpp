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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console_lines/line_queue.h"

namespace plat::visual {
namespace {

constexpr const char* kSettingVariable = "PLAT_VISUAL_SINK";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kUnixPrefix = "unix:";

enum class SinkKind { kCount, kFile, kUnixSocket, kInvalid };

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
      OpenFile(O_CREAT);
    } else if (kind_ == SinkKind::kUnixSocket) {
      ConnectSocket(setting_.substr(kUnixPrefix.size()));
    }
    // A setting of no accepted form is the program's to report (SinkSettingError); its frames are dropped.
  }

  bool Usable() const { return kind_ == SinkKind::kCount || fd_ >= 0; }
  const std::string& Setting() const { return setting_; }

  int Write(const std::string& topic, const unsigned char* data, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    int error = 0;
    if (kind_ == SinkKind::kFile) {
      error = WriteFileRecord(topic, data, length);
    } else if (kind_ == SinkKind::kUnixSocket) {
      error = SendDatagram(data, length);
    } else if (kind_ == SinkKind::kInvalid) {
      error = EINVAL;
    }
    if (error != 0) {
      dropped_.fetch_add(1);
      if (!dropping_) {
        dropping_ = true;
        console::Printf(console::Err(),
                        "plat::visual: %s cannot take frames (%s): dropping and counting them until it can\n",
                        setting_.c_str(), std::strerror(error));
      }
      return -1;
    }
    dropping_ = false;
    ++count_;
    return 0;
  }

  std::uint64_t Count() const { return count_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  // Opens path_ for appending, without waiting: a FIFO that no reader has open is not waited for (ENXIO) but
  // opened again at the next frame. Caller holds mutex_ (or is the constructor).
  void OpenFile(int create) {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | create, 0644);
    if (fd_ < 0) {
      const int error = errno;
      reopen_ = error == ENXIO;
      if (create != 0) {
        if (reopen_) {
          std::fprintf(stderr, "plat::visual: %s: no reader has the pipe open; frames are dropped and counted "
                               "until one opens it\n", setting_.c_str());
        } else {
          std::fprintf(stderr, "plat::visual: cannot open %s: %s\n", path_.c_str(), std::strerror(error));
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
  int WriteFileRecord(const std::string& topic, const unsigned char* data, std::uint32_t length) {
    if (fd_ < 0 && reopen_) {
      OpenFile(0);
    }
    if (fd_ < 0) {
      return open_error_ != 0 ? open_error_ : EBADF;
    }
    const auto topic_length = static_cast<std::uint32_t>(topic.size());
    unsigned char topic_prefix[4];
    unsigned char frame_prefix[4];
    for (int i = 0; i < 4; ++i) {
      topic_prefix[i] = static_cast<unsigned char>(topic_length >> (8 * i));
      frame_prefix[i] = static_cast<unsigned char>(length >> (8 * i));
    }
    iovec parts[4] = {{topic_prefix, 4},
                      {const_cast<char*>(topic.data()), topic.size()},
                      {frame_prefix, 4},
                      {const_cast<unsigned char*>(data), length}};
    const std::size_t total = 8 + topic.size() + length;
    return regular_ ? AppendWhole(parts, total) : WriteWithoutWaiting(parts, total);
  }

  // A regular file: the disk is no reader to wait for. O_APPEND keeps each record whole; a short write is retried
  // for the rest. Caller holds mutex_.
  int AppendWhole(iovec* parts, std::size_t total) {
    std::size_t written = 0;
    int first = 0;
    while (written < total) {
      const ssize_t n = writev(fd_, parts + first, 4 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += static_cast<std::size_t>(n);
      first = Advance(parts, first, static_cast<std::size_t>(n));
    }
    return 0;
  }

  // A pipe or another file that is not regular: nothing waits. A record a pipe has no room for is refused whole
  // (EAGAIN); should a write still take only part of one, its rest goes out before the next record, and records
  // that come meanwhile are refused. Caller holds mutex_.
  int WriteWithoutWaiting(iovec* parts, std::size_t total) {
    if (const int error = FlushPending(); error != 0) {
      return error;
    }
    if (fifo_ && !PipeHasRoom(fd_, total)) {
      return EAGAIN;
    }
    ssize_t n = 0;
    do {
      n = WritevWithoutSigpipe(fd_, parts, 4);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      if (error == EPIPE) CloseForReopen();
      return error;
    }
    if (static_cast<std::size_t>(n) < total) {
      const int first = Advance(parts, 0, static_cast<std::size_t>(n));
      for (int i = first; i < 4; ++i) {
        const auto* begin = static_cast<const unsigned char*>(parts[i].iov_base);
        pending_.insert(pending_.end(), begin, begin + parts[i].iov_len);
      }
    }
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

  // Moves past `consumed` bytes of parts[first..3]; returns the first part with bytes left (4: none).
  static int Advance(iovec* parts, int first, std::size_t consumed) {
    while (first < 4 && consumed >= parts[first].iov_len) {
      consumed -= parts[first].iov_len;
      ++first;
    }
    if (first < 4) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + consumed;
      parts[first].iov_len -= consumed;
    }
    return first;
  }

  SinkKind kind_ = SinkKind::kCount;
  std::string setting_;  // PLAT_VISUAL_SINK as given, for messages
  std::string path_;     // of the file sink
  std::mutex mutex_;     // guards everything below but the counts
  int fd_ = -1;
  bool regular_ = false;  // fd_ is a regular file
  bool fifo_ = false;     // fd_ is a pipe
  bool reopen_ = false;   // the FIFO had no reader (or lost it): opened again at the next frame
  int open_error_ = 0;    // why fd_ is not open
  std::vector<unsigned char> pending_;  // the rest of a record a write took only in part
  bool dropping_ = false;  // the last frame was dropped: the episode's line was written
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

std::uint64_t PublishedFrameCount() { return GetSink().Count(); }

std::uint64_t DroppedFrameCount() { return GetSink().Dropped(); }

}  // namespace plat::visual
