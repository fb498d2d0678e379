#include "korva/lidar/korva_lidar_sdk.h"

#include <algorithm>
#include <cstdio>

#include "console_lines/line_queue.h"

namespace korva::lidar {

template <typename PointT>
KorvaLidarSdk<PointT>::KorvaLidarSdk(LidarOptions options) : options_(std::move(options)) {
  std::printf("-------- Korva Lidar SDK V%d.%d.%d --------\n", kSdkVersionMajor, kSdkVersionMinor, kSdkVersionPatch);
}

template <typename PointT>
KorvaLidarSdk<PointT>::~KorvaLidarSdk() {
  Stop();
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::Init(const DriverSettings& settings) {
  Lidar<PointT>* lidar = nullptr;
  {
    std::lock_guard<std::mutex> lock(lidar_mutex_);
    if (stopped_) return false;
    if (lidar_) {
      std::printf("KorvaLidarSdk::Init: refused, Init was called before (a KorvaLidarSdk is initialised once)\n");
      return false;
    }
    try {
      lidar_ = std::make_unique<Lidar<PointT>>(options_);
    } catch (const std::exception&) {
      std::printf("create Lidar fail\n");
      return false;
    }
    lidar = lidar_.get();
    in_init_ = true;
  }
  // The Lidar stays while Init runs: Stop waits for in_init_ to clear before it deletes it.
  const int result = lidar->Init(settings);
  {
    std::lock_guard<std::mutex> lock(lidar_mutex_);
    in_init_ = false;
    initialised_ = result == 0;
  }
  init_left_.notify_all();
  loss_statistics_only_ = settings.decoder_settings.loss_statistics_only;
  return result == 0;
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::Start() {
  std::lock_guard<std::mutex> lock(lidar_mutex_);
  if (stopped_ || process_thread_.joinable() || (lidar_ && lidar_->StopRequested())) return false;
  if (!initialised_) {
    // Without a recognised first packet the parser (and its settings) would come from the next datagram.
    std::printf("KorvaLidarSdk::Start: refused, the Lidar is not initialised (%s)\n",
                lidar_ == nullptr ? "Init was not called" : in_init_ ? "Init has not returned" : "Init failed");
    return false;
  }
  // Set before the thread runs, so a Stop that comes at once is not overwritten by the thread.
  running_ = true;
  process_thread_ = std::thread(&KorvaLidarSdk::ProcessLoop, this);
  return true;
}

template <typename PointT>
void KorvaLidarSdk<PointT>::Stop() {
  std::unique_lock<std::mutex> lock(lidar_mutex_);
  stopped_ = true;
  running_ = false;
  if (lidar_) lidar_->RequestStop();  // ends the waits of Init, the rings and the frame wait
  std::thread process = std::move(process_thread_);
  lock.unlock();
  if (process.joinable()) process.join();
  lock.lock();
  init_left_.wait(lock, [this] { return !in_init_; });
  std::unique_ptr<Lidar<PointT>> lidar = std::move(lidar_);
  if (lidar) {
    lidar->Shutdown();  // joins the Lidar's threads and closes its source: its counts are final
    final_ledger_ = LedgerOf(*lidar, true);
    has_final_ledger_ = true;
  }
  lock.unlock();
  lidar.reset();
}

template <typename PointT>
DatagramLedger KorvaLidarSdk<PointT>::Ledger() {
  std::lock_guard<std::mutex> lock(lidar_mutex_);
  if (has_final_ledger_) return final_ledger_;
  return lidar_ ? LedgerOf(*lidar_, false) : DatagramLedger{};
}

template <typename PointT>
DatagramLedger KorvaLidarSdk<PointT>::LedgerOf(const Lidar<PointT>& lidar, bool final) const {
  const SourceCounts source = lidar.source_counts();
  DatagramLedger ledger;
  ledger.kernel_drops = source.kernel_drops;
  ledger.foreign_sender = source.foreign_sender;
  ledger.empty = source.empty;
  ledger.oversize = source.oversize;
  ledger.unread_at_stop = source.unread_at_close;
  ledger.length_512 = lidar.dropped_datagrams();
  ledger.layout_choice = lidar.layout_choices();
  ledger.unrecognised = lidar.unrecognised_before_layout();
  ledger.refused_by_decode = refused_datagrams_.load() + lidar.refused_while_choosing();
  ledger.other_layout = other_layout_datagrams_.load() + lidar.other_layout_while_choosing();
  ledger.beyond_correction = beyond_correction_datagrams_.load();
  ledger.duplicate = duplicate_datagrams_.load();
  ledger.late = late_datagrams_.load();
  ledger.cut_short = source.cut_short;
  ledger.fault_messages = fault_messages_.load();
  ledger.loss_statistics_only = loss_only_datagrams_.load();
  ledger.mismatched = mismatched_packets_.load();
  ledger.full_worker_list = lidar.worker_list_drops();
  ledger.in_small_frames = small_frame_datagrams_.load();
  ledger.in_frames_without_start = reset_frame_datagrams_.load();
  ledger.handed_over = handed_over_datagrams_.load();
  if (final) {
    const std::uint64_t open = open_frame_packets_.load();
    const std::uint64_t open_dropped = lidar.frame_worker_list_drops();  // already under full_worker_list
    ledger.in_open_frame_at_stop = open > open_dropped ? open - open_dropped : 0;
    const std::uint64_t pushed = lidar.raw_datagrams_pushed();
    const std::uint64_t popped = lidar.raw_datagrams_popped();
    ledger.queued_at_stop =
        (pushed > popped ? pushed - popped : 0) + lidar.datagrams_unpushed_at_stop() + in_hand_at_stop_.load();
  }
  return ledger;
}

template <typename PointT>
std::uint64_t KorvaLidarSdk<PointT>::FrameDatagrams(const FrameInProgress& frame, const Lidar<PointT>& lidar) const {
  const auto queued = static_cast<std::uint64_t>(frame.count);
  const std::uint64_t dropped = lidar.frame_worker_list_drops();  // counted under full_worker_list
  return queued > dropped ? queued - dropped : 0;
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::SpansMoreThanATurn(const FrameInProgress& frame, const LidarDecodedPacket& next) {
  // A speed of 0x8000 or more is a negative one read unsigned (4.x): no turn to measure.
  if (frame.count == 0 || next.spin_speed == 0 || next.spin_speed >= 0x8000 ||
      next.sensor_timestamp <= frame.first_sensor_time) {
    return false;
  }
  const std::uint64_t turn_us = 60000000u / next.spin_speed;
  return next.sensor_timestamp - frame.first_sensor_time > turn_us + turn_us / 16;
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::QueuePacket(LidarDecodedPacket& decoded, const UdpPacket& raw, FrameInProgress& frame) {
  // Points land at packet_index x points_num: a packet of another size (or none) would leave slots unwritten
  // or overlap its neighbours, so it is dropped.
  if (decoded.points_num == 0 || (frame.count > 0 && decoded.points_num != frame.packet_points)) {
    mismatched_packets_.fetch_add(1);
    if (!frame.mismatch_reported) {  // one line per frame
      console::Printf(console::Out(), "ProcessLoop: dropping a packet of %u points in a frame of %u-point packets\n",
                      decoded.points_num, frame.packet_points);
      frame.mismatch_reported = true;
    }
    return true;
  }
  if (frame.count == 0) {
    frame.packet_points = decoded.points_num;
    frame.first_sensor_time = decoded.sensor_timestamp;
  }
  decoded.packet_index = frame.count;
  if (lidar_->PushDecodedPacket(decoded) != 0) return false;
  if (packet_callback_) frame.packets.push_back(raw);
  ++frame.count;
  return true;
}

template <typename PointT>
void KorvaLidarSdk<PointT>::ProcessLoop() {
  Lidar<PointT>& lidar = *lidar_;
  LidarDecodedFrame<PointT>& frame = lidar.frame();
  const auto packet_capacity = static_cast<std::int32_t>(frame.packet_capacity());
  FrameInProgress building;
  UdpPacket raw;
  auto decoded = std::make_unique<LidarDecodedPacket>();
  // A datagram taken from the ring that a stop keeps from its frame is counted as queued at the stop.
  const auto stopped_in_hand = [&] {
    if (raw.is_timeout == 0) in_hand_at_stop_.fetch_add(1);
  };
  while (running_) {
    if (lidar.PopRawPacket(raw) != 0) continue;
    if (raw.packet_len == kFaultMessageLength) {
      fault_messages_.fetch_add(1);  // a fault message: consumed here, no points
      continue;
    }
    const int decode = lidar.DecodePacket(*decoded, raw);
    if (decode != 0) {
      refused_packets_.fetch_add(1);
      if (raw.is_timeout == 0) {
        (decode == kDecodeOtherLayout        ? other_layout_datagrams_
         : decode == kDecodeBeyondCorrection ? beyond_correction_datagrams_
         : decode == kDecodeDuplicate        ? duplicate_datagrams_
         : decode == kDecodeLate             ? late_datagrams_
                                             : refused_datagrams_)
            .fetch_add(1);
      }
      // A refused datagram that starts a frame still closes the one before (its points are not taken).
      if (decode != kDecodeBeyondCorrection || decoded->scan_complete == 0) continue;
    }
    if (loss_statistics_only_) {
      if (raw.is_timeout == 0) loss_only_datagrams_.fetch_add(1);
      continue;
    }
    if (decoded->scan_complete == 0 && SpansMoreThanATurn(building, *decoded)) {
      if (frames_closed_at_a_turn_.fetch_add(1) == 0) {
        console::Printf(console::Out(),
                        "ProcessLoop: a packet more than one turn (%u rpm) after its frame's first closes the frame\n",
                        decoded->spin_speed);
      }
      decoded->scan_complete = 1;
    }
    if (decoded->scan_complete == 0) {
      if (!QueuePacket(*decoded, raw, building)) {
        stopped_in_hand();
        break;
      }
      if (building.count >= packet_capacity) {
        // No frame start in a whole frame's worth of packets: the frame is discarded once its packets are done.
        if (!lidar.WaitForComputed(building.count)) break;
        reset_frame_datagrams_.fetch_add(FrameDatagrams(building, lidar));
        building.Reset();
        lidar.BeginFrame();
        failed_frame_starts_.fetch_add(1);
        console::Printf(console::Out(), "fail to start a new frame\n");
      }
      continue;
    }
    if (building.count > 0 && !lidar.WaitForComputed(building.count)) {
      stopped_in_hand();
      break;
    }
    const std::uint64_t datagrams = FrameDatagrams(building, lidar);
    if (frame.points_num.load() >= kSmallestFrameHandedOver) {
      frame.packet_num = static_cast<std::uint16_t>(std::min<std::uint64_t>(datagrams, 0xffff));
      if (point_cloud_callback_) point_cloud_callback_(frame);
      if (packet_callback_) packet_callback_(building.packets, frame.points[0].timestamp);
      frames_handed_over_.fetch_add(1);
      handed_over_datagrams_.fetch_add(datagrams);
    } else if (building.count > 0) {
      small_frames_.fetch_add(1);
      small_frame_datagrams_.fetch_add(datagrams);
    }
    lidar.BeginFrame();
    building.Reset();
    // A timeout marker that closed the frame has no blocks; a datagram without any is dropped by QueuePacket.
    if (decode == 0 && (decoded->block_num != 0 || raw.is_timeout == 0) && !QueuePacket(*decoded, raw, building)) {
      stopped_in_hand();
      break;
    }
  }
  open_frame_packets_ = static_cast<std::uint64_t>(building.count);
}

template class KorvaLidarSdk<LidarPointXYZIRT>;

}  // namespace korva::lidar
