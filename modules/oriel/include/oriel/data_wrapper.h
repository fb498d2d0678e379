// Data side of the point-cloud port: the queue of converted packets and the assembly of one scan frame into
// one LidarPointCloudNew sample.
//
// Packets belong to scans by the number the callback processor gave each scan (ConvertedPacket::scan): a packet of
// another scan than the one being assembled completes it.
//
// The queue is bounded: it holds about two scans, at most twice the points of the largest scan pushed so far
// (the scan being pushed included). What a full queue does is its
// QueueFullPolicy: a live LiDAR cannot wait, so its oldest packets are dropped and counted (one warning per episode
// of drops), a whole scan at a time. A scan that lost any packet so is never sent, however many scans are dropped
// meanwhile: every packet of it counts as dropped, those copied into the sample already, those still queued and
// those pushed after. A capture replay can wait, so the pushing thread waits for room and nothing is lost.
//
// Packet buffers are recycled: Process gives the buffer of a copied packet back to a bounded free list, and
// TakeBuffer hands it out again, so converting a packet allocates nothing once the stream runs (overflow policy of
// the free list: a buffer returned to a full list is freed).
//
// Threads: Push and TakeBuffer are called on the library's delivery thread (through the callback processor);
// Close, Wake, the counters on any thread; everything else belongs to the publisher thread. The queue is guarded
// by queue_mutex_, the free list by buffers_mutex_; the frame state is the publisher thread's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ap-cm-wrapper/pub/PubDataWrapper.h"
#include "oriel/converted_packet.h"
#include "oriel/point_records.h"
#include "types/lidar_point_cloud.h"
#include "types/service_header.h"

namespace oriel {

inline constexpr const char* kFrameId = "zv_points";

// Seconds and nanoseconds of the platform clock (clock id 100).
struct PlatformTimestamp {
  std::int32_t sec = 0;
  std::int32_t nsec = 0;
};
PlatformTimestamp GetPlatformTimestamp() noexcept;

enum class PushResult : std::uint8_t {
  kQueued,
  kNullPacket,  // ignored
  kUnreadable,  // released: its records cannot be read inside the packet (see PushError)
  kClosed,      // released: the queue was closed for the stop
  kDropped,     // released and counted: its scan lost packets to the full queue, so it is never sent
};

enum class QueueFullPolicy : std::uint8_t {
  kDropOldest,     // the oldest queued packets make room (counted in DroppedPackets)
  kBlockProducer,  // Push waits until the publisher has taken enough
};
const char* ToString(QueueFullPolicy policy) noexcept;

// What the queue went through, for the server's last lines.
struct QueueStatistics {
  std::uint64_t dropped_packets = 0;  // by kDropOldest: every packet of a scan the full queue cut
  std::uint64_t dropped_scans = 0;    // scans not sent because the full queue dropped packets of them
  std::uint64_t closed_packets = 0;   // pushed after Close, or released by Clear
  std::size_t peak_points = 0;        // most points queued at once
  std::size_t limit_points = 0;       // the bound when the peak was reached
};

class DataWrapper final : public ap::cm::PubDataWrapper<LidarPointCloudNew> {
 public:
  // The warning that opened an episode of drops is followed by its end once the queue is down to this share.
  static constexpr std::size_t kEpisodeEndDivisor = 2;
  // Packet buffers kept for reuse: more than the packets of two 2.1 M-point scans (1000 packets each).
  static constexpr std::size_t kKeptBuffers = 2500;

  explicit DataWrapper(QueueFullPolicy policy = QueueFullPolicy::kDropOldest);

  // Writes the header: frame id "zv_points" and the platform time now.
  void FillSample(Sample& sample) override;

  // Queues the packet (owned from now on), applying the policy when the queue is full. One pushing thread.
  PushResult Push(ConvertedPacket packet);
  // The packets the callback processor found missing from scan `scan` when it closed it, before it pushes a packet
  // of a later scan; counted when the scan is published (CompleteScanMissing). Pushing thread.
  void SetScanMissing(std::uint64_t scan, std::uint64_t missing);
  // A buffer of at least `size` bytes for a converted packet: a recycled one when one is large enough, otherwise a
  // new one (null when malloc fails). *capacity receives its size. Pushing thread.
  PacketBuffer TakeBuffer(std::size_t size, std::size_t* capacity);
  // Gives a buffer from TakeBuffer back unused (a conversion that failed). Pushing thread.
  void GiveBuffer(PacketBuffer buffer, std::size_t capacity);
  // Buffers on the free list now (tests).
  std::size_t FreeBuffers() const;

  // Waits until a packet is queued, Wake is called or `limit` has passed; true when the queue holds a packet.
  // Publisher thread.
  bool WaitForData(std::chrono::milliseconds limit);
  // Ends a WaitForData at once (a stop request). Any thread.
  void Wake();
  // Ends every wait of Push; later packets are released at once (kClosed). Any thread.
  void Close();
  // Releases every queued packet (a stop that sends nothing more). Any thread.
  void Clear();

  void SetPolicy(QueueFullPolicy policy);
  QueueFullPolicy Policy() const;
  // The current bound in points.
  std::size_t LimitPoints() const;
  QueueStatistics Statistics() const;
  // For the warnings of the pushing thread; the port name by default is empty.
  void SetName(std::string name);
  // Why the last kUnreadable push was refused. Same thread as Push.
  PointRecordsError LastPushError() const noexcept { return last_push_error_; }

  bool HasData() const;
  std::size_t QueuedPackets() const;

  // Starts a new frame: no frame index, not complete.
  void Reset() noexcept;
  bool IsFrameComplete() const noexcept { return frame_complete_; }
  // The complete frame lost packets to a full queue: it must not be sent (its packets are counted as dropped).
  bool IsFrameTruncated() const noexcept { return frame_truncated_; }
  // The packets the processor found missing from the complete frame (SetScanMissing).
  std::uint64_t CompleteScanMissing() const noexcept { return frame_missing_; }

  // Copies the front packet into the sample when it belongs to the scan being assembled (the first packet after
  // Reset names the scan), then releases it; a packet of another scan stays queued and completes the frame.
  // Nothing happens once the frame is complete or while the queue is empty.
  void Process(Sample& sample);

 private:
  struct QueuedPacket {
    ConvertedPacket converted;
    PointRecords records;
    std::uint64_t scan;
  };

  // Caller holds queue_mutex_.
  std::size_t LimitPointsLocked() const noexcept;
  void PopFrontLocked();
  void DropOldestLocked(std::size_t incoming_points);
  // A packet not queued because its scan was cut, or one of a cut scan copied already.
  void CountDroppedLocked(std::uint64_t packets);
  // The frame being assembled is complete (the front packet is of another scan).
  void CompleteFrameLocked();

  const std::string frame_id_;
  mutable std::mutex queue_mutex_;  // guards every member up to the frame state below
  std::condition_variable room_;    // signalled when packets leave the queue or it is closed
  std::condition_variable data_;    // signalled when a packet is queued, on Wake and on Close
  bool wake_ = false;               // a Wake not yet seen by WaitForData
  std::deque<QueuedPacket> queue_;
  std::size_t queued_points_ = 0;
  QueueFullPolicy policy_;
  bool closed_ = false;
  bool in_drop_episode_ = false;
  std::uint64_t episode_drops_ = 0;
  bool has_push_frame_ = false;  // the scan being pushed, for the bound
  std::uint64_t push_frame_scan_ = 0;
  std::size_t push_frame_points_ = 0;
  bool push_frame_cut_ = false;  // the full queue dropped packets of it: the rest of it is dropped as it comes
  std::size_t largest_frame_points_ = 0;
  bool assembling_ = false;  // the publisher has taken a packet of the scan assembling_scan_ and not completed it
  std::uint64_t assembling_scan_ = 0;
  bool assembling_cut_ = false;                     // the full queue dropped packets of it
  std::map<std::uint64_t, std::uint64_t> missing_;  // by scan, from SetScanMissing, until the scan completes
  QueueStatistics statistics_;
  std::string name_;

  mutable std::mutex buffers_mutex_;  // guards free_buffers_
  struct FreeBuffer {
    PacketBuffer buffer;
    std::size_t capacity;
  };
  std::vector<FreeBuffer> free_buffers_;  // at most kKeptBuffers

  bool has_frame_index_ = false;   // publisher thread only, with the members down to frame_missing_
  std::uint64_t frame_index_ = 0;  // the scan being assembled
  bool frame_complete_ = false;
  bool frame_truncated_ = false;
  std::uint64_t frame_packets_ = 0;  // copied into the sample
  std::uint64_t frame_missing_ = 0;
  PointRecordsError last_push_error_ = PointRecordsError::kOk;  // pushing thread only
};

}  // namespace oriel
