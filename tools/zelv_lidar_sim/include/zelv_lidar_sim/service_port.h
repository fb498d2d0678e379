// The emulated LiDAR's log and file port (8675 on a LiDAR). One line command per connection:
//   "GET /download?downloadType=log&downloadName=NAME&... HTTP/1.0"  an HTTP header, a pause, the log's bytes
//   "get_file NAME"   a file frame: 4-byte big-endian length, the bytes, 33-byte MD5 text
//   "put_file NAME"   receives such a frame, stores the file when its digest matches, and acknowledges with
//                     the 4-byte big-endian length (its complement when the digest differs)
//   any line set with set_line_reply   its reply bytes as given (line commands end their reply with "\n\n")
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelv_lidar_sim/tcp_server.h"

namespace zelv_sim {

enum class FileFault {
  kNone,
  kCorruptDigest,  // downloads carry a digest with one digit changed
  kWrongAck,       // uploads are acknowledged with another length
  kShortData,      // downloads announce their length but send half of the bytes, then close
};

const char* file_fault_name(FileFault fault);
std::optional<FileFault> parse_file_fault(const std::string& name);

class ServicePort {
 public:
  static constexpr size_t kMaxCommandBytes = 4096;
  static constexpr size_t kCommandLogCapacity = 256;  // oldest dropped beyond this
  static constexpr uint64_t kDefaultMaxUpload = 64ull << 20;

  ServicePort();
  ~ServicePort();

  bool start(const std::string& address, uint16_t port, std::string* error);
  void stop();
  uint16_t port() const { return server_.port(); }

  // Thread contract: every operation below may be called from any thread, also while serving.
  // Logs served by name ("uds", "ila", "sdk", "lidar" have generated defaults).
  void set_log(const std::string& name, const std::string& content);
  // Files served by get_file; put_file stores into the same table.
  void set_file(const std::string& name, const std::string& content);
  std::optional<std::string> file(const std::string& name) const;
  void set_file_fault(FileFault fault);
  // Pause between the download's HTTP header and its body, so the header arrives on its own.
  void set_header_gap_ms(int gap_ms);
  // Uploads above this size are refused (connection closed without acknowledgement).
  void set_max_upload(uint64_t bytes);
  // Reply bytes for one whole command line (without its newline).
  void set_line_reply(const std::string& command, const std::string& reply);
  // Command lines received, oldest first.
  std::vector<std::string> commands() const;

 private:
  void serve(int fd);
  void serve_download(int fd, const std::string& line);
  void serve_get_file(int fd, const std::string& name);
  void serve_put_file(int fd, const std::string& name, const std::string& already_read);

  TcpServer server_;
  mutable std::mutex mutex_;  // guards every member below
  std::map<std::string, std::string> logs_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> line_replies_;
  FileFault file_fault_ = FileFault::kNone;
  int header_gap_ms_ = 100;
  uint64_t max_upload_ = kDefaultMaxUpload;
  std::vector<std::string> commands_;
};

}  // namespace zelv_sim
