#include "oriel/data_wrapper.h"

#include <time.h>

#include <optional>
#include <utility>

#include "fe_check/check.h"
#include "plat/platform_clock.h"

namespace oriel {

PlatformTimestamp GetPlatformTimestamp() noexcept {
  const plat::PlatformTime now = plat::ReadPlatformClock();
  return PlatformTimestamp{now.sec, now.nsec};
}

DataWrapper::DataWrapper() : frame_id_(kFrameId) {}

void DataWrapper::FillSample(Sample& sample) {
  FE_CHECK(sample, "FillSample needs a sample");
  const PlatformTimestamp now = GetPlatformTimestamp();
  sample->header.frame_id = frame_id_;
  sample->header.sec = now.sec;
  sample->header.nsec = now.nsec;
}

PushResult DataWrapper::Push(ConvertedPacket packet) {
  if (!packet.packet) {
    return PushResult::kNullPacket;
  }
  PointRecords records;
  const PointRecordsError error = DescribePointRecords(packet.packet.get(), packet.length, &records);
  if (error != PointRecordsError::kOk) {
    last_push_error_ = error;
    return PushResult::kUnreadable;  // released here
  }
  const std::uint64_t idx = packet.packet->idx;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.push_back(QueuedPacket{std::move(packet), records, idx});
  return PushResult::kQueued;
}

bool DataWrapper::HasData() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return !queue_.empty();
}

std::size_t DataWrapper::QueuedPackets() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

void DataWrapper::Reset() noexcept {
  frame_complete_ = false;
  has_frame_index_ = false;
  frame_index_ = 0;
}

void DataWrapper::Process(Sample& sample) {
  if (frame_complete_) {
    return;
  }
  std::optional<QueuedPacket> taken;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.empty()) {
      return;
    }
    QueuedPacket& front = queue_.front();
    if (!has_frame_index_) {
      has_frame_index_ = true;
      frame_index_ = front.idx;
    }
    if (front.idx != frame_index_) {
      frame_complete_ = true;  // the packet opens the next frame and stays queued
      return;
    }
    taken.emplace(std::move(front));
    queue_.pop_front();
  }
  // Copying happens outside the lock, so the delivery thread is never held up by it.
  FillSample(sample);
  AppendPoints(taken->converted.packet.get(), taken->records, taken->converted.ring_ids_valid, sample->points);
  // The packet's buffer is released with `taken`.
}

}  // namespace oriel
