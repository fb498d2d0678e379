// Data side of the point-cloud port: the queue of converted packets and the assembly of one scan frame into
// one LidarPointCloudNew sample.
//
// Threads: Push is called on the library's delivery thread (through the callback processor); everything else
// belongs to the publisher thread. The queue is guarded by queue_mutex_; the frame state is the publisher
// thread's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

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
};

class DataWrapper final : public ap::cm::PubDataWrapper<LidarPointCloudNew> {
 public:
  DataWrapper();

  // Writes the header: frame id "zv_points" and the platform time now.
  void FillSample(Sample& sample) override;

  // Queues the packet (owned from now on). The queue has no bound: a publisher that falls behind lets it grow.
  // Any thread.
  PushResult Push(ConvertedPacket packet);
  // Why the last kUnreadable push was refused. Same thread as Push.
  PointRecordsError LastPushError() const noexcept { return last_push_error_; }

  bool HasData() const;
  std::size_t QueuedPackets() const;

  // Starts a new frame: no frame index, not complete.
  void Reset() noexcept;
  bool IsFrameComplete() const noexcept { return frame_complete_; }

  // Copies the front packet into the sample when it belongs to the frame being assembled (the first packet
  // after Reset names the frame), then releases it; a packet of another frame stays queued and completes the
  // frame. Nothing happens once the frame is complete or while the queue is empty.
  void Process(Sample& sample);

 private:
  struct QueuedPacket {
    ConvertedPacket converted;
    PointRecords records;
    std::uint64_t idx;
  };

  const std::string frame_id_;
  mutable std::mutex queue_mutex_;  // guards queue_
  std::deque<QueuedPacket> queue_;
  bool has_frame_index_ = false;  // publisher thread only, with frame_index_ and frame_complete_
  std::uint64_t frame_index_ = 0;
  bool frame_complete_ = false;
  PointRecordsError last_push_error_ = PointRecordsError::kOk;  // pushing thread only
};

}  // namespace oriel
