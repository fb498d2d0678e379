// The emulated LiDAR's UDP point-cloud, message and status streams. Packets of a synthetic scan go to the data,
// message and status ports of "udp_ports_ip" in the emulator's key store (the client sets them over the command
// channel), or to ports given in the options, at a configured rate, until a count or a duration is reached.
// Destinations are loopback addresses (127.0.0.0/8) or multicast groups sent through 127.0.0.1 with TTL 1; any
// other destination is refused.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/synthetic_scan.h"

namespace zelv_sim {

struct UdpStreamOptions {
  std::string destination;       // empty: the first address of "udp_ports_ip"
  uint16_t data_port = 0;        // 0: from "udp_ports_ip" (likewise the next two)
  uint16_t message_port = 0;
  uint16_t status_port = 0;
  std::string source_address;    // address the datagrams come from; empty: the emulator's address
  double rate_pps = 1000;        // data packets per second; 0: as fast as possible
  uint64_t count = 0;            // data packets to send; 0: no count (then a duration or stop ends it)
  double duration_sec = 0;       // stop sending after this long; 0: no limit
  uint32_t message_every = 100;  // one message packet after every N data packets; 0: none
  uint32_t status_every = 100;   // one status packet after every N data packets; 0: none
  bool after_port_set = false;   // begin only once a client has set "udp_ports_ip"
  bool automatic = true;         // false: nothing is sent but what send_* asks for (tests)
  ScanOptions scan;
};

// Where each packet kind goes.
struct UdpTargets {
  in_addr address{};
  uint16_t data_port = 0;
  uint16_t message_port = 0;
  uint16_t status_port = 0;
};

// Parses "data,message,status,ip[,second,ip2]" (the first address is the destination). False when malformed.
bool parse_udp_ports_ip(const std::string& text, UdpTargets* targets);
// Loopback (127.0.0.0/8) or multicast: the only destinations the emulator sends to.
bool is_allowed_destination(const in_addr& address);

// Thread contract: start and stop from one thread; send_* and the counters from any thread.
class UdpStreamSender : public SimModule {
 public:
  explicit UdpStreamSender(UdpStreamOptions options);
  ~UdpStreamSender() override;

  const char* name() const override { return "udp-stream"; }
  bool start(LidarSim& sim, std::string* error) override;
  void stop() override;

  // Sends the next data / message / status packet of the scan now. False when it could not be sent (no allowed
  // destination, socket error).
  bool send_data();
  bool send_message();
  bool send_status();
  // Sends any bytes as one datagram to a port of the destination, from `source` (empty: the sender's address).
  bool send_raw(uint16_t port, const void* bytes, size_t length, const std::string& source = "");

  // Waits until the automatic stream has sent everything it was asked to (true), or `timeout_sec` passed.
  bool wait_done(double timeout_sec);
  uint64_t data_sent() const { return data_sent_.load(); }
  uint64_t messages_sent() const { return messages_sent_.load(); }
  uint64_t status_sent() const { return status_sent_.load(); }
  UdpTargets targets() const;

 private:
  void run();
  bool send_to(uint16_t port, const void* bytes, size_t length, int sock);
  int open_socket(const std::string& source, std::string* error);
  bool resolve_targets(UdpTargets* targets) const;

  const UdpStreamOptions options_;
  KeyValueStore* store_ = nullptr;
  int sock_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> data_sent_{0};
  std::atomic<uint64_t> messages_sent_{0};
  std::atomic<uint64_t> status_sent_{0};
  // Shared with the key store's listener, which may outlive this object.
  struct PortSignal {
    std::mutex mutex;  // guards set
    std::condition_variable changed;
    bool set = false;  // a client has set "udp_ports_ip"
  };
  std::shared_ptr<PortSignal> port_signal_ = std::make_shared<PortSignal>();
  mutable std::mutex mutex_;  // guards scan_, done_, and serializes sends
  std::condition_variable changed_;
  SyntheticScan scan_;
  bool done_ = false;  // the automatic stream has ended
};

}  // namespace zelv_sim
