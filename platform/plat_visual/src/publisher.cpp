#include "plat/visual/publisher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console_lines/line_queue.h"

namespace plat::visual {
namespace {

enum class SinkKind { kCount, kFile, kUnixSocket };

class Sink {
 public:
  Sink() {
    const char* setting = std::getenv("PLAT_VISUAL_SINK");
    const std::string value = setting != nullptr ? setting : "";
    setting_ = value;
    if (value.rfind("file:", 0) == 0) {
      kind_ = SinkKind::kFile;
      fd_ = open(value.c_str() + 5, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        std::fprintf(stderr, "plat::visual: cannot open %s: %s\n", value.c_str() + 5, std::strerror(errno));
      }
    } else if (value.rfind("unix:", 0) == 0) {
      kind_ = SinkKind::kUnixSocket;
      const std::string path = value.substr(5);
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
    } else if (!value.empty() && value != "count") {
      std::fprintf(stderr, "plat::visual: unknown PLAT_VISUAL_SINK \"%s\", frames are counted and dropped\n",
                   value.c_str());
    }
  }

  bool Usable() const { return kind_ == SinkKind::kCount || fd_ >= 0; }

  int Write(const std::string& topic, const unsigned char* data, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    int error = 0;
    if (kind_ == SinkKind::kFile) {
      error = WriteFileRecord(topic, data, length);
    } else if (kind_ == SinkKind::kUnixSocket) {
      error = SendDatagram(data, length);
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

  // 0 when the whole record was written, else the errno. Caller holds mutex_.
  int WriteFileRecord(const std::string& topic, const unsigned char* data, std::uint32_t length) {
    if (fd_ < 0) {
      return EBADF;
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
    // O_APPEND keeps each record whole; a short write is retried for the rest.
    std::size_t written = 0;
    int first = 0;
    while (written < total) {
      const ssize_t n = writev(fd_, parts + first, 4 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += static_cast<std::size_t>(n);
      std::size_t consumed = static_cast<std::size_t>(n);
      while (first < 4 && consumed >= parts[first].iov_len) {
        consumed -= parts[first].iov_len;
        ++first;
      }
      if (first < 4) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + consumed;
        parts[first].iov_len -= consumed;
      }
    }
    return 0;
  }

  SinkKind kind_ = SinkKind::kCount;
  std::string setting_;  // PLAT_VISUAL_SINK as given, for messages
  int fd_ = -1;
  std::mutex mutex_;       // guards writes to fd_ and dropping_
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
