#include "oriel/data_wrapper.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cassert>
#include <optional>
#include <utility>

#include "oriel/server_logger.h"
#include "plat/platform_clock.h"

namespace oriel {

const char* ToString(QueueFullPolicy policy) noexcept {
  switch (policy) {
    case QueueFullPolicy::kDropOldest:
      return "drop oldest";
    case QueueFullPolicy::kBlockProducer:
      return "block producer";
  }
  return "unknown policy";
}

PlatformTimestamp GetPlatformTimestamp() noexcept {
  const plat::PlatformTime now = plat::ReadPlatformClock();
  return PlatformTimestamp{now.sec, now.nsec};
}

DataWrapper::DataWrapper(QueueFullPolicy policy) : frame_id_(kFrameId), policy_(policy) {}

void DataWrapper::FillSample(Sample& sample) {
  assert(sample && "FillSample needs a sample");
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
  const std::size_t points = records.count;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (closed_) {
    ++statistics_.closed_packets;
    return PushResult::kClosed;
  }
  if (!has_push_frame_ || idx != push_frame_idx_) {
    if (has_push_frame_) largest_frame_points_ = std::max(largest_frame_points_, push_frame_points_);
    has_push_frame_ = true;
    push_frame_idx_ = idx;
    push_frame_points_ = 0;
  }
  push_frame_points_ += points;
  // A packet always fits into an empty queue, however large.
  const auto full = [&] { return !queue_.empty() && queued_points_ + points > LimitPointsLocked(); };
  if (full()) {
    if (policy_ == QueueFullPolicy::kBlockProducer) {
      room_.wait(lock, [&] { return closed_ || !full(); });
      if (closed_) {
        ++statistics_.closed_packets;
        return PushResult::kClosed;
      }
    } else {
      DropOldestLocked(points);
    }
  }
  queue_.push_back(QueuedPacket{std::move(packet), records, idx});
  queued_points_ += points;
  if (queued_points_ > statistics_.peak_points) {
    statistics_.peak_points = queued_points_;
    statistics_.limit_points = LimitPointsLocked();
  }
  const bool was_empty = queue_.size() == 1;
  lock.unlock();
  if (was_empty) data_.notify_one();  // the publisher waits only on an empty queue
  return PushResult::kQueued;
}

PacketBuffer DataWrapper::TakeBuffer(std::size_t size, std::size_t* capacity) {
  {
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    // The packets of a stream have one size or few: the newest buffer fits nearly always.
    for (auto it = free_buffers_.rbegin(); it != free_buffers_.rend(); ++it) {
      if (it->capacity >= size) {
        PacketBuffer buffer = std::move(it->buffer);
        *capacity = it->capacity;
        free_buffers_.erase(std::next(it).base());
        return buffer;
      }
    }
  }
  PacketBuffer buffer(static_cast<zelvar::ZelvDataPacket*>(std::malloc(size)));
  *capacity = buffer ? size : 0;
  return buffer;
}

void DataWrapper::GiveBuffer(PacketBuffer buffer, std::size_t capacity) {
  if (!buffer || capacity == 0) return;  // unknown size: freed with the pointer
  std::lock_guard<std::mutex> lock(buffers_mutex_);
  if (free_buffers_.size() < kKeptBuffers) free_buffers_.push_back(FreeBuffer{std::move(buffer), capacity});
}

std::size_t DataWrapper::FreeBuffers() const {
  std::lock_guard<std::mutex> lock(buffers_mutex_);
  return free_buffers_.size();
}

bool DataWrapper::WaitForData(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  data_.wait_for(lock, limit, [this] { return !queue_.empty() || wake_ || closed_; });
  wake_ = false;
  return !queue_.empty();
}

void DataWrapper::Wake() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    wake_ = true;
  }
  data_.notify_all();
}

std::size_t DataWrapper::LimitPointsLocked() const noexcept {
  // The scan being pushed counts as it grows, so the first scan always fits.
  return 2 * std::max(largest_frame_points_, push_frame_points_);
}

void DataWrapper::PopFrontLocked() {
  queued_points_ -= queue_.front().records.count;
  queue_.pop_front();
  if (in_drop_episode_ && queued_points_ <= LimitPointsLocked() / kEpisodeEndDivisor) {
    in_drop_episode_ = false;
    ServerLogger().LogInfo() << "Converted-packet queue has room again: " << episode_drops_
                             << " packets dropped while it was full @ " << name_;
  }
  room_.notify_all();
}

void DataWrapper::DropOldestLocked(std::size_t incoming_points) {
  const std::size_t limit = LimitPointsLocked();
  if (!in_drop_episode_) {
    in_drop_episode_ = true;
    episode_drops_ = 0;
    ServerLogger().LogWarn() << "Converted-packet queue full (" << queued_points_ << " points queued, limit " << limit
                             << "): dropping the oldest packets @ " << name_;
  }
  // Whole scans go (or the rest of the one being copied, which is then never sent): no scan is sent cut short.
  while (!queue_.empty() && queued_points_ + incoming_points > limit) {
    const std::uint64_t idx = queue_.front().idx;
    while (!queue_.empty() && queue_.front().idx == idx) {
      queued_points_ -= queue_.front().records.count;
      queue_.pop_front();
      ++statistics_.dropped_packets;
      ++episode_drops_;
    }
    dropped_frames_.push_back(idx);
    if (dropped_frames_.size() > kDroppedFramesKept) dropped_frames_.pop_front();
  }
}

void DataWrapper::Close() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    closed_ = true;
  }
  room_.notify_all();
  data_.notify_all();
}

void DataWrapper::Clear() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
    queued_points_ = 0;
  }
  room_.notify_all();
}

void DataWrapper::SetPolicy(QueueFullPolicy policy) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    policy_ = policy;
  }
  room_.notify_all();
}

QueueFullPolicy DataWrapper::Policy() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return policy_;
}

std::size_t DataWrapper::LimitPoints() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return LimitPointsLocked();
}

QueueStatistics DataWrapper::Statistics() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return statistics_;
}

void DataWrapper::SetName(std::string name) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  name_ = std::move(name);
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
  frame_truncated_ = false;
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
      const auto dropped = std::find(dropped_frames_.begin(), dropped_frames_.end(), frame_index_);
      frame_truncated_ = dropped != dropped_frames_.end();
      if (frame_truncated_) dropped_frames_.erase(dropped);
      return;
    }
    taken.emplace(std::move(front));
    PopFrontLocked();
  }
  // Copying happens outside the lock, so the delivery thread is never held up by it.
  FillSample(sample);
  AppendPoints(taken->converted.packet.get(), taken->records, taken->converted.ring_ids_valid, sample->points);
  GiveBuffer(std::move(taken->converted.packet), taken->converted.capacity);
}

}  // namespace oriel
