/*
 * Queues converted packets for a publisher that copies them, scan by scan, into a sample. Push
 * bounds the queue by points, not packets; when it is full, Push either blocks or drops whole
 * scans. Process takes at most one packet per call until a packet of another scan shows that the
 * frame is complete, and Reset must run before the next frame. queue_mutex_ guards the queue, its
 * statistics and the state of the scans being pushed and assembled. A second mutex guards the pool
 * from which TakeBuffer lends buffers and to which GiveBuffer returns them.
 */
#include "oriel/data_wrapper.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "fe_check/check.h"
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
  FE_CHECK(sample, "FillSample needs a sample");
  const PlatformTimestamp now = GetPlatformTimestamp();
  sample->header.frame_id = frame_id_;
  sample->header.sec = now.sec;
  sample->header.nsec = now.nsec;
}

// The call owns the packet: with any result but kQueued it is freed on return and does not go back
// to the buffer pool. Its layout is read before the lock is taken, so an unreadable packet touches
// neither the queue nor the statistics.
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
  const std::uint64_t scan = packet.scan;
  const std::size_t points = records.count;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (closed_) {
    ++statistics_.closed_packets;
    return PushResult::kClosed;
  }
  if (!has_push_frame_ || scan != push_frame_scan_) {
    if (has_push_frame_) largest_frame_points_ = std::max(largest_frame_points_, push_frame_points_);
    has_push_frame_ = true;
    push_frame_scan_ = scan;
    push_frame_points_ = 0;
    push_frame_cut_ = false;
  }
  // Added before the limit is tested, because LimitPointsLocked uses this sum. With packets of 100
  // points, the third of the very first scan makes the sum 300 and the limit 600, against at most
  // 200 + 100 points, so it is queued.
  push_frame_points_ += points;
  if (push_frame_cut_) {
    CountDroppedLocked(1);  // the rest of a scan the full queue cut: it is never sent
    return PushResult::kDropped;
  }
  // A packet always fits into an empty queue, however large.
  const auto full = [&] { return !queue_.empty() && queued_points_ + points > LimitPointsLocked(); };
  if (full()) {
    if (policy_ == QueueFullPolicy::kBlockProducer) {
      // The wait gives up queue_mutex_, so Process can pop and signal room_. Close must end it
      // too, or a producer would hang once nothing pops any more.
      room_.wait(lock, [&] { return closed_ || !full(); });
      if (closed_) {
        ++statistics_.closed_packets;
        return PushResult::kClosed;
      }
    } else {
      DropOldestLocked(points);
      if (push_frame_cut_) {
        CountDroppedLocked(1);
        return PushResult::kDropped;
      }
    }
  }
  queue_.push_back(QueuedPacket{std::move(packet), records, scan});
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
        // The base of a reverse iterator lies one past its element, hence std::next: with three
        // buffers and a match on the newest, it.base() is end() and std::next(it).base() is index
        // 2, the one to erase.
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
  // The predicate is tested before sleeping, so a Wake that came earlier is not lost. One return
  // uses wake_ up, while closed_ stays set and ends later waits at once.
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
  // An episode ends only when the queue has shrunk to the limit divided by kEpisodeEndDivisor, not
  // at the first free space, so a queue hovering near its limit does not log both messages over
  // and over.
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
  // Whole scans go, oldest first; a scan of which part goes (the one being copied, the one being pushed) is never
  // sent: the rest of it goes too.
  while (!queue_.empty() && queued_points_ + incoming_points > limit) {
    // With a limit of 2000, 1950 points queued and 100 incoming, removing 50 points would do, but
    // the whole front scan goes: if it has 900 points, 1050 stay queued and the incoming packet
    // brings them to 1150.
    const std::uint64_t scan = queue_.front().scan;
    while (!queue_.empty() && queue_.front().scan == scan) {
      queued_points_ -= queue_.front().records.count;
      queue_.pop_front();
      CountDroppedLocked(1);
    }
    ++statistics_.dropped_scans;  // its packets are together in the queue: dropped there once
    // Packets of this scan already copied into the sample are out of reach here; the mark makes
    // CompleteFrameLocked report the frame as truncated.
    if (assembling_ && scan == assembling_scan_) assembling_cut_ = true;
    if (has_push_frame_ && scan == push_frame_scan_) push_frame_cut_ = true;
  }
}

void DataWrapper::CountDroppedLocked(std::uint64_t packets) {
  statistics_.dropped_packets += packets;
  if (in_drop_episode_) episode_drops_ += packets;
}

void DataWrapper::SetScanMissing(std::uint64_t scan, std::uint64_t missing) {
  if (missing == 0) return;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  missing_[scan] = missing;
}

void DataWrapper::CompleteFrameLocked() {
  assembling_ = false;
  frame_truncated_ = assembling_cut_;
  if (frame_truncated_) {
    // What was copied of it is dropped with the sample.
    CountDroppedLocked(frame_packets_);
  }
  // With entries for scans 5, 7 and 9 and frame 7 complete, the count of 7 is read and the erase
  // below removes 5 and 7, so scans that never reached the publisher leave nothing behind.
  const auto found = missing_.find(frame_index_);
  frame_missing_ = found == missing_.end() ? 0 : found->second;
  // Scans are numbered in the order they are pushed: the ones before are done with too.
  missing_.erase(missing_.begin(), missing_.upper_bound(frame_index_));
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
    statistics_.closed_packets += queue_.size();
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

// Takes no lock, so it belongs on the thread that calls Process. Until it runs, a complete frame
// makes Process return without taking a packet.
void DataWrapper::Reset() noexcept {
  frame_complete_ = false;
  frame_truncated_ = false;
  has_frame_index_ = false;
  frame_index_ = 0;
  frame_packets_ = 0;
  frame_missing_ = 0;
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
      frame_index_ = front.scan;
      assembling_ = true;
      assembling_scan_ = front.scan;
      assembling_cut_ = false;
    }
    // With scans 7, 7, 8 queued, two calls copy the packets of 7; the third sees 8, completes
    // frame 7 and leaves 8 for the call after Reset.
    if (front.scan != frame_index_) {
      frame_complete_ = true;  // the packet opens the next frame and stays queued
      CompleteFrameLocked();
      return;
    }
    // PopFrontLocked reads records.count from this entry after the move, so the count must survive
    // being moved from, as a plain integer does.
    taken.emplace(std::move(front));
    PopFrontLocked();
    ++frame_packets_;
  }
  // Copying happens outside the lock, so the delivery thread is never held up by it.
  FillSample(sample);
  AppendPoints(taken->converted.packet.get(), taken->records, taken->converted.ring_ids_valid, sample->points);
  GiveBuffer(std::move(taken->converted.packet), taken->converted.capacity);
}

}  // namespace oriel
