/*
 * Wraps POSIX calls and checks HTTP replies for the rest of the client: thread priority, file
 * opening, directory listing, clocks and UDP sockets. The two reply checks find their values
 * through the same header search, which stops at the blank line, so text in a body cannot pass for
 * a header. State kept between calls is limited to the real-time switch and the cached environment
 * answer, both consulted when a thread asks for a raised priority. Failures are mostly logged here
 * and reported as negative results.
 */
#include "zelv_utils/utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("utils");

namespace zelvar {
namespace {

std::atomic<bool> g_rt_priority_setting{true};

bool rt_priority_disabled_by_environment() {
  // The variable is read once, on the first call, and the answer is kept, so later changes to the
  // environment have no effect. Exactly "1" disables; "true" or an empty value does not.
  static const bool disabled = [] {
    const char* value = getenv("ZELV_DISABLE_RT_PRIORITY");
    return value != nullptr && strcmp(value, "1") == 0;
  }();
  return disabled;
}

// Position just past the header block ("\r\n\r\n"), or npos.
size_t header_block_end(std::string_view reply) {
  const size_t blank_line = reply.find("\r\n\r\n");
  // For "A: 1\r\n\r\nbody" the blank line is found at 4 and the body starts at 8.
  return blank_line == std::string_view::npos ? blank_line : blank_line + 4;
}

// Finds `name` followed by ": " and a value within the header block (the whole reply while the block is not
// complete). Returns the value's offset, or npos when the header is absent.
size_t find_header_value(std::string_view reply, std::string_view name) {
  const size_t block_end = header_block_end(reply);
  // While no blank line has arrived, block_end is npos and substr yields the whole reply.
  const std::string_view block = reply.substr(0, block_end);
  const size_t at = block.find(name);
  if (at == std::string_view::npos) return at;
  // The offset can lie at or past the end of the reply when the text stops right after the name,
  // so callers must compare it with the size before reading.
  return at + name.size() + 2;  // name, colon, one blank
}

// A decimal version value that lies wholly in the reply: at least one digit and a non-digit after it. Returns
// false when the value runs into the end of the received text (not complete yet); an unreadable value is 0.
bool read_version_value(std::string_view reply, std::string_view name, unsigned& value) {
  const size_t start = find_header_value(reply, name);
  if (start == std::string_view::npos || start >= reply.size()) return false;
  size_t end = start;
  while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
  // Digits that touch the end may be cut off: "12" could be the start of "123".
  if (end == reply.size()) return false;
  uint64_t parsed = 0;
  for (size_t i = start; i < end; ++i) {
    parsed = parsed * 10 + static_cast<uint64_t>(reply[i] - '0');
    // Clamping after each digit keeps the next multiplication within 64 bits; 99999999999 ends as
    // 4294967295.
    if (parsed > 0xFFFFFFFFu) parsed = 0xFFFFFFFFu;
  }
  value = static_cast<unsigned>(parsed);
  return true;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data. A change affects later
// set_thread_priority calls, not threads already raised.
void set_rt_priority_enabled(bool enabled) { g_rt_priority_setting.store(enabled, std::memory_order_relaxed); }

bool rt_priority_enabled() {
  return g_rt_priority_setting.load(std::memory_order_relaxed) && !rt_priority_disabled_by_environment();
}

// The sign of the change picks the policy: positive adds to the current priority under SCHED_FIFO,
// negative moves the thread to SCHED_IDLE whatever its size, and zero changes nothing. The pthread
// calls return their error code instead of setting errno, hence strerror(rc).
int set_thread_priority(int32_t priority_change) {
  const pthread_t self = pthread_self();
  int policy = 0;
  struct sched_param param {};
  int rc = pthread_getschedparam(self, &policy, &param);
  if (rc != 0) {
    ZLOG_ERROR("strerror: '%s' getschedparam %d", strerror(rc), rc);
    return -1;
  }
  if (priority_change == 0) return 0;

  int target;
  int target_policy;
  if (priority_change > 0) {
    if (!rt_priority_enabled()) {
      ZLOG_INFO("real-time priority disabled, thread priority stays %d (%d)", param.sched_priority, policy);
      // A disabled real-time setting counts as success, so callers need not treat it as an error.
      return 0;
    }
    // The sum is taken in 64 bits so a large change cannot overflow. A change of 20 on priority 0
    // gives 20; 50 on 60 is capped at 99.
    const int64_t wanted = static_cast<int64_t>(param.sched_priority) + priority_change;
    target = wanted > 98 ? 99 : (wanted < 1 ? 0 : static_cast<int>(wanted));
    target_policy = SCHED_FIFO;
  } else {
    // SCHED_IDLE accepts no static priority other than 0.
    target = 0;
    target_policy = SCHED_IDLE;
  }

  param.sched_priority = target;
  rc = pthread_setschedparam(self, target_policy, &param);
  if (rc != 0) {
    ZLOG_WARN("strerror: '%s' setschedparam(%d)", strerror(rc), target);
    return -1;
  }
  rc = pthread_getschedparam(self, &policy, &param);
  if (rc != 0) {
    ZLOG_ERROR("strerror: '%s' getschedparam 2 %d", strerror(rc), rc);
    return -1;
  }
  if (param.sched_priority != target) {
    ZLOG_ERROR("current priority=%d (%d), target is %d", param.sched_priority, policy, target);
    return -1;
  }
  ZLOG_INFO("set thread priority to %d (%d)", param.sched_priority, policy);
  return 0;
}

// The running value passes from one call to the next and is inverted once at the end, so text and
// constant count as one run of bytes. With mix set, the text takes the place that prefix has in
// check_http_crc32.
uint32_t calc_http_crc32(const char* text, uint32_t length, bool mix) {
  uint32_t crc = calc_crc32c(0xFFFFFFFFu, text, length);
  if (mix) crc = calc_crc32c(crc, kZelvHttpChecksumConstant, sizeof(kZelvHttpChecksumConstant));
  return ~crc;
}

// Returns 0 for a match, 1 when the reply carries no checksum and -1 for a mismatch or an
// incomplete reply. The sum covers the body alone, preceded by the prefix and the constant when a
// prefix is given.
int check_http_crc32(std::string_view reply, const char* prefix) {
  constexpr size_t kValueLength = 8;
  const size_t value_at = find_header_value(reply, kZelvCrcHeader);
  if (value_at == std::string_view::npos) return 1;       // no checksum: callers accept the reply
  if (value_at + kValueLength > reply.size()) return -1;  // the value has not been received whole
  const std::string_view received = reply.substr(value_at, kValueLength);

  const size_t body_at = header_block_end(reply);
  if (body_at == std::string_view::npos) {
    ZLOG_WARN("Can't find \\r\\n\\r\\n");
    return -1;
  }
  const std::string_view body = reply.substr(body_at);
  uint32_t crc = 0xFFFFFFFFu;
  if (prefix != nullptr) {
    crc = calc_crc32c(crc, prefix, strlen(prefix));
    crc = calc_crc32c(crc, kZelvHttpChecksumConstant, sizeof(kZelvHttpChecksumConstant));
  }
  crc = calc_crc32c(crc, body.data(), body.size());

  char computed[16];
  // The width pads short values with leading blanks, so 0x1a2b becomes four blanks and "1a2b", and
  // the comparison is always over eight characters.
  snprintf(computed, sizeof(computed), "%8x", ~crc);
  if (received == std::string_view(computed, kValueLength)) return 0;
  const std::string received_text(received);
  ZLOG_WARN("CRC check failed. calc_crc32 %s != recv_crc32 %s", computed, received_text.c_str());
  return -1;
}

// A missing or cut-off major version passes as compatible. A newer major is refused, an older one
// is accepted without looking at the minor, and a newer minor only logs a warning.
int check_http_version(std::string_view reply) {
  unsigned major = 0;
  if (!read_version_value(reply, kZelvMajorVersionHeader, major)) return 0;
  if (major > kZelvHttpMajorVersion) {
    ZLOG_ERROR("please upgrade client sdk, lidar protocol major version:%u sdk major version:%u", major,
               kZelvHttpMajorVersion);
    return -1;
  }
  if (major < kZelvHttpMajorVersion) return 0;
  unsigned minor = 0;
  if (read_version_value(reply, kZelvMinorVersionHeader, minor) && minor > kZelvHttpMinorVersion) {
    ZLOG_WARN("please upgrade client sdk, lidar protocol minor version:%u sdk minor version:%u", minor,
              kZelvHttpMinorVersion);
  }
  return 0;
}

int is_valid_ip(const char* address) {
  if (address == nullptr || address[0] == '\0' || strcmp(address, "0.0.0.0") == 0) return 0;
  // The interface name "eth0" is accepted as it stands; other host or interface names fail
  // inet_pton, which takes dotted decimal only.
  if (strcmp(address, "eth0") == 0) return 1;
  struct in_addr parsed {};
  return inet_pton(AF_INET, address, &parsed) == 1 ? 1 : 0;
}

int open_file(const char* path, int32_t flags, int32_t mode) {
  int fd = ::open(path, flags, static_cast<mode_t>(mode));
  if (fd >= 0) {
    ZLOG_INFO("open %s", path);
    return fd;
  }
  // Saved at once because logging may overwrite errno.
  const int open_errno = errno;
  ZLOG_INFO("cannot open %s", path);
  // Only an existing file named relative to the caller's directory is looked up under $PWD; an absolute path
  // or a file being created means exactly what it says.
  if (path[0] == '/' || (flags & O_CREAT) != 0) {
    ZLOG_ERROR("strerror: '%s' cannot open %s", strerror(open_errno), path);
    return -1;
  }
  const char* pwd = getenv("PWD");
  if (pwd == nullptr) {
    ZLOG_ERROR("cannot get pwd, cannot open file");
    return -3;
  }
  // With PWD "/home/u", the path "a.bin" is retried as "/home/u/a.bin".
  const std::string full_path = std::string(pwd) + "/" + path;
  fd = ::open(full_path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    ZLOG_ERROR("strerror: '%s' cannot open %s", strerror(errno), full_path.c_str());
    return -1;
  }
  ZLOG_INFO("open %s", full_path.c_str());
  return fd;
}

int close_fd(int fd) { return ::close(fd); }

// Matches are appended, so earlier contents of out stay. The pattern is a plain substring, not a
// wildcard; an empty one matches every entry, "." and ".." included. The order is whatever readdir
// gives.
int list_dir_files(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    ZLOG_ERROR("open dir %s error", dir.c_str());
    return -1;
  }
  const char* separator = (!dir.empty() && dir.back() == '/') ? "" : "/";
  while (const struct dirent* entry = readdir(handle)) {
    if (strstr(entry->d_name, pattern.c_str()) != nullptr) out.push_back(dir + separator + entry->d_name);
  }
  closedir(handle);
  return 0;
}

std::string get_time_string(const std::string& format) {
  const time_t now = time(nullptr);
  struct tm local {};
  char text[80];
  if (localtime_r(&now, &local) == nullptr) return std::string();
  // strftime returns 0 when the result does not fit in the buffer, which gives an empty string.
  const size_t length = strftime(text, sizeof(text), format.c_str(), &local);
  return std::string(text, length);
}

// This clock is unrelated to the time of day and is not slewed by NTP, so use it for differences.
uint64_t monotonic_raw_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// On success the caller owns the descriptor. Port 0 passes the range check and lets the kernel
// choose a free port.
int bind_udp_port(int32_t port, const std::vector<UdpSocketOption>& options, UdpPortSharing sharing) {
  if (port < 0 || port > 65535) {
    ZLOG_ERROR("failed to bind to port:%d, not a UDP port", port);
    errno = EINVAL;
    return -1;
  }
  // Every failure leaves its errno for the caller's message (the log line and the close must not change it).
  auto fail = [](int fd, int error) {
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  };
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    ZLOG_ERROR("strerror: '%s' udp listener socket creation error %d", strerror(error), fd);
    return fail(-1, error);
  }
  const int reuse = 1;
  // Address reuse must be set before bind to have an effect on it.
  if (sharing == UdpPortSharing::kShared && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
    const int error = errno;
    ZLOG_ERROR("udp listener set reuse address error");
    return fail(fd, error);
  }
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ZLOG_ERROR("strerror: '%s' failed to bind to port:%d", strerror(error), port);
    return fail(fd, error);
  }
  // Options are applied after bind, in the given order. The first refusal closes the socket, so a
  // partly configured one is never returned.
  for (const UdpSocketOption& option : options) {
    if (setsockopt(fd, option.level, option.option_name, option.value, option.value_length) != 0) {
      const int set_errno = errno;
      const char* text = option.option_text != nullptr ? option.option_text : "";
      ZLOG_INFO("opt: %d, %d, %p, %u, %s", option.level, option.option_name, option.value, option.value_length, text);
      ZLOG_ERROR("strerror: '%s' setsockopt %s error %hu", strerror(set_errno), text,
                 static_cast<unsigned short>(port));
      return fail(fd, set_errno);
    }
  }
  return fd;
}

}  // namespace zelvar
