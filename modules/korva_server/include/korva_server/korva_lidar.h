// The Korva server's activity: the frame callback copies each frame the library hands over into a queued cloud,
// and the application thread offers the LiDAR service and sends the queued clouds, oldest first, one
// LidarPointCloudNew sample each.
//
// A frame of n points gives a sample of n - 2: HandleFrame skips the frame's point 0 and SendPointCloud the
// cloud's point 0. Consumers may rely on this count, so it is kept as it is.
//
// Each queued frame keeps the number of datagrams its points came from (the frame's packet_num), so the frames
// that are not sent are counted in datagrams as well.
//
// Threads: HandleFrame and MarkFrameArrived on the library's processing thread; Setup, Loop, PublishIfReady,
// PublishOldest and SendPointCloud on the application thread; CreatePort, Withdraw and the counters from the
// main thread (Withdraw after the application thread ended); RequestStop from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap-cm-wrapper/pub/UnmatchedSends.h"
#include "ara/log/logger.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_point.h"
#include "korva_server/service_port.h"
#include "plat/visual/types.h"

namespace korva_server {

using LidarFrame = korva::lidar::LidarDecodedFrame<korva::lidar::LidarPointXYZIRT>;
using Cloud = plat::visual::PointCloud<plat::visual::PointXYZIR>;

// Frames waiting to be sent; a full queue drops its oldest frame.
constexpr std::size_t kFrameQueueLimit = 10;
// Sent clouds kept for reuse, so a frame's copy does not allocate afresh.
constexpr std::size_t kFreeClouds = 2;
// The application thread's period: it waits at most this long for a frame between two sends.
constexpr std::chrono::milliseconds kPublishPeriod{10};
// Step of the wait for a reader's match after the offer.
constexpr std::chrono::milliseconds kSubscriberWaitStep{2};
inline constexpr const char* kCloudFrameId = "zv_points";

// Base of an application activity: Setup, then IsReady, then Loop, on the application thread.
class ServerActivity {
 public:
  // The activity's logger: context "act", "cm dds event async server sample context", level verbose.
  ServerActivity();
  virtual ~ServerActivity() = default;
  ServerActivity(const ServerActivity&) = delete;
  ServerActivity& operator=(const ServerActivity&) = delete;

  // True when the activity can run its Loop. The base does nothing.
  virtual bool Setup() { return true; }
  virtual bool IsReady() = 0;
  // Runs until the activity is asked to stop. The base does nothing.
  virtual void Loop() {}

 protected:
  ara::log::Logger& logger_;
};

// Setup, IsReady (its result is not used), then Loop when Setup succeeded. False when Setup failed.
bool RunActivity(ServerActivity& activity);

class KorvaLidar final : public ServerActivity {
 public:
  using PortFactory = std::function<std::unique_ptr<LidarServicePort>()>;

  // Nothing here throws or touches the middleware: the port is built by CreatePort. `port_name` names the port
  // in the lines.
  KorvaLidar(PortFactory make_port, std::string port_name);

  // Builds the port (the skeleton, not offered yet). False with the reason in `error` when its construction
  // threw, e.g. for a deployment that maps the port to another service.
  bool CreatePort(std::string* error);

  // Library thread: copies points 1 to n - 1 of the frame into a cloud with frame id "zv_points" and queues it.
  void HandleFrame(const LidarFrame& frame);
  void MarkFrameArrived() { frame_arrived_ = true; }

  // How long Setup waits after the offer for a reader of the event (0: no wait). Before Setup.
  void SetSubscriberWait(std::chrono::milliseconds limit) { subscriber_wait_ = limit; }
  // Offers the service, then waits (at most the subscriber wait, ended by RequestStop) for a reader, so the
  // frames queued meanwhile reach a consumer already running; a line says how the wait ended. An error line and
  // false when the port is missing or the offer failed.
  bool Setup() override;
  bool IsReady() override { return true; }
  // Until RequestStop: waits (at most kPublishPeriod) for a queued frame, then PublishIfReady.
  void Loop() override;
  // Ends Loop; the frames still queued are not sent (they are counted).
  void RequestStop();

  // PublishOldest once a frame has arrived.
  void PublishIfReady();
  // Sends and removes the oldest queued cloud, then prints "[SUCCESS] Published Korva Successfully and queue size
  // is = <size>" (an error line on standard error instead when the sample was not sent).
  void PublishOldest();
  // Allocates a sample, copies points 1 to n - 1 of the cloud (intensity cut to 16 bits, ring to 8, reserved 0),
  // stamps it from the platform clock (id 100; frame id empty) and sends it. False when it was not sent.
  bool SendPointCloud(const Cloud& cloud);

  // Withdraws an offer Setup made once the readers acknowledged what was sent (bounded wait); nothing without one.
  // Main thread, at the end.
  void Withdraw();

  // Counters: samples, or frames, and the datagrams they came from.
  std::uint64_t published() const { return published_.load(); }       // samples Send accepted
  std::uint64_t published_datagrams() const { return published_datagrams_.load(); }
  std::uint64_t not_sent() const { return not_sent_.load(); }         // Allocate or Send failed
  std::uint64_t not_sent_datagrams() const { return not_sent_datagrams_.load(); }
  std::uint64_t dropped_frames() const { return dropped_frames_.load(); }  // oldest frames dropped when full
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(); }
  std::size_t queued() const;
  std::uint64_t queued_datagrams() const;
  std::uint64_t unacknowledged_at_stop() const;
  // Accepted samples sent while no reader was matched (they reached nobody), and their text for the last line.
  std::uint64_t sent_without_reader() const { return unmatched_.Count(); }
  std::string DescribeSentWithoutReader() const { return unmatched_.Describe(); }

 private:
  struct QueuedFrame {
    Cloud cloud;
    std::uint64_t datagrams = 0;
  };
  // A cloud from the free list (keeping its capacity), or a new one.
  Cloud TakeFreeCloud();
  // Setup's wait for a reader.
  void WaitForSubscriber();

  PortFactory make_port_;
  const std::string port_name_;
  std::unique_ptr<LidarServicePort> port_;
  std::atomic<bool> frame_arrived_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> offered_{false};  // Setup offered the service, Withdraw has not withdrawn it
  std::chrono::milliseconds subscriber_wait_{0};
  ap::cm::UnmatchedSends unmatched_;

  mutable std::mutex queue_mutex_;     // guards queue_, free_, full_episode_
  std::condition_variable queued_;     // a frame was queued, or a stop was requested
  std::deque<QueuedFrame> queue_;      // oldest first; at most kFrameQueueLimit
  std::vector<Cloud> free_;            // sent clouds kept for their capacity (at most kFreeClouds)
  bool full_episode_ = false;          // the queue has dropped since it was last below its limit

  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> published_datagrams_{0};
  std::atomic<std::uint64_t> not_sent_{0};
  std::atomic<std::uint64_t> not_sent_datagrams_{0};
  std::atomic<std::uint64_t> dropped_frames_{0};
  std::atomic<std::uint64_t> dropped_datagrams_{0};
};

}  // namespace korva_server
