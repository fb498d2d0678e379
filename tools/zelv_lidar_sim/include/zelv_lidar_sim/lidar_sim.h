// The Zelvar LiDAR emulator: the HTTP command port, the key-value store behind it, the log and file port, and
// any further modules (data streams) added before start. Used by the zelv_lidar_sim program and as a test
// fixture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelv_lidar_sim/http_command_server.h"
#include "zelv_lidar_sim/key_value_store.h"
#include "zelv_lidar_sim/service_port.h"

namespace zelv_sim {

constexpr uint16_t kDefaultHttpPort = 8001;
constexpr uint16_t kDefaultServicePort = 8675;  // the client downloads logs from this fixed port

struct LidarSimOptions {
  std::string address = "127.0.0.1";  // every port listens here
  uint16_t http_port = kDefaultHttpPort;        // 0: any free port
  uint16_t service_port = kDefaultServicePort;  // 0: any free port
  bool service_enabled = true;
  HttpReplyStyle reply_style;
  bool require_request_checksum = true;
  ReplyFault fault = ReplyFault::kNone;
  std::vector<std::pair<std::string, ReplyFault>> key_faults;
  std::vector<std::pair<std::string, std::string>> values;  // applied over the defaults, in order
  std::vector<std::string> value_files;                     // "key=value" line files, loaded before `values`
  std::vector<std::pair<std::string, std::string>> files;   // name, local path (served by get_file)
  std::vector<std::pair<std::string, std::string>> logs;    // download name, local path
  FileFault file_fault = FileFault::kNone;
  int log_header_gap_ms = 100;
  double duration_sec = 0.0;  // the program runs this long (0: until SIGINT or SIGTERM)
  bool verbose = false;
};

class LidarSim;

// A further part of the emulator (for example a UDP point-cloud sender). Started after the built-in ports, in
// the order added; stopped before them, in reverse order.
class SimModule {
 public:
  virtual ~SimModule() = default;
  virtual const char* name() const = 0;
  // False with a reason in *error; the emulator then stops what it started.
  virtual bool start(LidarSim& sim, std::string* error) = 0;
  virtual void stop() = 0;
};

// Thread contract: construction, add_module, start and stop from one thread; the accessors' objects are
// thread-safe themselves.
class LidarSim {
 public:
  explicit LidarSim(LidarSimOptions options = LidarSimOptions());
  ~LidarSim();
  LidarSim(const LidarSim&) = delete;
  LidarSim& operator=(const LidarSim&) = delete;

  void add_module(std::unique_ptr<SimModule> module);
  // Loads the files of the options and opens the ports. False with a reason in *error.
  bool start(std::string* error);
  void stop();

  const LidarSimOptions& options() const { return options_; }
  const std::string& address() const { return options_.address; }
  uint16_t http_port() const { return http_.port(); }
  uint16_t service_port() const { return service_.port(); }
  KeyValueStore& store() { return store_; }
  HttpCommandServer& http() { return http_; }
  ServicePort& service() { return service_; }

 private:
  LidarSimOptions options_;
  KeyValueStore store_;
  HttpCommandServer http_;
  ServicePort service_;
  std::vector<std::unique_ptr<SimModule>> modules_;
  size_t started_modules_ = 0;
  bool running_ = false;
};

// Whole content of a local file; false with a reason in *error.
bool read_local_file(const std::string& path, std::string* content, std::string* error);

}  // namespace zelv_sim
