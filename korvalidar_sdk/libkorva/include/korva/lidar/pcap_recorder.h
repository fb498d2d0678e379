// Capture recorder: writes datagrams into a classic pcap file behind synthetic Ethernet, IPv4 and UDP headers.
// The library's pipeline does not create one (nothing there would start it); an application may.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/thread/thread.hpp>

#include "korva/lidar/ring.h"

namespace korva::lidar {

struct SorrelPacket {
  std::uint32_t len = 0;
  std::uint16_t port = 0;
  std::uint8_t data[1500] = {};
};

constexpr std::size_t kRecorderQueueCapacity = 32768;

// Record may be called from one producer thread while the writer thread runs; Start and Stop from the owner.
class PcapRecorder {
 public:
  explicit PcapRecorder(std::string output_path = "", std::size_t queue_capacity = kRecorderQueueCapacity);
  ~PcapRecorder();  // Stop
  PcapRecorder(const PcapRecorder&) = delete;
  PcapRecorder& operator=(const PcapRecorder&) = delete;

  void SetOutputPath(std::string path) { output_path_ = std::move(path); }
  // Stops a previous run, opens the output (truncating), writes the global header and starts the writer.
  // 0, or -1 after "Fail to open .pcap file: " on standard error.
  int Start();
  // Queues one datagram, waiting while the queue is full. False (nothing queued, counted) when the recorder is not
  // running or `len` is above 1500.
  bool Record(const std::uint8_t* data, std::uint32_t len, std::uint16_t port);
  // Writes what is queued, then ends the writer, flushes and closes the file.
  void Stop();
  // While paused the writer holds the queued datagrams back.
  void SetPaused(bool paused) { paused_ = paused; }

  std::uint64_t written() const { return written_.load(); }
  // Datagrams Record refused.
  std::uint64_t refused() const { return refused_.load() + queue_.refused(); }

 private:
  void WriterLoop();
  void WriteRecord(const SorrelPacket& packet);

  std::string output_path_;
  std::ofstream out_;  // written by the writer thread while it runs, by Start and Stop otherwise
  BlockingRing<SorrelPacket, kRecorderQueueCapacity> queue_;
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> refused_{0};
  boost::thread writer_;
};

}  // namespace korva::lidar
