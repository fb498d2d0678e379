// The emulated LiDAR's HTTP command port: "GET /command/?get_KEY[=ARG]" and "GET /command/?set_KEY=VALUE".
//
// Requests must carry a correct "X-ZELV-CRC32" (CRC-32C of the URL with the checksum constant) unless that test
// is switched off; a request that fails it gets status 400. Replies carry Content-Length, optionally
// "X-ZELV-CRC32" of the body, and the protocol version headers; faults can be injected per reply.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelv_lidar_sim/key_value_store.h"
#include "zelv_lidar_sim/tcp_server.h"

namespace zelv_sim {

enum class ReplyFault {
  kNone,
  kNotFound,                // status 404 with a body
  kNoContentLength,         // no Content-Length header
  kLowerCaseContentLength,  // "content-length:" instead of "Content-Length:"
  kAnnounceTooBig,          // Content-Length of 1000000
  kWrongChecksum,           // checksum header that does not match the body
  kExtraBody,               // more body bytes than announced
  kShortBody,               // half of the body, then close
  kCloseBeforeHeaderEnd,    // part of the header, then close
  kBadStatusLine,           // a status line that is not HTTP/1.x NNN
  kMajorVersionTooNew,      // "X-ZELV-MAJOR-VERSION: 3"
  kMinorVersionNewer,       // "X-ZELV-MINOR-VERSION: 5" (accepted by the client with a warning)
  kHeaderNeverEnds,         // 8 KiB of header lines without the header end, then close
  kNoReply,                 // reads the request and answers nothing until the client leaves
};

// Name as used on the command line ("not-found", "wrong-checksum", ...); null for an unknown value.
const char* reply_fault_name(ReplyFault fault);
std::optional<ReplyFault> parse_reply_fault(const std::string& name);
std::vector<std::string> reply_fault_names();

struct HttpReplyStyle {
  bool checksum_header = true;  // send "X-ZELV-CRC32" with the body's checksum
  int split_writes = 1;         // each reply in this many writes (at least 1)
  int split_delay_ms = 20;      // pause between those writes
};

struct HttpRequestRecord {
  std::string url;       // the request target, e.g. "/command/?get_sn"
  bool checksum_ok;      // its "X-ZELV-CRC32" matched
  std::string peer_ip;
  std::string raw;       // the whole request as received
};

class HttpCommandServer {
 public:
  // Handles "set_KEY=VALUE"; returns the HTTP status. The default handler stores the value.
  using SetHandler = std::function<int(const std::string& key, const std::string& value, const std::string& peer_ip)>;
  // Handles "get_KEY[=ARG]" (arg empty without '='); fills *body and returns the HTTP status. The default
  // handler answers the stored value, or 404 for an unknown key.
  using GetHandler = std::function<int(const std::string& key, const std::string& arg, const std::string& peer_ip,
                                       std::string* body)>;

  static constexpr size_t kMaxRequestBytes = 65536;
  static constexpr size_t kRequestLogCapacity = 256;  // oldest records dropped beyond this

  explicit HttpCommandServer(KeyValueStore& store);
  ~HttpCommandServer();

  bool start(const std::string& address, uint16_t port, std::string* error);
  void stop();
  uint16_t port() const { return server_.port(); }

  // Thread contract: the setters below may be called from any thread, also while serving.
  void set_reply_style(const HttpReplyStyle& style);
  HttpReplyStyle reply_style() const;
  void set_fault(ReplyFault fault);                               // every reply
  void set_key_fault(const std::string& key, ReplyFault fault);  // replies to requests of this key
  void clear_faults();
  void set_require_request_checksum(bool required);
  void set_set_handler(const std::string& key, SetHandler handler);
  void set_get_handler(const std::string& key, GetHandler handler);
  // Called for every request received, on its connection's thread.
  void set_request_observer(std::function<void(const HttpRequestRecord&)> observer);
  // Takes over every connection whose request URL is `path` (for example the TCP point-cloud stream on
  // "/start/"), before the checksum test: the handler runs on the connection's thread with the request as
  // received; the server closes the connection after it returns.
  using StreamHandler = std::function<void(int fd, const std::string& request, const std::string& peer_ip)>;
  void set_stream_handler(const std::string& path, StreamHandler handler);

  std::vector<HttpRequestRecord> requests() const;
  uint64_t dropped_request_records() const;
  void clear_requests();

 private:
  void serve(int fd, const sockaddr_in& peer);
  ReplyFault fault_for(const std::string& key) const;

  KeyValueStore& store_;
  TcpServer server_;
  mutable std::mutex mutex_;  // guards every member below
  HttpReplyStyle style_;
  ReplyFault fault_ = ReplyFault::kNone;
  std::map<std::string, ReplyFault> key_faults_;
  bool require_request_checksum_ = true;
  std::map<std::string, SetHandler> set_handlers_;
  std::map<std::string, GetHandler> get_handlers_;
  std::map<std::string, StreamHandler> stream_handlers_;
  std::function<void(const HttpRequestRecord&)> observer_;
  std::deque<HttpRequestRecord> requests_;
  uint64_t dropped_records_ = 0;
};

// The bytes of one reply as the emulator sends it (status, body, style's checksum choice, fault applied).
std::string build_http_reply(int status, const std::string& body, bool checksum_header, ReplyFault fault);

}  // namespace zelv_sim
