/*
 * Answers one text command per connection: a log download in HTTP form, a file sent to the client,
 * or a file received from it. serve() reads the command line, records it, and either writes a
 * reply set for that exact line or hands over to one of three methods. Logs, files, faults and
 * replies share one mutex; each method copies what it needs under the lock and does its socket
 * work without it, so a slow client does not hold up others. File transfers in both directions use
 * a four-byte big-endian length, the content and an MD5 text.
 */
#include "zelv_lidar_sim/service_port.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "zelv_utils/md5.h"

namespace zelv_sim {
namespace {

// The most significant byte goes first whatever the host's byte order: 1024 becomes 0, 0, 4, 0.
void put_be32(uint32_t value, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t get_be32(const uint8_t in[4]) {
  // Each byte is widened before the shift; otherwise it would be promoted to signed int, and 128
  // or more shifted by 24 would not fit.
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Reads exactly `length` bytes, first from `pending` (bytes read with the command line), then from the socket.
bool read_exact(int fd, std::string* pending, void* out, size_t length) {
  char* bytes = static_cast<char*>(out);
  const size_t from_pending = std::min(length, pending->size());
  memcpy(bytes, pending->data(), from_pending);
  // Used bytes are removed, so the next call carries on where this one ended.
  pending->erase(0, from_pending);
  size_t done = from_pending;
  while (done < length) {
    const ssize_t got = read(fd, bytes + done, length - done);
    // A read cut short by a signal is tried again. An end of stream or any other error before the
    // full length fails the call, and out may then be partly filled.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string generated_log(const std::string& name) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "zelv_lidar_sim " + name + " log line " + std::to_string(i) + "\n";
  }
  return text;
}

// Value of `key` in a query "a=1&b=2", or empty.
std::string query_value(const std::string& query, const std::string& key) {
  size_t at = 0;
  // The bound includes size() so that an empty query or a trailing '&' gives one last empty pair;
  // find and substr both accept that position.
  while (at <= query.size()) {
    const size_t end = query.find('&', at);
    const std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The '=' is part of the comparison, so the key "name" does not match "name2=x". The first
    // match wins, and the value is returned as written, without percent-decoding.
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace

const char* file_fault_name(FileFault fault) {
  switch (fault) {
    case FileFault::kNone: return "none";
    case FileFault::kCorruptDigest: return "corrupt-digest";
    case FileFault::kWrongAck: return "wrong-ack";
    case FileFault::kShortData: return "short-data";
  }
  return nullptr;
}

std::optional<FileFault> parse_file_fault(const std::string& name) {
  // A new fault must be added to this list and to the switch in file_fault_name(): without a name
  // there, the comparison below would read a null pointer.
  for (FileFault fault : {FileFault::kNone, FileFault::kCorruptDigest, FileFault::kWrongAck, FileFault::kShortData}) {
    if (name == file_fault_name(fault)) return fault;
  }
  return std::nullopt;
}

ServicePort::ServicePort() : server_("service", [this](int fd, const sockaddr_in&) { serve(fd); }) {
  // Built-in logs are created first, so a later set_log() with the same name replaces one.
  for (const char* name : {"uds", "ila", "sdk", "lidar"}) logs_[name] = generated_log(name);
}

ServicePort::~ServicePort() { stop(); }

bool ServicePort::start(const std::string& address, uint16_t port, std::string* error) {
  return server_.start(address, port, error);
}

void ServicePort::stop() { server_.stop(); }

void ServicePort::set_log(const std::string& name, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  logs_[name] = content;
}

void ServicePort::set_file(const std::string& name, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = content;
}

std::optional<std::string> ServicePort::file(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void ServicePort::set_file_fault(FileFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_fault_ = fault;
}

void ServicePort::set_header_gap_ms(int gap_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  header_gap_ms_ = gap_ms;
}

void ServicePort::set_max_upload(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_upload_ = bytes;
}

void ServicePort::set_line_reply(const std::string& command, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_replies_[command] = reply;
}

std::vector<std::string> ServicePort::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void ServicePort::serve(int fd) {
  std::string received;
  if (!read_until(fd, "\n", kMaxCommandBytes, &received)) return;
  const size_t newline = received.find('\n');
  std::string line = received.substr(0, newline);
  // The read may have gone past the newline; those bytes are the start of an upload and go on to
  // serve_put_file().
  std::string rest = received.substr(newline + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::optional<std::string> line_reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the oldest command once the log is full, so the list stays bounded.
    if (commands_.size() >= kCommandLogCapacity) commands_.erase(commands_.begin());
    commands_.push_back(line);
    // The whole line must match, and a match takes precedence over the built-in commands.
    if (const auto it = line_replies_.find(line); it != line_replies_.end()) line_reply = it->second;
  }
  if (line_reply) {
    write_all(fd, line_reply->data(), line_reply->size());
  } else if (line.compare(0, 4, "GET ") == 0) {
    serve_download(fd, line);
  } else if (line.compare(0, 9, "get_file ") == 0) {
    serve_get_file(fd, line.substr(9));
  } else if (line.compare(0, 9, "put_file ") == 0) {
    serve_put_file(fd, line.substr(9), rest);
  }
  // Reached by every command, also by an unknown one, which gets no reply, and when a method has
  // returned early.
  finish_connection(fd);
}

void ServicePort::serve_download(int fd, const std::string& line) {
  const size_t query_at = line.find('?');
  // The search starts after "GET ", so it finds the space before the protocol version. "GET
  // /x?downloadName=uds HTTP/1.0" yields the query "downloadName=uds"; without that second space
  // the query runs to the end of the line.
  const size_t query_end = line.find(' ', 4);
  const std::string query =
      query_at == std::string::npos ? "" : line.substr(query_at + 1, query_end == std::string::npos ? std::string::npos : query_end - query_at - 1);
  const std::string name = query_value(query, "downloadName");
  std::optional<std::string> content;
  int gap_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = logs_.find(name); it != logs_.end()) content = it->second;
    gap_ms = header_gap_ms_;
  }
  if (!content) {
    const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    write_all(fd, missing.data(), missing.size());
    return;
  }
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(content->size()) + "\r\n\r\n";
  if (!write_all(fd, header.data(), header.size())) return;
  // The header has already been written on its own, so the pause lets it reach the client before
  // the first body byte.
  if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  write_all(fd, content->data(), content->size());
}

// Sends the length, the content and the digest in that order.
void ServicePort::serve_get_file(int fd, const std::string& name) {
  std::optional<std::string> content;
  FileFault fault = FileFault::kNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = files_.find(name); it != files_.end()) content = it->second;
    fault = file_fault_;
  }
  if (!content) return;  // the client sees the connection end before the length
  uint8_t length[4];
  put_be32(static_cast<uint32_t>(content->size()), length);
  if (!write_all(fd, length, sizeof(length))) return;
  if (fault == FileFault::kShortData) {
    // The length sent before announces the full size, but only half follows and no digest: 500
    // bytes for a file of 1001.
    write_all(fd, content->data(), content->size() / 2);
    return;
  }
  if (!write_all(fd, content->data(), content->size())) return;
  char digest[zelvar::kMd5TextSize];
  if (!zelvar::md5_text(content->data(), content->size(), digest)) return;
  // Picks a character that differs from the present one, so the digest is wrong in exactly one
  // place.
  if (fault == FileFault::kCorruptDigest) digest[0] = digest[0] == '0' ? '1' : '0';
  write_all(fd, digest, sizeof(digest));
}

void ServicePort::serve_put_file(int fd, const std::string& name, const std::string& already_read) {
  std::string pending = already_read;
  uint8_t length_bytes[4];
  if (!read_exact(fd, &pending, length_bytes, sizeof(length_bytes))) return;
  const uint32_t length = get_be32(length_bytes);
  uint64_t max_upload = 0;
  FileFault fault = FileFault::kNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    max_upload = max_upload_;
    fault = file_fault_;
  }
  // The length comes from the client, so it is checked before a buffer of that size is allocated.
  // A larger upload ends without an acknowledgement.
  if (length > max_upload) return;
  std::string content(length, '\0');
  if (!read_exact(fd, &pending, content.data(), content.size())) return;
  char received_digest[zelvar::kMd5TextSize];
  if (!read_exact(fd, &pending, received_digest, sizeof(received_digest))) return;
  char local_digest[zelvar::kMd5TextSize];
  const bool digest_ok = zelvar::md5_text(content.data(), content.size(), local_digest) &&
                         memcmp(local_digest, received_digest, sizeof(local_digest)) == 0;
  // Flipping all bits can never give the length itself, so a digest mismatch is visible to the
  // client: a length of 5 is answered with 0xFFFFFFFA.
  uint32_t ack = digest_ok ? length : ~length;
  // Overrides either answer, 6 for a length of 5, while a file with a good digest is still stored.
  if (fault == FileFault::kWrongAck) ack = length + 1;
  // Stored before the acknowledgement goes out, so a client that has received it can fetch the
  // file at once. set_file() takes the mutex itself, so it must not be held here.
  if (digest_ok) set_file(name, content);
  uint8_t ack_bytes[4];
  put_be32(ack, ack_bytes);
  write_all(fd, ack_bytes, sizeof(ack_bytes));
}

}  // namespace zelv_sim
