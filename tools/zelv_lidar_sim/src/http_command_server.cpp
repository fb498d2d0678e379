/*
 * Answers the emulator's HTTP commands, one request per connection, from a key-value store or from
 * handlers registered per key. Each request is read up to the blank line, checked against its
 * checksum, logged and shown to the observer. It then goes either to a stream handler, which takes
 * over the connection, or through the command path to a reply. A reply can carry a deliberate
 * fault, chosen per key or for all keys, to exercise the client's error handling. Settings,
 * handlers and the log share one mutex, which is released before callbacks run or anything is
 * sent.
 */
#include "zelv_lidar_sim/http_command_server.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "zelv_utils/http_checksum.h"

namespace zelv_sim {
namespace {

struct FaultName {
  ReplyFault fault;
  const char* name;
};

// The one table behind all name lookups. A fault missing here has no name, cannot be parsed and is
// not listed.
constexpr FaultName kFaultNames[] = {
    {ReplyFault::kNone, "none"},
    {ReplyFault::kNotFound, "not-found"},
    {ReplyFault::kNoContentLength, "no-content-length"},
    {ReplyFault::kLowerCaseContentLength, "lower-case-content-length"},
    {ReplyFault::kAnnounceTooBig, "announce-too-big"},
    {ReplyFault::kWrongChecksum, "wrong-checksum"},
    {ReplyFault::kExtraBody, "extra-body"},
    {ReplyFault::kShortBody, "short-body"},
    {ReplyFault::kCloseBeforeHeaderEnd, "close-before-header-end"},
    {ReplyFault::kBadStatusLine, "bad-status-line"},
    {ReplyFault::kMajorVersionTooNew, "major-version-too-new"},
    {ReplyFault::kMinorVersionNewer, "minor-version-newer"},
    {ReplyFault::kHeaderNeverEnds, "header-never-ends"},
    {ReplyFault::kNoReply, "no-reply"},
};

constexpr char kCommandPrefix[] = "/command/?";

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    // Handlers may return other codes, which get this neutral phrase.
    default: return "Status";
  }
}

std::string checksum_text(const std::string& body) {
  char text[16];
  // Pads with blanks, not zeros: 0xabc becomes five blanks and "abc". The request check uses the
  // same format, so both must change together.
  snprintf(text, sizeof(text), "%8x",
           zelvar::calc_http_crc32(body.data(), static_cast<uint32_t>(body.size()), false));
  return text;
}

// The 8 characters after "X-ZELV-CRC32: " in the header block, or empty.
std::string request_checksum(const std::string& request) {
  const std::string name = std::string(zelvar::kZelvCrcHeader) + ": ";
  const size_t at = request.find(name);
  // An absent or too short value gives an empty text, which cannot equal the expected one of at
  // least 8 characters, so it counts as a bad checksum.
  if (at == std::string::npos || at + name.size() + 8 > request.size()) return "";
  return request.substr(at + name.size(), 8);
}

// Writes the reply in `pieces` parts of about equal size with a pause between them.
bool write_in_pieces(int fd, const std::string& bytes, int pieces, int delay_ms) {
  if (pieces < 1) pieces = 1;
  // Rounded up so that no more than `pieces` writes are needed: 10 bytes in 4 pieces go out as 3,
  // 3, 3 and 1. A short reply may take fewer, as 4 bytes in 3 pieces go out as 2 and 2.
  const size_t piece = (bytes.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  size_t at = 0;
  while (at < bytes.size()) {
    if (at > 0 && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const size_t length = std::min(piece, bytes.size() - at);
    if (!write_all(fd, bytes.data() + at, length)) return false;
    at += length;
  }
  return true;
}

}  // namespace

const char* reply_fault_name(ReplyFault fault) {
  for (const FaultName& entry : kFaultNames) {
    if (entry.fault == fault) return entry.name;
  }
  return nullptr;
}

std::optional<ReplyFault> parse_reply_fault(const std::string& name) {
  for (const FaultName& entry : kFaultNames) {
    if (name == entry.name) return entry.fault;
  }
  return std::nullopt;
}

std::vector<std::string> reply_fault_names() {
  std::vector<std::string> names;
  for (const FaultName& entry : kFaultNames) names.emplace_back(entry.name);
  return names;
}

// Builds the whole reply as text and bends it at the point the fault names. Length and checksum
// are derived from the full body, even when less or more of it is sent.
std::string build_http_reply(int status, const std::string& body, bool checksum_header, ReplyFault fault) {
  if (fault == ReplyFault::kNotFound) status = 404;
  std::string reply;
  if (fault == ReplyFault::kBadStatusLine) {
    reply += "HTTP/x.y OK\r\n";
  } else {
    reply += "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  }
  reply += "Content-Type: text/plain\r\n";
  // Returns at least 8192 bytes of header lines with no blank line and no length, so the client
  // has to apply a limit of its own.
  if (fault == ReplyFault::kHeaderNeverEnds) {
    while (reply.size() < 8192) reply += "X-Padding: 0123456789abcdef0123456789abcdef\r\n";
    return reply;
  }
  std::string announced = std::to_string(body.size());
  if (fault == ReplyFault::kAnnounceTooBig) announced = "1000000";
  // Announces one byte less than is sent: the body "ok" goes out with length 1. An empty body is
  // announced as 0 and followed by "x", so there is a surplus byte in that case too.
  if (fault == ReplyFault::kExtraBody && !body.empty()) announced = std::to_string(body.size() - 1);
  if (fault == ReplyFault::kExtraBody && body.empty()) announced = "0";
  if (fault == ReplyFault::kLowerCaseContentLength) {
    reply += "content-length: " + announced + "\r\n";
  } else if (fault != ReplyFault::kNoContentLength) {
    reply += "Content-Length: " + announced + "\r\n";
  }
  if (checksum_header || fault == ReplyFault::kWrongChecksum) {
    std::string checksum = checksum_text(body);
    // The second value is for a body whose real checksum happens to be the first, so the header is
    // wrong for every body. This fault also adds the header when the style leaves it out.
    if (fault == ReplyFault::kWrongChecksum) checksum = checksum == "deadbeef" ? "feedface" : "deadbeef";
    reply += std::string(zelvar::kZelvCrcHeader) + ": " + checksum + "\r\n";
  }
  const unsigned major = fault == ReplyFault::kMajorVersionTooNew ? 3 : zelvar::kZelvHttpMajorVersion;
  const unsigned minor = fault == ReplyFault::kMinorVersionNewer ? 5 : zelvar::kZelvHttpMinorVersion;
  reply += std::string(zelvar::kZelvMajorVersionHeader) + ": " + std::to_string(major) + "\r\n";
  reply += std::string(zelvar::kZelvMinorVersionHeader) + ": " + std::to_string(minor) + "\r\n";
  reply += "Connection: close\r\n";
  if (fault == ReplyFault::kCloseBeforeHeaderEnd) return reply;  // the blank line never comes
  reply += "\r\n";
  // The length announced above stays that of the full body, so for "ok" the client is promised 2
  // bytes and gets 1.
  if (fault == ReplyFault::kShortBody) return reply + body.substr(0, body.size() / 2);
  if (fault == ReplyFault::kExtraBody) return reply + body + (body.empty() ? "x" : "");
  return reply + body;
}

HttpCommandServer::HttpCommandServer(KeyValueStore& store)
    : store_(store), server_("http", [this](int fd, const sockaddr_in& peer) { serve(fd, peer); }) {}

// Stops the server before the members that serve() uses are destroyed; the connection callback
// holds a plain `this`.
HttpCommandServer::~HttpCommandServer() { stop(); }

bool HttpCommandServer::start(const std::string& address, uint16_t port, std::string* error) {
  return server_.start(address, port, error);
}

void HttpCommandServer::stop() { server_.stop(); }

// A request copies the style when it is logged, so a change applies to requests logged later, not
// to one already past that point.
void HttpCommandServer::set_reply_style(const HttpReplyStyle& style) {
  std::lock_guard<std::mutex> lock(mutex_);
  style_ = style;
}

HttpReplyStyle HttpCommandServer::reply_style() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return style_;
}

void HttpCommandServer::set_fault(ReplyFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

// The entry takes precedence over set_fault for this key, and kNone is a real entry: it exempts
// the key from the general fault.
void HttpCommandServer::set_key_fault(const std::string& key, ReplyFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_faults_[key] = fault;
}

void HttpCommandServer::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = ReplyFault::kNone;
  key_faults_.clear();
}

void HttpCommandServer::set_require_request_checksum(bool required) {
  std::lock_guard<std::mutex> lock(mutex_);
  require_request_checksum_ = required;
}

// Replaces the store for this key: serve() then does not write the value itself, and the handler's
// return value becomes the HTTP status.
void HttpCommandServer::set_set_handler(const std::string& key, SetHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  set_handlers_[key] = std::move(handler);
}

void HttpCommandServer::set_get_handler(const std::string& key, GetHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  get_handlers_[key] = std::move(handler);
}

// `path` is compared with the whole request URL, including any query, not as a prefix.
void HttpCommandServer::set_stream_handler(const std::string& path, StreamHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_handlers_[path] = std::move(handler);
}

void HttpCommandServer::set_request_observer(std::function<void(const HttpRequestRecord&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<HttpRequestRecord> HttpCommandServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<HttpRequestRecord>(requests_.begin(), requests_.end());
}

uint64_t HttpCommandServer::dropped_request_records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_records_;
}

// Leaves the count of dropped records as it is.
void HttpCommandServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// The caller must hold mutex_. Locking here would deadlock, because serve() calls this with the
// mutex taken.
ReplyFault HttpCommandServer::fault_for(const std::string& key) const {
  const auto it = key_faults_.find(key);
  return it != key_faults_.end() ? it->second : fault_;
}

void HttpCommandServer::serve(int fd, const sockaddr_in& peer) {
  std::string request;
  // Without a complete header within the size limit the connection ends with no reply and no log
  // entry.
  if (!read_until(fd, "\r\n\r\n", kMaxRequestBytes, &request)) return;
  const std::string peer_ip = peer_ip_text(peer);

  // Request line: "GET <url> HTTP/1.1".
  const size_t line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const size_t first_blank = line.find(' ');
  const size_t last_blank = line.rfind(' ');
  // Two separate blanks are required, so "GET /x" without a version is not accepted as GET and
  // ends in 405. Taking the last blank keeps blanks inside the URL.
  const bool is_get = line.compare(0, 4, "GET ") == 0 && last_blank > first_blank;
  const std::string url = is_get ? line.substr(first_blank + 1, last_blank - first_blank - 1) : "";
  char expected[16];
  // The checksum covers the URL text alone, not the request line or the headers.
  snprintf(expected, sizeof(expected), "%8x",
           zelvar::calc_http_crc32(url.data(), static_cast<uint32_t>(url.size()), true));
  const bool checksum_ok = request_checksum(request) == expected;

  HttpReplyStyle style;
  bool require_checksum = true;
  std::function<void(const HttpRequestRecord&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The log is bounded: at capacity the oldest record makes room and is counted as dropped.
    if (requests_.size() >= kRequestLogCapacity) {
      requests_.pop_front();
      ++dropped_records_;
    }
    requests_.push_back(HttpRequestRecord{url, checksum_ok, peer_ip, request});
    style = style_;
    require_checksum = require_request_checksum_;
    observer = observer_;
  }
  // Called on a copy and without the lock, so the observer may itself call methods such as
  // requests(). It runs before any answer is sent.
  if (observer) observer(HttpRequestRecord{url, checksum_ok, peer_ip, request});
  StreamHandler stream_handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = stream_handlers_.find(url); is_get && it != stream_handlers_.end()) stream_handler = it->second;
  }
  if (stream_handler) {
    // The handler owns the conversation from here: the checksum rule, reply faults and
    // finish_connection below do not apply to streams.
    stream_handler(fd, request, peer_ip);
    return;
  }

  int status = 200;
  std::string body;
  std::string key;
  // Stays kNone for requests refused before a key is known, so these 405, 400 and 404 replies go
  // out unaltered even when a general fault is set.
  ReplyFault fault = ReplyFault::kNone;
  if (!is_get) {
    status = 405;
    body = "only GET";
  } else if (require_checksum && !checksum_ok) {
    status = 400;
    body = "bad checksum";
  } else if (url.compare(0, strlen(kCommandPrefix), kCommandPrefix) != 0) {
    status = 404;
    body = "unknown path";
  } else {
    const std::string command = url.substr(strlen(kCommandPrefix));
    const bool is_set = command.compare(0, 4, "set_") == 0;
    const bool is_read = command.compare(0, 4, "get_") == 0;
    std::string argument;
    const std::string rest = command.size() > 4 ? command.substr(4) : "";
    // "set_a=b" gives key "a" and argument "b". Without an assignment, as in "get_a", the whole
    // rest is the key and the argument is empty.
    if (!split_assignment(rest, &key, &argument)) {
      key = rest;
      argument.clear();
    }
    SetHandler set_handler;
    GetHandler get_handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up before the command is validated, so a fault also alters the 400 and 404 replies
      // below. The handlers are copied to be called after the lock is released.
      fault = fault_for(key);
      if (const auto it = set_handlers_.find(key); it != set_handlers_.end()) set_handler = it->second;
      if (const auto it = get_handlers_.find(key); it != get_handlers_.end()) get_handler = it->second;
    }
    if (key.empty() || (!is_set && !is_read)) {
      status = 400;
      body = "bad command";
    } else if (is_set) {
      // A failed split leaves the argument empty, which would look like "a=". Testing for the sign
      // itself keeps "set_a" from storing an empty value.
      if (rest.find('=') == std::string::npos) {
        status = 400;
        body = "set needs key=value";
      } else if (set_handler) {
        status = set_handler(key, argument, peer_ip);
      } else {
        store_.set(key, argument);
      }
      // Any other status from a set handler is sent with an empty body.
      if (status == 200) body = "ok";
    } else if (get_handler) {
      // A get handler takes precedence over the store, and it supplies both status and body.
      status = get_handler(key, argument, peer_ip, &body);
    } else if (const auto value = store_.get(key)) {
      body = *value;
    } else {
      status = 404;
      body = "unknown key " + key;
    }
  }

  if (fault == ReplyFault::kNoReply) {
    wait_for_peer_close(fd, 10000);  // answers nothing; waits until the client gives up
    return;
  }
  const std::string reply = build_http_reply(status, body, style.checksum_header, fault);
  // The orderly finish is only for a reply written completely; after a failed write it is skipped.
  if (write_in_pieces(fd, reply, style.split_writes, style.split_delay_ms)) finish_connection(fd);
}

}  // namespace zelv_sim
