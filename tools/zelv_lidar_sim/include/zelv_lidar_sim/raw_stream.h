// The emulated LiDAR's raw-data side. A client sets "udp_raw_port" over the command channel; the emulator then
// sends the configured recording(s) to the address that asked, at that port: per recording one serial-number
// datagram, one cause datagram and the data chunks in the configured order, each behind a 10-byte Raw4UdpHeader.
// Port 65535 (or 0) stops the sender. Destinations and the source address are loopback (127.0.0.0/8) only, and
// every activation sends a bounded number of datagrams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelv_lidar_sim/lidar_sim.h"

namespace zelv_sim {

constexpr uint16_t kRawPortStop = 65535;
constexpr size_t kRawMaxOrderEntries = 4096;
constexpr uint32_t kRawMaxSeqNo = 1000000;
constexpr uint32_t kRawMaxChunkBytes = 65000;
constexpr uint32_t kRawMaxRecordings = 100;

struct RawStreamOptions {
  uint32_t msg_id = 1;                      // recording i (0 first) uses msg_id + i
  std::string sn = "ZV0SIM0001";            // serial-number text (sent as is)
  std::string cause = "manual";             // cause text
  std::vector<uint32_t> order{0, 1, 2, 3};  // chunk numbers in sending order; repeats and gaps allowed
  bool mark_last = true;                    // the highest number carries aux 1 (the last chunk)
  uint32_t chunk_bytes = 1024;              // payload bytes per chunk, 1 to kRawMaxChunkBytes
  uint32_t recordings = 1;                  // 1 to kRawMaxRecordings per activation
  uint32_t interval_ms = 1;                 // pause between datagrams
  std::string source_address;               // address the datagrams come from; empty: the emulator's
};

// Payload of chunk seq_no of recording msg_id: a pattern that differs between chunks and recordings.
std::vector<uint8_t> raw_chunk_payload(uint32_t msg_id, uint32_t seq_no, uint32_t size);
// One datagram: the 10-byte big-endian header, then the payload.
std::vector<uint8_t> build_raw_datagram(uint32_t msg_id, uint32_t packet_type, uint32_t seq_no, uint32_t aux,
                                        const void* payload, size_t length);
// 127.0.0.0/8.
bool is_loopback_address(const in_addr& address);

// Thread contract: start and stop from one thread; the key store's listener runs on the command port's threads;
// the counters and waits from any thread.
class RawStreamModule : public SimModule {
 public:
  explicit RawStreamModule(RawStreamOptions options);
  ~RawStreamModule() override;

  const char* name() const override { return "raw-stream"; }
  // Opens the sending socket on the source address and starts listening for "udp_raw_port".
  bool start(LidarSim& sim, std::string* error) override;
  void stop() override;

  // What a "udp_raw_port" change does ("port,requester address"); called by the key store's listener.
  void on_raw_port(const std::string& value);

  // Waits until `count` recordings were sent in all (true) or the timeout passed.
  bool wait_recordings(uint64_t count, std::chrono::milliseconds timeout);
  uint64_t recordings_sent() const { return recordings_sent_.load(); }
  uint64_t datagrams_sent() const { return datagrams_sent_.load(); }
  // Requests refused (a destination outside loopback).
  uint64_t refused_requests() const { return refused_requests_.load(); }

 private:
  struct Control;
  void start_sending(const in_addr& address, uint16_t port);
  void stop_sending();  // control mutex held
  void run(sockaddr_in destination);
  bool pause();  // false when asked to stop

  const RawStreamOptions options_;
  bool verbose_ = false;
  int sock_ = -1;
  std::shared_ptr<Control> control_;  // shared with the key store's listener, which outlives this module

  std::thread sender_;             // control mutex
  std::mutex wait_mutex_;          // guards stop_sender_; pairs with wait_cv_
  std::condition_variable wait_cv_;
  bool stop_sender_ = false;
  std::atomic<uint64_t> recordings_sent_{0};
  std::atomic<uint64_t> datagrams_sent_{0};
  std::atomic<uint64_t> refused_requests_{0};
};

}  // namespace zelv_sim
