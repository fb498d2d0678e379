// File transfers of NetManager: a line command, then a frame of a 4-byte big-endian length, the data and the
// 33-byte MD5 text of the data.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "zelv_utils/log.h"
#include "zelv_utils/md5.h"
#include "zelv_utils/net_manager.h"
#include "zelv_utils/utils.h"

// Downloads and uploads files over one fresh connection per call, to a descriptor, to a caller's
// buffer or from a path. Both receiving methods share open_receive, which connects and sends the
// command, then read the length, the data and, if asked, the peer's digest. send_file goes the
// other way and ends by waiting for the peer to return the length as an acknowledgement. The steps
// must keep this order, because both sides find the parts of the stream only by position and size.
// Failures come back as negative codes, and FdGuard closes the connection whichever way a transfer
// ends.
ZELV_LOG_FILE_NAME("net_manager");

namespace zelvar {
namespace {

// Seconds, used by recv_file and send_file; recv_file_to_buffer connects with the object's
// timeout_ instead.
constexpr double kFileConnectTimeout = 5.0;
constexpr size_t kReceiveChunkBufferSize = 1048576;
constexpr size_t kReceiveChunkSize = kReceiveChunkBufferSize - 1;
constexpr size_t kDigestReadSize = 1024;
constexpr size_t kLengthSize = 4;
constexpr uint64_t kMaxFrameLength = UINT32_MAX;  // the length travels as an unsigned 32-bit number

// Each byte is widened before the shift: a uint8_t would be promoted to signed int, and a top byte
// of 128 or more would not fit after moving 24 bits. Bytes 00 01 00 02 give 65536 + 2 = 65538.
uint32_t decode_be32(const uint8_t bytes[kLengthSize]) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// The inverse of decode_be32, independent of the host's byte order: 65538 becomes 00 01 00 02.
void encode_be32(uint32_t value, uint8_t bytes[kLengthSize]) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// Closes a descriptor when the transfer leaves, on every path.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    // A negative value means nothing was opened, so send_file can hand over the result of
    // open_file before checking it.
    if (fd_ >= 0) close_fd(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// sendfile() to a peer that has gone raises SIGPIPE; while this guard lives the signal is blocked in the calling
// thread, and one raised meanwhile is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else; remembering it keeps the
    // destructor from swallowing it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    // old_mask_ is filled only when this call succeeds, so the destructor restores nothing if it
    // failed.
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const struct timespec no_wait {};
      // The zero timeout makes this a poll: it takes a pending SIGPIPE and ends as soon as none is
      // left. It must run before the mask is restored, or the signal would be delivered at that
      // moment, and its default action ends the process.
      while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_mask_;
  bool blocked_ = false;
  bool was_pending_ = false;
};

// Reads the peer's 33-byte digest and compares it with ours. 0 equal, -1 not received, -2 different.
int compare_peer_digest(int fd, const char local[kMd5TextSize], char received[kMd5TextSize + 1]) {
  if (NetManager::recv_n(fd, received, kMd5TextSize, 0) != static_cast<ssize_t>(kMd5TextSize)) return -1;
  received[kMd5TextSize] = '\0';
  return memcmp(received, local, kMd5TextSize) == 0 ? 0 : -2;
}

// Opens a receiving transfer: connects to ip:port within `timeout` seconds and sends the command. The connection
// (the caller closes it), or the transfer's result: the connect code - 300 or the command code - 200, logged with
// `connect_step` or `send_step` naming the step.
int open_receive(const char* ip, uint16_t port, double timeout, const char* connect_step, const char* send_step,
                 const char* format, va_list args) {
  const int fd = NetManager::get_connection(ip, port, kNetRecvBufferSize, timeout);
  if (fd < 0) {
    ZLOG_ERROR("Error opening tcp connection (%s:%d), ret=%d", ip, port, fd);
    ZLOG_ERROR("Error: cannot send command to %s %s", connect_step, format);
    // A connect code of -1 becomes -301, while a command code of -1 becomes -201 below, so the
    // caller can tell the two steps apart.
    return fd - 300;
  }
  const int sent = NetManager::send_command_v(fd, nullptr, nullptr, format, args);
  if (sent < 0) {
    ZLOG_ERROR("Error: cannot send command to %s %s", send_step, format);
    // No FdGuard owns the connection yet, so it is closed by hand here.
    close_fd(fd);
    return sent - 200;
  }
  return fd;
}

}  // namespace

// Streams the data to out_fd, which stays open and belongs to the caller. Returns 0, a code from
// open_receive, or -1 for the length, -2 for memory or data, -3 for writing, -4 for a digest not
// received and -5 for one that differs or could not be computed. Data is written before the digest
// is checked, so after a failure out_fd may hold partial or unverified content.
int NetManager::recv_file(int out_fd, bool check_md5, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int fd = open_receive(ip_, port_, kFileConnectTimeout, "recv_file_a ", "recv_file_b", format, args);
  va_end(args);
  if (fd < 0) return fd;
  FdGuard connection(fd);

  uint8_t length_bytes[kLengthSize];
  if (recv_n(fd, length_bytes, kLengthSize, 0) != static_cast<ssize_t>(kLengthSize)) {
    ZLOG_ERROR("Error: recv file len faild,file maybe not exist, cmd is: %s", format);
    return -1;
  }
  const uint32_t total = decode_be32(length_bytes);  // the whole unsigned 32-bit range is a valid length

  // The nothrow form turns a lack of memory into a result code instead of an exception.
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kReceiveChunkBufferSize]);
  if (!chunk) {
    ZLOG_ERROR("Error: recv failed a. %ld/%u bytes not received", static_cast<long>(total), total);
    return -2;
  }
  Md5 md5;
  uint64_t remaining = total;
  while (remaining > 0) {
    // A total of 2500000 is taken as 1048575, 1048575 and 402850 bytes. The last piece stops
    // exactly at the end of the data, so the digest behind it is not written to the file.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, kReceiveChunkSize));
    if (recv_n(fd, chunk.get(), piece, 0) != static_cast<ssize_t>(piece)) {
      ZLOG_ERROR("Error: recv failed a. %ld/%u bytes not received", static_cast<long>(remaining), total);
      return -2;
    }
    (void)md5.update(chunk.get(), piece);  // a failed digest shows as a failed finish below
    const ssize_t written = write_n(out_fd, chunk.get(), piece);
    if (written != static_cast<ssize_t>(piece)) {
      ZLOG_ERROR("strerror: '%s' Error: write failed. %ld vs %ld", strerror(errno), static_cast<long>(written),
                 static_cast<long>(piece));
      return -3;
    }
    remaining -= piece;
  }

  char local[kMd5TextSize];
  const bool have_digest = md5.finish_text(local);
  // Without the check the peer's digest is left unread, which does no harm because the connection
  // is closed and not reused.
  if (check_md5) {
    if (!have_digest) {
      ZLOG_ERROR("md5 mismatch a %s vs %s", "(no local digest)", "(not read)");
      return -5;
    }
    char received[kMd5TextSize + 1];
    const int compared = compare_peer_digest(fd, local, received);
    if (compared == -1) {
      ZLOG_ERROR("Error: recv failed d md5");
      return -4;
    }
    if (compared == -2) {
      ZLOG_ERROR("md5 mismatch a %s vs %s", local, received);
      return -5;
    }
  }
  return 0;
}

// Returns the number of data bytes, or a negative code. With a buffer_size of 100, lengths 0 to 99
// are accepted and 100 is refused before any data is read. On failure the buffer may be partly
// filled and has no terminator added.
int NetManager::recv_file_to_buffer(char* buffer, int buffer_size, bool check_md5, const char* format, ...) {
  ZELV_CHECK(buffer != nullptr, "NULL pointer");
  va_list args;
  va_start(args, format);
  const int fd = open_receive(ip_, port_, timeout_, "recv_file_c", "recv_file_d", format, args);
  va_end(args);
  if (fd < 0) return fd;
  FdGuard connection(fd);

  uint8_t length_bytes[kLengthSize];
  if (recv_n(fd, length_bytes, kLengthSize, 0) != static_cast<ssize_t>(kLengthSize)) {
    ZLOG_ERROR("Error: recv failed d");
    return -1;
  }
  const uint32_t length = decode_be32(length_bytes);
  // Compared unsigned and wide: a length of 2^31 or more never turns negative; one byte stays for the terminator.
  if (buffer_size <= 0 || static_cast<uint64_t>(length) >= static_cast<uint64_t>(buffer_size)) {
    ZLOG_ERROR("Error: file size %u is too large (>=%d)", length, buffer_size);
    return -2;
  }
  if (recv_n(fd, buffer, length, 0) != static_cast<ssize_t>(length)) {
    ZLOG_ERROR("Error: recv failed b. %u bytes not received", length);
    return -3;
  }
  if (check_md5) {
    char local[kMd5TextSize];
    if (!md5_text(buffer, length, local)) {
      ZLOG_ERROR("md5 mismatch b %s vs %s", "(no local digest)", "(not read)");
      return -5;
    }
    char received[kMd5TextSize + 1];
    const int compared = compare_peer_digest(fd, local, received);
    if (compared == -1) {
      ZLOG_ERROR("Error: recv failed e md5");
      return -4;
    }
    if (compared == -2) {
      ZLOG_ERROR("md5 mismatch b %s vs %s", local, received);
      return -5;
    }
  }
  buffer[length] = '\0';
  // The length is below buffer_size, itself an int, so the cast cannot overflow.
  return static_cast<int>(length);
}

// Returns 0 only after the peer has acknowledged the full length. An empty file takes the same
// path: both loops are skipped, but the length, the digest and the acknowledgement still travel.
int NetManager::send_file(const char* path, const char* format, ...) {
  ZELV_CHECK(path != nullptr, "NULL pointer");
  struct stat file_status {};
  if (stat(path, &file_status) != 0) {
    ZLOG_ERROR("Error: cannot stat file %s", path);
    return -1;
  }
  // The frame's length is 32 bits wide: a larger file cannot be described and is refused, never cut.
  if (file_status.st_size < 0 || static_cast<uint64_t>(file_status.st_size) > kMaxFrameLength) {
    ZLOG_ERROR("Error: file %s too large to send (%lld bytes)", path, static_cast<long long>(file_status.st_size));
    return -1;
  }
  // This size is fixed for the whole transfer: it is announced, bounds both passes over the file
  // and is compared with the acknowledgement. Bytes appended later are not sent.
  const uint32_t length = static_cast<uint32_t>(file_status.st_size);

  const int fd = get_connection(ip_, port_, kNetRecvBufferSize, kFileConnectTimeout);
  if (fd < 0) {
    ZLOG_ERROR("Error: cannot send command to send file_a %s", format);
    return fd - 300;
  }
  FdGuard connection(fd);

  va_list args;
  va_start(args, format);
  const int sent = send_command_v(fd, nullptr, nullptr, format, args);
  va_end(args);
  if (sent < 0) {
    ZLOG_ERROR("Error: cannot send command to send file_b %s", format);
    return sent - 200;
  }

  uint8_t length_bytes[kLengthSize];
  encode_be32(length, length_bytes);
  if (write_n(fd, length_bytes, kLengthSize) != static_cast<ssize_t>(kLengthSize)) {
    ZLOG_ERROR("Error: cannot send len %s %s", path, strerror(errno));
    return -2;
  }

  FdGuard file(open_file(path, O_RDONLY, 0));
  if (file.get() < 0) {
    ZLOG_ERROR("Error: cannot open file %s", path);
    return -4;
  }
  {
    // The inner scope limits the blocked signal to the sendfile loop; the early return inside it
    // restores the mask too.
    SigpipeBlock no_sigpipe;
    off_t offset = 0;
    uint64_t done = 0;
    while (done < length) {
      // sendfile advances `offset` itself and leaves the descriptor's own position alone; `done`
      // counts the same bytes for the loop.
      const ssize_t copied = sendfile(fd, file.get(), &offset, static_cast<size_t>(length - done));
      if (copied < 0 && errno == EINTR) continue;
      // Zero means the file ended before the announced length, for instance because it was
      // shortened after stat. It must end the loop, which would otherwise spin forever. Zero
      // returns -300, and an error of -1 returns -301.
      if (copied <= 0) {
        ZLOG_ERROR("Error: cannot sendfile %s ret=%d, %lu %u", path, static_cast<int>(copied),
                   static_cast<unsigned long>(done), length);
        return static_cast<int>(copied) - 300;
      }
      done += static_cast<uint64_t>(copied);
    }
  }

  if (lseek(file.get(), 0, SEEK_SET) != 0) {
    ZLOG_ERROR("Error: cannot read file %s %d vs %d", path, 0, 0);
    return -5;
  }
  Md5 md5;
  char piece[kDigestReadSize];
  uint64_t remaining = length;
  while (remaining > 0) {
    // Asking for no more than remains keeps the digest to the announced bytes: 2500 bytes are read
    // as 1024, 1024 and 452.
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(remaining, kDigestReadSize));
    const ssize_t got = recv_n(file.get(), piece, asked, -1);
    if (got != static_cast<ssize_t>(asked)) {
      ZLOG_ERROR("Error: cannot read file %s %d vs %d", path, static_cast<int>(got), static_cast<int>(asked));
      return -5;
    }
    (void)md5.update(piece, asked);
    remaining -= asked;
  }
  char digest[kMd5TextSize];
  if (!md5.finish_text(digest)) {
    ZLOG_ERROR("Error: cannot send md5 %s, %d", path, -1);
    return -6;
  }
  const ssize_t digest_sent = write_n(fd, digest, kMd5TextSize);
  if (digest_sent != static_cast<ssize_t>(kMd5TextSize)) {
    ZLOG_ERROR("Error: cannot send md5 %s, %d", path, static_cast<int>(digest_sent));
    return -6;
  }

  uint8_t ack_bytes[kLengthSize];
  if (recv_n(fd, ack_bytes, kLengthSize, 0) != static_cast<ssize_t>(kLengthSize)) {
    ZLOG_ERROR("Error: recv ack failed");
    return -7;
  }
  const uint32_t ack = decode_be32(ack_bytes);
  // The peer answers with a byte count in the same big-endian form; any other number fails the
  // transfer, even though all the data was handed to the socket.
  if (ack != length) {
    ZLOG_ERROR("Error: size mismatch %u vs %u, failed to send", ack, length);
    return -8;
  }
  return 0;
}

}  // namespace zelvar
