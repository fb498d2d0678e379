// System utilities of the Zelvar client library: thread priority, CRC-32C, HTTP checks, files, time text, UDP
// sockets. Free functions without state; every one may be called from any thread. Messages go through the
// library logger.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelv_utils/crc32c.h"
#include "zelv_utils/http_checksum.h"

namespace zelvar {

// Real-time priorities. They are off while ZELV_DISABLE_RT_PRIORITY=1 is in the environment or after
// set_rt_priority_enabled(false); then set_thread_priority leaves positive requests unapplied.
void set_rt_priority_enabled(bool enabled);
bool rt_priority_enabled();

// Changes the calling thread's scheduling: n > 0 SCHED_FIFO at the current priority + n (at most 99); n < 0
// SCHED_IDLE; 0 nothing. Returns 0 when the thread runs as asked (or nothing was to change), -1 otherwise.
int set_thread_priority(int32_t priority_change);

// 1 for "eth0" and for a dotted IPv4 address other than "0.0.0.0"; 0 otherwise (also for null or empty).
int is_valid_ip(const char* address);

// open(path, flags, mode). A relative path that cannot be opened, and that is not being created (no O_CREAT),
// is tried once more under $PWD. Returns the descriptor, -1 when it cannot be opened, -3 when the retry needs
// $PWD and it is not set.
int open_file(const char* path, int32_t flags, int32_t mode);
int close_fd(int fd);

// Appends dir + separator + name for every entry of `dir` whose name contains `pattern` (in the order the
// system lists them, "." and ".." included). 0, or -1 when the directory cannot be opened.
int list_dir_files(const std::string& dir, const std::string& pattern, std::vector<std::string>& out);

// The current local time printed with strftime(format), at most 79 characters (empty when longer).
std::string get_time_string(const std::string& format);
// Nanoseconds of CLOCK_MONOTONIC_RAW.
uint64_t monotonic_raw_ns();

// One socket option for bind_udp_port. The caller owns value and name.
struct UdpSocketOption {
  int32_t level;
  int32_t option_name;
  const void* value;
  uint32_t value_length;
  const char* option_text;  // used in messages only
};

// Whether other sockets may bind the port too. A unicast receiver holds its port alone, so that a second receiver
// on it fails to start instead of taking datagrams from the first; multicast receivers of a group share it.
enum class UdpPortSharing { kExclusive, kShared };

// A UDP socket bound to INADDR_ANY:port (with SO_REUSEADDR when shared) with every option applied in order; -1 on
// failure (the socket is closed again, errno says why: EADDRINUSE for a port another socket holds).
int bind_udp_port(int32_t port, const std::vector<UdpSocketOption>& options, UdpPortSharing sharing);

}  // namespace zelvar
