/*
 * Passes point clouds between two threads through a bounded queue: HandleFrame fills a cloud and
 * appends it, and PublishOldest takes the front one, converts it to a sample and keeps its buffer
 * for a later frame. Clouds move between the free list, the queue and the thread working on them,
 * and queue_mutex_ covers those moves but not the point copies or the send. CreatePort comes
 * before Setup, and Setup before Loop. The condition variable queued_ serves both Setup's wait for
 * a reader and Loop, and stop_requested_ ends both.
 */
#include "korva_server/korva_lidar.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "ara/log/logging.h"
#include "console_lines/line_queue.h"
#include "plat/platform_clock.h"

namespace korva_server {
namespace {

// The float intensity as an unsigned integer, cut to 16 bits. Values no unsigned integer holds (negative, NaN,
// 2^32 and above; the library gives 0 to 255) count 0.
std::uint16_t IntensityOf(float intensity) {
  // The negated comparison also catches NaN, and the upper bound keeps the cast defined.
  if (!(intensity >= 0.0f) || intensity >= 4294967296.0f) return 0;
  // The fraction is cut first, then the high bits: 255.7 gives 255, 70000 gives 4464.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(intensity));
}

}  // namespace

ServerActivity::ServerActivity()
    : logger_(ara::log::CreateLogger("act", "cm dds event async server sample context", ara::log::LogLevel::kVerbose)) {
}

bool RunActivity(ServerActivity& activity) {
  if (!activity.Setup()) return false;
  (void)activity.IsReady();  // the base contract: a result, not a condition of the loop
  activity.Loop();
  return true;
}

KorvaLidar::KorvaLidar(PortFactory make_port, std::string port_name)
    : make_port_(std::move(make_port)), port_name_(std::move(port_name)) {}

// `error` must not be null. Only exceptions derived from std::exception become a text; others
// reach the caller.
bool KorvaLidar::CreatePort(std::string* error) {
  try {
    port_ = make_port_();
  } catch (const std::exception& failure) {
    *error = failure.what();
    return false;
  }
  if (!port_) {
    *error = "no port was built";
    return false;
  }
  return true;
}

// Takes queue_mutex_ itself, so the caller must not hold it. A reused cloud still has its old
// points, which HandleFrame resizes and overwrites.
Cloud KorvaLidar::TakeFreeCloud() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (free_.empty()) return Cloud{};
  Cloud cloud = std::move(free_.back());
  free_.pop_back();
  return cloud;
}

void KorvaLidar::HandleFrame(const LidarFrame& frame) {
  Cloud cloud = TakeFreeCloud();
  cloud.header.frameId = kCloudFrameId;
  // Read once, so the size and the loop bound agree. With n = 5 the cloud gets 4 points and the
  // sample 3; with n = 0 or 1 an empty cloud is still queued, which keeps its datagrams counted.
  const std::uint32_t n = frame.points_num.load();
  // Point 0 of the frame is not taken (see the file comment).
  cloud.points.resize(n > 0 ? n - 1 : 0);
  for (std::uint32_t i = 1; i < n; ++i) {
    const korva::lidar::LidarPointXYZIRT& in = frame.points[i];
    plat::visual::PointXYZIR& out = cloud.points[i - 1];
    out.x = in.x;
    out.y = in.y;
    out.z = in.z;
    out.intensity = in.intensity;
    out.ring = in.ring;
  }
  bool report = false;
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Checked before the push, so the queue never exceeds the limit.
    if (queue_.size() >= kFrameQueueLimit) {
      // Overflow policy: drop the oldest frame, so the newest scans go out.
      dropped_datagrams_.fetch_add(queue_.front().datagrams);
      if (free_.size() < kFreeClouds) free_.push_back(std::move(queue_.front().cloud));
      queue_.pop_front();
      dropped = dropped_frames_.fetch_add(1) + 1;
      // Only the first drop of an episode is reported; PublishOldest ends the episode. The printed
      // total includes drops from earlier episodes.
      report = !full_episode_;
      full_episode_ = true;
    }
    queue_.push_back(QueuedFrame{std::move(cloud), frame.packet_num});
  }
  queued_.notify_one();
  if (report) {
    console::Printf(console::Err(), "Frame queue full (%zu frames): dropping the oldest frames (%llu so far) @ %s\n",
                    kFrameQueueLimit, static_cast<unsigned long long>(dropped), port_name_.c_str());
  }
}

bool KorvaLidar::Setup() {
  if (!port_) {
    std::fprintf(stderr, "[ERROR] No service port to offer @ %s\n", port_name_.c_str());
    return false;
  }
  const ara::com::ComErrc result = port_->Offer();
  if (result != ara::com::ComErrc::kOk) {
    std::fprintf(stderr, "[ERROR] OfferService failed: %s @ %s\n", ara::com::ToString(result), port_name_.c_str());
    return false;
  }
  // Set only after a successful offer, so Withdraw does nothing after a failed one.
  offered_ = true;
  // Nothing is sent during this wait, so frames beyond the queue limit push out the oldest.
  WaitForSubscriber();
  return true;
}

void KorvaLidar::WaitForSubscriber() {
  const long long limit = static_cast<long long>(subscriber_wait_.count());
  if (limit <= 0) {
    console::Printf(console::Out(), "subscriber_wait_ms 0: publishing without waiting for a reader @ %s\n",
                    port_name_.c_str());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  // A stop ends the wait without a line. The match is looked at before the time limit, so a reader
  // found at the last look still counts.
  while (!stop_requested_) {
    if (port_->MatchedReaders() > 0) {
      console::Printf(console::Out(), "Reader matched after %lld ms, publishing @ %s\n",
                      static_cast<long long>(elapsed().count()), port_name_.c_str());
      return;
    }
    if (elapsed() >= subscriber_wait_) {
      console::Printf(console::Out(), "No reader within subscriber_wait_ms %lld, publishing anyway @ %s\n", limit,
                      port_name_.c_str());
      return;
    }
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // A queued frame does not satisfy this predicate; Loop finds it later by checking the queue
    // itself.
    queued_.wait_for(lock, kSubscriberWaitStep, [this] { return stop_requested_.load(); });
  }
}

void KorvaLidar::Loop() {
  while (!stop_requested_) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // The predicate is tested before sleeping, so a backlog is sent without pauses. After a
      // timeout PublishOldest simply finds the queue empty.
      queued_.wait_for(lock, kPublishPeriod,
                       [this] { return stop_requested_.load() || (frame_arrived_.load() && !queue_.empty()); });
    }
    if (stop_requested_) break;
    PublishIfReady();
  }
}

void KorvaLidar::RequestStop() {
  {
    // The flag is atomic, but without the lock it could be set between a waiter's test and its
    // sleep, and the notification would be lost until the timeout.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_requested_ = true;
  }
  queued_.notify_all();
}

void KorvaLidar::PublishIfReady() {
  if (frame_arrived_) PublishOldest();
}

void KorvaLidar::PublishOldest() {
  Cloud cloud;
  std::uint64_t datagrams = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.empty()) return;
    // Taken out before the send, so a full queue cannot drop the frame being sent.
    cloud = std::move(queue_.front().cloud);
    datagrams = queue_.front().datagrams;
    queue_.pop_front();
  }
  // Sent without the lock, so HandleFrame can queue meanwhile. Until the result is counted, this
  // frame's datagrams are in no counter and not in the queue.
  const bool sent = SendPointCloud(cloud);
  (sent ? published_datagrams_ : not_sent_datagrams_).fetch_add(datagrams);
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    size = queue_.size();
    // Frames that arrived during the send count: from 10 queued, one taken and one added leaves
    // 10, and the episode goes on.
    if (size < kFrameQueueLimit) full_episode_ = false;
    if (free_.size() < kFreeClouds) free_.push_back(std::move(cloud));
  }
  if (sent) {
    console::Printf(console::Out(), "[SUCCESS] Published Korva Successfully and queue size is = %d\n",
                    static_cast<int>(size));
  } else {
    console::Printf(console::Err(), "[ERROR] Korva point cloud not published and queue size is = %d @ %s\n",
                    static_cast<int>(size), port_name_.c_str());
  }
}

bool KorvaLidar::SendPointCloud(const Cloud& cloud) {
  // A missing port gives an empty sample and so takes the same path as a failed allocation.
  LidarServicePort::Sample sample = port_ ? port_->Allocate() : LidarServicePort::Sample();
  if (!sample) {
    not_sent_.fetch_add(1);
    console::Printf(console::Err(), "[ERROR] No LidarPointCloudNew sample could be allocated @ %s\n",
                    port_name_.c_str());
    return false;
  }
  const std::size_t n = cloud.points.size();
  // Point 0 of the cloud is not copied either (see the file comment).
  // Appended in one pass: a resize would first zero the whole (pooled, already sized) buffer.
  std::vector<LidarPoint>& points = sample->points;
  points.clear();
  // Without the test, n = 0 would wrap to a huge size and reserve would throw.
  points.reserve(n > 0 ? n - 1 : 0);
  for (std::size_t i = 1; i < n; ++i) {
    const plat::visual::PointXYZIR& in = cloud.points[i];
    points.push_back(LidarPoint{in.x, in.y, in.z, IntensityOf(in.intensity),
                                static_cast<std::uint8_t>(in.ring & 0xFF), 0});
  }
  // The stamp is the time of sending, so it includes the frame's wait in the queue.
  const plat::PlatformTime now = plat::ReadPlatformClock();
  sample->header.sec = now.sec;
  sample->header.nsec = now.nsec;
  sample->header.frame_id.clear();
  const ara::com::ComErrc result = unmatched_.Send(*port_, std::move(sample));
  if (result != ara::com::ComErrc::kOk) {
    not_sent_.fetch_add(1);
    console::Printf(console::Err(), "[ERROR] Send of a LidarPointCloudNew sample failed: %s @ %s\n",
                    ara::com::ToString(result), port_name_.c_str());
    return false;
  }
  published_.fetch_add(1);
  return true;
}

// Clearing offered_ makes a second call do nothing.
void KorvaLidar::Withdraw() {
  if (port_ && offered_) port_->StopOffer();
  offered_ = false;
}

std::size_t KorvaLidar::queued() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

std::uint64_t KorvaLidar::queued_datagrams() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  std::uint64_t datagrams = 0;
  for (const QueuedFrame& queued : queue_) datagrams += queued.datagrams;
  return datagrams;
}

std::uint64_t KorvaLidar::unacknowledged_at_stop() const { return port_ ? port_->UnacknowledgedAtStop() : 0; }

}  // namespace korva_server
