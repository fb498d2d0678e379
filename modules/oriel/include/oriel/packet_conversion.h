// The conversion of the data callback's packets to Cartesian points on a pool of the LiDAR library's workers
// ("convert", several at once), so that one delivery thread is no longer the limit of the point rate. Converted
// packets are handed on in the order the packets came, one at a time.
//
// Memory is reused: a packet is copied into a recycled job (it is valid only during the callback) and converted
// into a buffer of the data wrapper's free list, so a running stream allocates nothing here.
//
// Back-pressure: at most kMaxQueued packets wait for a worker; Submit waits for room beyond that (the library's
// never-drop mode), and the hand-over waits as long as the sink does (the data wrapper's policy).
//
// Threads: Submit on one thread (the library's delivery thread); Drain and the destructor on the owner's thread,
// after the last Submit. The sink runs on a worker thread, never on two at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "oriel/converted_packet.h"
#include "oriel/data_wrapper.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {
class ConsumerProducer;
}

namespace oriel {

class PacketConversion {
 public:
  // Receives each converted packet in submission order (a packet whose conversion failed is not handed on).
  using Sink = std::function<void(ConvertedPacket packet)>;

  static constexpr std::int32_t kMaxQueued = 64;

  // Workers for this machine: half its cores, 1 to 4.
  static std::int32_t DefaultWorkers();

  // Starts `workers` workers. buffers (the packet buffers' free list) outlives the conversion.
  PacketConversion(DataWrapper& buffers, Sink sink, std::int32_t workers = DefaultWorkers());
  ~PacketConversion();  // Drain, then the workers end
  PacketConversion(const PacketConversion&) = delete;
  PacketConversion& operator=(const PacketConversion&) = delete;

  // Copies a checked spherical packet of scan `scan` (ConvertedPacket::scan) and queues its conversion, which does
  // not compute its checksum again; waits while kMaxQueued are queued.
  void Submit(const zelvar::ZelvDataPacket* packet, std::uint64_t scan);
  // Waits until every submitted packet was handed on or found unconvertible.
  void Drain();

  // Conversions that failed (each logged by the library's conversion).
  std::uint64_t FailedConversions() const;

 private:
  struct Job {
    std::uint64_t sequence = 0;
    std::uint64_t scan = 0;
    std::vector<std::uint8_t> input;  // the spherical packet, keeps its capacity
    ConvertedPacket output;
    bool converted = false;
  };

  static std::int32_t RunJob(void* job, void* self, bool process);
  void Convert(Job& job);
  // Files the finished job and, unless another worker is doing it, hands on every job that is next in order.
  void Finish(std::unique_ptr<Job> job);
  std::unique_ptr<Job> TakeJob();

  DataWrapper& buffers_;
  const Sink sink_;
  std::unique_ptr<zelvar::ConsumerProducer> workers_;

  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable drained_;
  std::vector<std::unique_ptr<Job>> free_jobs_;
  std::map<std::uint64_t, std::unique_ptr<Job>> finished_;  // converted, waiting for their turn
  std::uint64_t submitted_ = 0;
  std::uint64_t handed_on_ = 0;  // also the sequence number due next
  bool handing_on_ = false;      // a worker is calling the sink
  std::uint64_t failed_ = 0;
};

}  // namespace oriel
