/*
 * Acts as a TCP client: it opens connections, fetches a URL by HTTP GET, and sends newline-ended
 * text commands whose replies end with an empty line. Connections opened here come from
 * get_connection(), which repeats connect_once() while the peer refuses and time remains.
 * get_url() collects header and body in the caller's buffer and returns 0 only after the length,
 * version and checksum tests. The command functions share send_command_v() and differ in who opens
 * the socket and what becomes of the reply. get_url() and open_tcp_connection() leave the text of
 * a failure in a per-thread string.
 */
#include "zelv_utils/net_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelv_utils/http_checksum.h"
#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"

ZELV_LOG_FILE_NAME("net_manager");

namespace zelvar {
namespace {

constexpr double kRefusedRetryPause = 0.01;      // seconds between attempts after a refused connection
// Repeated subtraction of 0.01 leaves a rounding residue; time left at or below this counts as
// used up.
constexpr double kRefusedRetryRemainder = 0.00001;
constexpr double kMaxWaitSeconds = INT_MAX / 1000.0;  // poll takes an int of milliseconds
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr size_t kHeaderEndLength = 4;

// The socket is closed when a connect attempt fails; the descriptor is handed out only on success.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) close_fd(fd_);
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value));
}

double sane_timeout(double t) {
  if (!(t >= 0.0)) return 0.0;  // negative or NaN: no receive time-out, no wait
  return t > kMaxWaitSeconds ? kMaxWaitSeconds : t;
}

// Waits until `fd` is writable: 1 ready, 0 nothing within the wait, -1 failure. Interrupted waits start again
// with the whole wait.
int wait_writable(int fd, double t) {
  // sane_timeout() has capped t, so the product fits an int: 0.25 becomes 250 ms, and less than 1
  // ms becomes 0, which polls once without waiting.
  const int wait_ms = static_cast<int>(t * 1000.0);
  for (;;) {
    struct pollfd entry {};
    entry.fd = fd;
    entry.events = POLLOUT;
    const int ready = poll(&entry, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    // poll() also reports a failed connect as ready, so 1 means the attempt is over, not that it
    // succeeded.
    return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
  }
}

// One connection attempt: a connected blocking socket, a NetConnectError, or kConnRefused when the peer
// refused (the caller decides whether to try again).
int connect_once(const char* ip, uint16_t port, int recv_buffer_size, double t) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZLOG_ERROR("strerror: '%s' Error: Could not create socket %d, fd=%d", strerror(errno), errno, fd);
    return kConnSocket;
  }
  SocketCloser closer(fd);

  struct sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  // Takes numeric addresses only, with no name lookup; 0 means the text is not an address.
  const int converted = inet_pton(AF_INET, ip, &peer.sin_addr);
  if (converted != 1) {
    ZLOG_ERROR("strerror: '%s' inet_pton error %d", strerror(errno), converted);
    return kConnAddress;
  }

  if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
    ZLOG_ERROR("%s cannot setsockopt keepalive", ip);
    return kConnKeepAlive;
  }
  if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
    ZLOG_ERROR("%s cannot setsockopt tcp_nodelay", ip);
    return kConnNoDelay;
  }
  if (set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1) != 0) {
    ZLOG_ERROR("%s cannot setsockopt tcp_quickack", ip);
    return kConnQuickAck;
  }
  // Set before connect() because TCP settles its window scaling during the handshake.
  if (set_int_option(fd, SOL_SOCKET, SO_RCVBUF, recv_buffer_size) != 0) {
    ZLOG_ERROR("%s cannot setsockopt rcvbuf", ip);
    return kConnRecvBuffer;
  }
  // A zero timeval would mean no time-out at all, the same as not setting one. 2.5 splits into 2
  // seconds and 500000 microseconds.
  if (t != 0.0) {
    struct timeval receive_timeout {};
    receive_timeout.tv_sec = static_cast<time_t>(t);
    receive_timeout.tv_usec = static_cast<suseconds_t>((t - static_cast<double>(receive_timeout.tv_sec)) * 1e6);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout)) != 0) {
      ZLOG_ERROR("Error: setsockopt");
      return kConnRecvTimeout;
    }
  }

  // Non-blocking just for the connect, so that poll() can limit the wait to t.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    ZLOG_ERROR("Error: fcntl F_GETFL");
    return kConnGetFlags;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ZLOG_ERROR("Error: fcntl F_SETFL");
    return kConnSetNonBlocking;
  }

  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&peer), sizeof(peer)) != 0) {
    // A refusal reported at once is the same refusal a pending connection reports later.
    if (errno == ECONNREFUSED) return kConnRefused;
    if (errno != EINPROGRESS) {
      ZLOG_ERROR("strerror: '%s' error=%d", strerror(errno), errno);
      return kConnImmediateError;
    }
    const int ready = wait_writable(fd, t);
    if (ready < 0) {
      ZLOG_ERROR("strerror: '%s' read %d", strerror(errno), ready);
      return kConnWait;
    }
    if (ready == 0) {
      // poll() sets no errno when time runs out, so one is set here for the log line.
      errno = ETIMEDOUT;
      ZLOG_ERROR("strerror: '%s' get_connection timeout for %0.5fs, fd: %d", strerror(errno), t, fd);
      return kConnTimeout;
    }
    // Being writable does not tell success from failure; SO_ERROR holds the outcome, with 0 for
    // connected.
    int pending = 0;
    socklen_t pending_size = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_size) != 0) {
      ZLOG_ERROR("Error: getsockopt");
      return kConnPendingError;
    }
    if (pending == ECONNREFUSED) return kConnRefused;
    if (pending != 0) {
      ZLOG_WARN("connect valopt %d", pending);
      return kConnFailed;
    }
  }

  // Back to blocking mode: later reads are meant to wait up to SO_RCVTIMEO, and in non-blocking
  // mode they would return EAGAIN at once.
  const int connected_flags = fcntl(fd, F_GETFL, 0);
  if (connected_flags < 0) {
    ZLOG_ERROR("Error: fcntl F_GETFL");
    return kConnGetFlagsAfter;
  }
  if (fcntl(fd, F_SETFL, connected_flags & ~O_NONBLOCK) < 0) {
    ZLOG_ERROR("Error: fcntl F_SETFL");
    return kConnSetBlocking;
  }
  return closer.release();
}

// Reads what the socket offers; repeats on a signal. The read's result.
ssize_t read_some(int fd, char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(fd, buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// Position of `needle` within [text, text + length), or npos.
size_t find_in(const char* text, size_t length, std::string_view needle) {
  const void* found = memmem(text, length, needle.data(), needle.size());
  return found == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(found) - text);
}

enum class ContentLength { kFound, kMissing, kBad };

// Content-Length of a complete header block: a decimal number of digits only after the colon and its blanks.
// A negative, signed or non-numeric value is kBad (it is never read into a signed type that could overflow); a
// number too large for 64 bits saturates (and is then too large for any buffer).
ContentLength read_content_length(const char* header, size_t header_length, uint64_t* value) {
  size_t at = find_in(header, header_length, "Content-Length:");
  if (at == std::string_view::npos) at = find_in(header, header_length, "content-length:");
  if (at == std::string_view::npos) return ContentLength::kMissing;
  const char* number = header + at + strlen("Content-Length:");
  const char* const end = header + header_length;
  while (number < end && (*number == ' ' || *number == '\t')) ++number;
  // Requiring a first digit leaves from_chars only two outcomes, a value or out of range. It stops
  // at the first non-digit, such as the carriage return that ends the line.
  if (number == end || *number < '0' || *number > '9') return ContentLength::kBad;
  const std::from_chars_result parsed = std::from_chars(number, end, *value);
  // from_chars leaves the value unchanged when the number is out of range, so the saturated value
  // is stored by hand.
  if (parsed.ec == std::errc::result_out_of_range) *value = UINT64_MAX;
  return ContentLength::kFound;
}

// The checksum test over the complete reply: the header block with its end and exactly content-length body bytes.
bool checksum_check_passes(const char* reply, size_t header_length, size_t total_length) {
  // A reply without the checksum header passes: the test applies only when the sender supplied
  // one.
  const std::string_view header(reply, header_length);
  // Only a checksum header of the header block counts; the body may hold any text.
  if (header.find(kZelvCrcHeader) != std::string_view::npos &&
      check_http_crc32(std::string_view(reply, total_length)) != 0) {
    ZLOG_WARN("crc32 check failed.");
    return false;
  }
  return true;
}

// The LiDAR's protocol version, over the header text received so far: false (and "upgrade sdk version.") when it
// is newer than this client's. Runs before any other test of the reply, whose failure a newer LiDAR would explain.
bool version_check_passes(const char* reply, size_t length) {
  if (check_http_version(std::string_view(reply, length)) == 0) return true;
  ZLOG_ERROR("upgrade sdk version.");
  return false;
}

}  // namespace

int zelv_inet_pton(const char* text, void* out) { return inet_pton(AF_INET, text, out); }

namespace {
// One text per thread, so a failure in one thread does not overwrite what another is about to
// read.
thread_local std::string t_last_failure;  // NetManager::last_failure of this thread
}  // namespace

std::string NetManager::last_failure() { return t_last_failure; }

void NetManager::set_last_failure(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  t_last_failure = n < 0 ? std::string() : std::string(text);
}

// Codes with a known cause get a fixed text and ignore error. For the others the errno value is
// translated, or the code itself is shown when that value is 0.
std::string NetManager::connect_failure_text(int code, int error) {
  switch (code) {
    case kConnRefused:
      return "connection refused";
    case kConnTimeout:
      return "no answer within the time-out";
    case kConnAddress:
      return "not a dotted IPv4 address";
    default:
      break;
  }
  return error != 0 ? std::string(strerror(error)) : "connection failed (" + std::to_string(code) + ")";
}

// Accepts an address alone or address:port. A port in the text replaces the argument, so ":9000"
// wins over a given 80, while ":70000" is logged and the argument is kept.
NetManager::NetManager(const char* ip_addr, uint16_t port, double timeout) {
  // The zero fill supplies the terminator, as the copies below bring none; the length check leaves
  // room for it.
  memset(ip_, 0, sizeof(ip_));
  ZELV_CHECK(ip_addr != nullptr, "null ip_addr");
  ZELV_CHECK(strlen(ip_addr) < sizeof(ip_), "Invalid ip_addr:port %s:%hu", ip_addr, port);
  const char* colon = strchr(ip_addr, ':');
  if (colon == nullptr) {
    memcpy(ip_, ip_addr, strlen(ip_addr));
  } else {
    memcpy(ip_, ip_addr, static_cast<size_t>(colon - ip_addr));
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so an old value has to be removed
    // first.
    errno = 0;
    const long given = strtol(colon + 1, &end, 10);
    // A port out of the 16-bit range is refused, never cut to its low bits.
    if (end != colon + 1 && errno == 0 && given >= 1 && given <= 65535) {
      port = static_cast<uint16_t>(given);
    } else {
      ZLOG_ERROR("Invalid ip_addr:port %s", ip_addr);
    }
  }
  port_ = port;
  timeout_ = timeout >= kNetMinTimeout ? timeout : kNetMinTimeout;  // NaN too becomes the minimum
}

// Returns a connected blocking socket that the caller has to close, or a negative kConn code. Just
// a refusal is tried again: with a time-out of 0.03, a peer that keeps refusing gets three
// attempts, and with 0 it gets one.
int NetManager::get_connection(const char* ip, uint16_t port, int recv_buffer_size, double timeout) {
  double t = sane_timeout(timeout);
  for (;;) {
    // Each retry passes the reduced t, so the socket that finally connects has the remaining time
    // as both its connect wait and its receive time-out.
    const int result = connect_once(ip, port, recv_buffer_size, t);
    if (result != kConnRefused) return result;
    // Only these pauses count against the time-out; the connect waits do not.
    usleep(static_cast<useconds_t>(kRefusedRetryPause * 1e6));
    t -= kRefusedRetryPause;
    if (!(t > kRefusedRetryRemainder)) {
      ZLOG_ERROR("ECONNREFUSED");
      return kConnRefused;
    }
  }
}

// Shifts a connect failure down by 200, so a code of -3 would be returned as -203; a socket is
// returned unchanged.
int NetManager::open_tcp_connection(int recv_buffer_size, double timeout) {
  const int fd = get_connection(ip_, port_, recv_buffer_size, timeout);
  if (fd < 0) {
    // Saved first, because the calls that build the text may change errno.
    const int error = errno;
    set_last_failure("cannot connect to %s:%u: %s", ip_, static_cast<unsigned>(port_),
                     connect_failure_text(fd, error).c_str());
  }
  return fd < 0 ? fd - 200 : fd;
}

// Returns 0 for a complete reply whatever its HTTP status, so the caller has to look at *status: a
// 404 with a valid body also gives 0. Any other result is a failure code, and from the connect
// attempt on last_failure() gives the reason.
int NetManager::get_url(const char* url, char* buffer, size_t buffer_size, int* status, char** body,
                        int* content_length, uint16_t port, double timeout) const {
  const char* url_text = url != nullptr ? url : "";
  if (buffer_size <= 1) {
    if (buffer_size == 1) buffer[0] = '\0';
    ZLOG_ERROR("cannot get_url %s with %zu size buffer", url_text, buffer_size);
    return kUrlBadBuffer;
  }
  ZELV_CHECK(buffer != nullptr && status != nullptr, "%p %p", static_cast<void*>(buffer),
             static_cast<void*>(status));
  if (port == 0) port = port_;

  // The request is formatted before connecting, so a request that does not fit is never half sent.
  char request[kHttpRequestBufferSize];
  memset(request, 0, sizeof(request));
  const uint32_t request_crc =
      url != nullptr ? calc_http_crc32(url, static_cast<uint32_t>(strlen(url)), true) : 0;
  const int request_length = snprintf(request, sizeof(request),
                                      "GET %s HTTP/1.1\r\n"
                                      "Cache-Control: no-cache\r\n"
                                      "Contest-length: 0\r\n"
                                      "Content-Type: text/html\r\n"
                                      "X-ZELV-CRC32: %8x\r\n"
                                      "X-ZELV-MAJOR-VERSION: %u\r\n"
                                      "X-ZELV-MINOR-VERSION: %u\r\n"
                                      "Connection: Closed\r\n"
                                      "\r\n",
                                      url_text, request_crc, kZelvHttpMajorVersion, kZelvHttpMinorVersion);
  // snprintf returns the length it wanted to write, so a value of at least the buffer size means
  // the request was cut.
  if (request_length < 0 || static_cast<size_t>(request_length) >= sizeof(request)) {
    ZLOG_ERROR("cannot get_url %s: request too long", url_text);
    return kUrlBadBuffer;
  }

  ZLOG_INFO("Requesting %s from %s:%d", url_text, ip_, port);
  const int fd = get_connection(ip_, port, kNetRecvBufferSize, timeout);
  // Unlike in open_tcp_connection(), the connect code is returned without the shift by 200.
  if (fd < 0) {
    const int error = errno;
    ZLOG_ERROR("strerror: '%s' Error opening HTTP connection (%s:%d)", strerror(error), ip_, port);
    set_last_failure("cannot connect to %s:%u: %s", ip_, static_cast<unsigned>(port),
                     connect_failure_text(fd, error).c_str());
    return fd;
  }
  // Any failure from here on is the reply's (or the sending's): the failure text says which.
  const auto reply_failure = [&](int code, const std::string& why) {
    set_last_failure("no valid reply to GET %s from %s:%u: %s", url_text, ip_, static_cast<unsigned>(port),
                     why.c_str());
    return code;
  };
  SocketCloser closer(fd);

  const ssize_t sent = write_n(fd, request, static_cast<size_t>(request_length));
  if (sent != request_length) {
    ZLOG_ERROR("Error sending %s (%d != %d)", url_text, static_cast<int>(sent), request_length);
    return reply_failure(sent < 0 ? static_cast<int>(sent) : -1, "the request could not be sent");  // never positive
  }

  // The outputs get their defaults only now; after an earlier failure they keep what the caller
  // had. From here *status is 500 until a status line has been read.
  if (body != nullptr) *body = nullptr;
  if (content_length != nullptr) *content_length = 0;
  *status = 500;

  // The last byte of the buffer is kept for the terminator.
  const size_t capacity = buffer_size - 1;
  size_t received = 0;
  buffer[0] = '\0';
  size_t header_length = 0;  // up to and including the header end
  uint64_t announced = 0;
  for (;;) {
    if (received == capacity) {
      // The version lines may have arrived whole even so.
      if (!version_check_passes(buffer, received)) {
        return reply_failure(kUrlCheckFailed, "its protocol version is not this library's");
      }
      ZLOG_ERROR("not enough buffer to get_url %s. buffer_size=%zu", url_text, buffer_size);
      return reply_failure(kUrlHeaderTooBig, "its header does not end within " + std::to_string(capacity) + " bytes");
    }
    const ssize_t got = read_some(fd, buffer + received, capacity - received);
    if (got <= 0) {
      // Logging may change errno, and the tests below still need it.
      const int error = errno;
      ZLOG_WARN("strerror: '%s' read_ret %d, fd=%d", got == 0 ? "peer closed" : strerror(error), static_cast<int>(got),
                fd);
      if (got == 0) return reply_failure(kUrlReadFailed, "the connection was closed before the reply's header ended");
      // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK even on a blocking socket.
      if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
        return reply_failure(kUrlReadFailed, "no reply within the time-out");
      }
      return reply_failure(kUrlReadFailed, std::string("reading the reply failed: ") + strerror(error));
    }
    // The header end may straddle two reads: search again from just before the new bytes.
    const size_t search_from = received >= kHeaderEndLength - 1 ? received - (kHeaderEndLength - 1) : 0;
    received += static_cast<size_t>(got);
    // Keeps the buffer a C string for sscanf and the log lines; received is at most capacity, so
    // the index is in range.
    buffer[received] = '\0';
    const size_t end_at = find_in(buffer + search_from, received - search_from, kHeaderEnd);
    if (end_at == std::string_view::npos) continue;
    // end_at counts from search_from. With 10 bytes held before this read, the search starts at 7;
    // if the header end begins there, end_at is 0 and header_length is 7 + 0 + 4 = 11.
    header_length = search_from + end_at + kHeaderEndLength;
    if (!version_check_passes(buffer, header_length)) {
      return reply_failure(kUrlCheckFailed, "its protocol version is not this library's");
    }

    int minor_version = 0;
    int http_status = 0;
    // Both numbers must be read: "HTTP/1.1 200 OK" gives 1 and 200.
    if (sscanf(buffer, "HTTP/1.%d %d ", &minor_version, &http_status) < 2) {
      ZLOG_WARN("bad response from %s. response=%s", ip_, buffer);
      return reply_failure(kUrlBadStatusLine, "a bad status line");
    }
    *status = http_status;
    const ContentLength length_found = read_content_length(buffer, header_length, &announced);
    if (length_found == ContentLength::kMissing) {
      ZLOG_WARN("no content-length: %s", buffer);
      return reply_failure(kUrlNoContentLength, "no Content-Length");
    }
    if (length_found == ContentLength::kBad) {
      // The header block is complete: reading on cannot make the value a length.
      ZLOG_WARN("bad content-length: %s", buffer);
      return reply_failure(kUrlNoContentLength, "a Content-Length that is no length");
    }
    break;
  }

  // Unsigned arithmetic on lengths that are all known to be in range: nothing here can overflow.
  char* const body_start = buffer + header_length;
  const uint64_t body_received = received - header_length;
  const uint64_t free_space = capacity - received;  // room left for body bytes
  // Also guards the subtraction below, which would otherwise wrap to a huge unsigned value.
  if (announced < body_received) {
    ZLOG_WARN("received too much %s %d %d %llu", url_text, static_cast<int>(received),
              static_cast<int>(header_length), static_cast<unsigned long long>(announced));
    return reply_failure(kUrlBodyTooLong, "a body longer than its Content-Length " + std::to_string(announced));
  }
  const uint64_t remaining = announced - body_received;
  // The INT_MAX limit is there for *content_length, an int. With a 1000-byte buffer, a 200-byte
  // header and 300 bytes received, 699 are free: an announced 799 leaves exactly 699 to read and
  // fits, 800 does not.
  if (announced > static_cast<uint64_t>(INT_MAX) || remaining > free_space) {
    ZLOG_ERROR("not enough buffer to get_url %s. buffer_size=%zu response=%s received=%d content_length=%llu",
               url_text, buffer_size, buffer, static_cast<int>(received), static_cast<unsigned long long>(announced));
    return reply_failure(kUrlBodyTooBig, "a body of " + std::to_string(announced) + " bytes, more than the " +
                                             std::to_string(capacity - header_length) + " bytes of room");
  }
  if (remaining > 0) {
    if (recv_n(fd, buffer + received, static_cast<size_t>(remaining), 0) != static_cast<ssize_t>(remaining)) {
      ZLOG_WARN("cannot received full %s", url_text);
      return reply_failure(kUrlBodyIncomplete,
                           "the connection ended before the body's Content-Length " + std::to_string(announced));
    }
    received += static_cast<size_t>(remaining);
    buffer[received] = '\0';
  }

  // The checks run once, over exactly the header block and the announced body, however TCP split them.
  if (!checksum_check_passes(buffer, header_length, received)) {
    return reply_failure(kUrlCheckFailed, "its checksum does not match");
  }

  // The body lies inside the caller's buffer, directly after the header, so it lives as long as
  // the buffer and must not be freed by itself.
  if (body != nullptr) *body = body_start;
  if (content_length != nullptr) *content_length = static_cast<int>(announced);
  t_last_failure.clear();
  return 0;
}

// All or nothing: returns n, or -1 on an error, a time-out or a peer that closes early, without
// telling how many bytes had arrived. Flags of 0 or -1 use read(), which also works on descriptors
// that are not sockets.
ssize_t NetManager::recv_n(int fd, void* buffer, size_t n, int flags) {
  if (n == 0) return 0;
  char* const bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = (flags == 0 || flags == -1) ? read(fd, bytes + done, n - done)
                                                     : recv(fd, bytes + done, n - done, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(n);
}

// Repeats until all n bytes are out, since one send may take only part: of 100 bytes it may accept
// 60, and the next call offers the other 40. A failure result does not tell how much was already
// sent.
ssize_t NetManager::write_n(int fd, const void* buffer, size_t n) {
  if (n == 0) return 0;
  const char* const bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  bool is_socket = true;
  while (done < n) {
    // send() with MSG_NOSIGNAL so a closed peer is an error return, not a SIGPIPE; write() for other descriptors.
    ssize_t put = is_socket ? send(fd, bytes + done, n - done, MSG_NOSIGNAL) : write(fd, bytes + done, n - done);
    // The first call finds out the kind of descriptor; is_socket remembers it, so the rest goes
    // straight to write().
    if (put < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // No progress counts as failure, or the loop could spin forever.
    if (put == 0) return -1;
    if (put < 0) return put;
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(n);
}

// Sends one formatted command and, if reply is given, reads until an empty line. *reply_len
// carries the buffer size in and, on success alone, the received length out; the reply is not
// terminated then. Returns sock or a kCmd code and leaves the socket open in both cases. The call
// uses up args.
int NetManager::send_command_v(int sock, char* reply, int* reply_len, const char* format, va_list args) {
  char command[kCommandBufferSize];
  command[sizeof(command) - 1] = '\0';
  const int length = vsnprintf(command, sizeof(command) - 1, format, args);
  if (length <= 0 || length > static_cast<int>(sizeof(command) - 1)) {
    ZLOG_ERROR("Error: command too long %s", format);
    return kCmdFormat;
  }
  if (length == static_cast<int>(sizeof(command) - 1)) {
    ZLOG_ERROR("Error: command too long %s", command);
    return kCmdNoNewline;
  }
  // For a buffer of N bytes the longest accepted command has N - 2 characters: the newline then
  // takes index N - 2, where the terminator was, and the zero at N - 1 still ends the text.
  command[length] = '\n';
  const ssize_t sent = write_n(sock, command, static_cast<size_t>(length) + 1);
  if (sent != length + 1) {
    ZLOG_ERROR("Error: send failed %d", static_cast<int>(sent));
    return kCmdWrite;
  }
  if (reply == nullptr) return sock;

  ZELV_CHECK(reply_len != nullptr, "NULL pointer");
  const int reply_capacity = *reply_len;
  if (reply_capacity < 1) {
    ZLOG_ERROR("Error: invalid reply %s %d %d", command, reply_capacity, 0);
    return kCmdBadReply;
  }
  int received = 0;
  while (received < reply_capacity) {
    const ssize_t got = recv(sock, reply + received, static_cast<size_t>(reply_capacity - received), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ZLOG_ERROR("strerror: '%s'  %d", strerror(errno), static_cast<int>(got));
      return kCmdRecv;
    }
    if (got == 0) return kCmdPeerClosed;
    received += static_cast<int>(got);
    // All bytes so far are searched, because the two newlines may come in separate reads. The test
    // runs before the loop condition, so a reply that exactly fills the buffer is accepted.
    if (received >= 2 && find_in(reply, static_cast<size_t>(received), "\n\n") != std::string_view::npos) {
      *reply_len = received;
      return sock;
    }
  }
  // Overwrites the last byte received, to end the text for the log line.
  reply[reply_capacity - 1] = '\0';
  ZLOG_ERROR("Error: invalid reply %s %d %d", reply, reply_capacity, received);
  return kCmdBadReply;
}

int NetManager::send_command(int sock, char* reply, int* reply_len, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = send_command_v(sock, reply, reply_len, format, args);
  va_end(args);
  return result;
}

// On success the open socket goes to the caller, who has to close it; when the command fails it is
// closed here. Connect codes are shifted by 200 as in open_tcp_connection().
int NetManager::connect_and_send_command(char* reply, int* reply_len, const char* format, ...) {
  const int fd = get_connection(ip_, port_, kNetRecvBufferSize, timeout_);
  if (fd < 0) {
    ZLOG_ERROR("Error opening tcp connection (%s:%d), ret=%d", ip_, port_, fd);
    ZLOG_ERROR("Error: cannot send command cmd=%s", format);
    return fd - 200;
  }
  va_list args;
  va_start(args, format);
  const int result = send_command_v(fd, reply, reply_len, format, args);
  va_end(args);
  if (result < 0) {
    close_fd(fd);
    ZLOG_ERROR("Error: send command failed");
    return result;
  }
  return fd;
}

// Returns the reply as a heap string that the caller must free(), or null. A failed send or reply
// leads to one more attempt on a new connection, so the peer may see the same command twice.
char* NetManager::send_command_and_get_reply_v(const char* format, va_list args) {
  char reply[kCommandBufferSize];
  int reply_length = 0;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    const int connected = get_connection(ip_, port_, kNetRecvBufferSize, timeout_);
    if (connected < 0) {
      ZLOG_ERROR("Error opening tcp connection (%s:%d), ret=%d", ip_, port_, connected);
      ZLOG_WARN("get_connection failed in %lf second", timeout_);
      continue;
    }
    // One byte less than the buffer, to leave room for the terminator written after the loop.
    reply_length = static_cast<int>(sizeof(reply) - 1);
    va_list attempt_args;
    // A va_list cannot be read twice, so each attempt works on its own copy, and so does the error
    // text below.
    va_copy(attempt_args, args);
    const int sent = send_command_v(connected, reply, &reply_length, format, attempt_args);
    va_end(attempt_args);
    if (sent < 0) {
      close_fd(connected);
      continue;
    }
    fd = connected;
  }
  if (fd < 0) {
    char command[1024];
    va_list message_args;
    va_copy(message_args, args);
    vsnprintf(command, sizeof(command), format, message_args);
    va_end(message_args);
    command[sizeof(command) - 1] = '\0';
    ZLOG_ERROR("Error: cannot send command %s", command);
    return nullptr;
  }
  SocketCloser closer(fd);

  reply[reply_length] = '\0';
  char* const last_newline = strrchr(reply, '\n');
  // The final newline must have another before it: "ok\n\n" is accepted and becomes "ok\n", while
  // "ok\n" is refused. Testing for the start of the reply first keeps index -1 inside the array.
  if (last_newline == nullptr || last_newline == reply || last_newline[-1] != '\n') {
    ZLOG_ERROR("Error: invalid reply: %s", reply);
    return nullptr;
  }
  *last_newline = '\0';  // keeps the first newline of the closing pair
  char* const copy = strdup(reply);
  if (copy == nullptr) ZLOG_ERROR("cannot copy reply of %zu bytes", strlen(reply));
  return copy;
}

char* NetManager::send_command_and_get_reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* const reply = send_command_and_get_reply_v(format, args);
  va_end(args);
  return reply;
}

// Waits for the reply, yet reports only whether a well-formed one came: 0 or -1.
int NetManager::send_command_and_free_reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* const reply = send_command_and_get_reply_v(format, args);
  va_end(args);
  if (reply == nullptr) return -1;
  free(reply);
  return 0;
}

int NetManager::send_command_and_print_reply_v(const char* format, va_list args) {
  char* const reply = send_command_and_get_reply_v(format, args);
  if (reply == nullptr) return -1;
  // The reply is an argument, not the format, so percent signs in it are printed as they are.
  // Descriptor 1 is standard output.
  ZelvLog::fd_printf(1, "%s", reply);
  free(reply);
  return 0;
}

int NetManager::send_command_and_print_reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = send_command_and_print_reply_v(format, args);
  va_end(args);
  return result;
}

}  // namespace zelvar
