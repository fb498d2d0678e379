// The emulated LiDAR's TCP point-cloud stream: a connection whose request is "GET /start/ ..." receives the
// packets of a synthetic scan back to back (no HTTP reply header), at a configured rate, until a count is reached;
// then the connection is closed or, with `idle_at_end`, kept open without data until the client leaves. Served on
// the emulator's HTTP command port, as the LiDAR does, or on a port of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelv_lidar_sim/tcp_server.h"

namespace zelv_sim {

struct TcpStreamOptions {
  bool on_command_port = true;   // serve "/start/" on the HTTP command port; false: on `port`
  uint16_t port = 0;             // own port (0: any free port)
  double rate_pps = 1000;        // data packets per second; 0: as fast as possible
  uint64_t count = 100;          // data packets per connection (at least 1)
  uint32_t message_every = 10;   // one message packet after every N data packets; 0: none
  uint32_t status_every = 10;    // one status packet after every N data packets; 0: none
  bool idle_at_end = false;      // after the last packet keep the connection open and silent (at most 30 s)
  ScanOptions scan;
};

// Thread contract: start and stop from one thread; the counters from any thread.
class TcpStreamServer : public SimModule {
 public:
  static constexpr size_t kMaxRequestBytes = 4096;
  static constexpr int kIdleLimitMs = 30000;

  explicit TcpStreamServer(TcpStreamOptions options);
  ~TcpStreamServer() override;

  const char* name() const override { return "tcp-stream"; }
  bool start(LidarSim& sim, std::string* error) override;
  void stop() override;
  // The port clients connect to (the command port, or the stream's own).
  uint16_t port() const { return options_.on_command_port ? command_port_ : server_.port(); }

  uint64_t connections() const { return connections_.load(); }
  uint64_t streams_completed() const { return completed_.load(); }
  uint64_t packets_sent() const { return packets_sent_.load(); }

 private:
  void serve(int fd);
  void stream(int fd, const std::string& request);

  const TcpStreamOptions options_;
  std::string address_;
  uint16_t command_port_ = 0;
  TcpServer server_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> packets_sent_{0};
};

}  // namespace zelv_sim
