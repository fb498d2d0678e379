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
    final_sequence_restarts_ = lidar->udp_parser().sequence_restarts();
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
  ledger.taken_by_sender = lidar.taken_by_sender();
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
    // What the parser front still held: a run nothing decided is what the order said (a lone late datagram
    // stays late); datagrams it let go and the loop did not take, and the one Init's wait left for the loop, were
    // queued.
    const UdpParser<PointT>& front = lidar.udp_parser();
    const std::uint64_t held_late = front.held_late();
    const std::uint64_t held_duplicates = front.held_duplicates();
    ledger.late += held_late;
    ledger.duplicate += held_duplicates;
    ledger.queued_at_stop = (pushed > popped ? pushed - popped : 0) + lidar.datagrams_unpushed_at_stop() +
                            in_hand_at_stop_.load() + (front.unreleased() - held_late - held_duplicates) +
                            lidar.datagrams_replayed_unpopped();
  }
  return ledger;
}

template <typename PointT>
std::uint64_t KorvaLidarSdk<PointT>::FrameDatagrams(const FrameInProgress& frame, const Lidar<PointT>& lidar) const {
  const auto queued = static_cast<std::uint64_t>(frame.count);
  const std::uint64_t dropped = lidar.frame_worker_list_drops();  // counted under full_worker_list
  return queued > dropped ? queued - dropped : 0;
}

namespace {
// Positions from `from` forward to `to` on a turn of `steps`; a step back (more than half a turn forward) is 0.
std::uint64_t Forward(std::uint32_t from, std::uint32_t to, std::uint32_t steps) {
  const std::uint32_t ahead = (to + steps - from % steps) % steps;
  return ahead > steps / 2 ? 0 : ahead;
}
std::uint64_t SpanOf(const LidarDecodedPacket& packet) {
  return Forward(packet.first_turn_position, packet.last_turn_position, packet.turn_steps);
}
}  // namespace

template <typename PointT>
bool KorvaLidarSdk<PointT>::FrameInProgress::ComesRound(const LidarDecodedPacket& next) const {
  return turn_steps != 0 && next.turn_steps == turn_steps && travel + next.turn_lead + SpanOf(next) >= turn_steps;
}

template <typename PointT>
void KorvaLidarSdk<PointT>::FrameInProgress::Travel(const LidarDecodedPacket& next) {
  if (next.turn_steps == 0) return;
  if (next.turn_steps != turn_steps) {
    // The frame's first datagram with a place on a turn: the travel starts at its last block (the frame may
    // start at any of its blocks).
    turn_steps = next.turn_steps;
    travel = 0;
    return;
  }
  travel += next.turn_lead + SpanOf(next);
}

template <typename PointT>
void KorvaLidarSdk<PointT>::CountMismatched(std::uint32_t points, FrameInProgress& frame) {
  mismatched_packets_.fetch_add(1);
  if (!frame.mismatch_reported) {  // one line per frame
    console::Printf(console::Out(), "ProcessLoop: dropping a packet of %u points in a frame of %u-point packets\n",
                    points, stream_points_);
    frame.mismatch_reported = true;
  }
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::ResolveOdd(bool same_count_follows, FrameInProgress& frame) {
  if (!odd_held_) return true;
  odd_held_ = false;
  const std::uint32_t points = odd_->decoded.points_num;
  if (!same_count_follows) {
    CountMismatched(points, frame);
    return true;
  }
  // Two in a row of a count of their own: the LiDAR sends that count now, and the frame of the old one ends.
  point_count_changes_.fetch_add(1);
  console::Printf(console::Out(), "ProcessLoop: the datagrams carry %u points now (%u before)\n", points,
                  stream_points_);
  stream_points_ = points;
  if (frame.count > 0 && !FinishFrame(frame)) {
    in_hand_at_stop_.fetch_add(1);
    return false;
  }
  return QueuePacket(odd_->decoded, odd_->raw, frame);
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::QueuePacket(LidarDecodedPacket& decoded, const UdpPacket& raw, FrameInProgress& frame) {
  if (stream_points_ == 0) stream_points_ = decoded.points_num;
  if (decoded.points_num == 0) {
    CountMismatched(0, frame);
    return true;
  }
  if (decoded.points_num != stream_points_) {
    // Dropped, unless the next datagram carries its count too (HandleDecoded).
    if (!odd_) odd_ = std::make_unique<HeldPacket>();
    odd_->raw = raw;
    odd_->decoded = decoded;
    odd_held_ = true;
    return true;
  }
  decoded.packet_index = frame.count;
  if (lidar_->PushDecodedPacket(decoded) != 0) {
    in_hand_at_stop_.fetch_add(1);
    return false;
  }
  if (packet_callback_) frame.packets.push_back(raw);
  ++frame.count;
  if (frame.count >= static_cast<std::int32_t>(lidar_->frame().packet_capacity())) {
    // No frame start in a whole frame's worth of packets: the frame is discarded once its packets are done.
    if (!lidar_->WaitForComputed(frame.count)) return false;  // the datagram is in the frame, counted with it
    reset_frame_datagrams_.fetch_add(FrameDatagrams(frame, *lidar_));
    frame.Reset();
    lidar_->BeginFrame();
    failed_frame_starts_.fetch_add(1);
    console::Printf(console::Out(), "fail to start a new frame\n");
  }
  return true;
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::FinishFrame(FrameInProgress& building) {
  Lidar<PointT>& lidar = *lidar_;
  LidarDecodedFrame<PointT>& frame = lidar.frame();
  if (building.count > 0 && !lidar.WaitForComputed(building.count)) return false;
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
  return true;
}

template <typename PointT>
bool KorvaLidarSdk<PointT>::HandleDecoded(const UdpPacket& raw, LidarDecodedPacket& decoded, int decode,
                                          FrameInProgress& building) {
  const bool marker = raw.is_timeout != 0;
  // A datagram a stop keeps from its frame is counted as queued at the stop (a refused one is counted already).
  const auto stopped_in_hand = [&] {
    if (!marker && decode == 0) in_hand_at_stop_.fetch_add(1);
    return false;
  };
  // A datagram of a point count of its own held before: the LiDAR's new count when this one carries it too. A
  // silence between the two says nothing of it, unless it closed the frame.
  if (odd_held_ && !(marker && decode != 0) &&
      !ResolveOdd(decode == 0 && !marker && decoded.points_num == odd_->decoded.points_num, building)) {
    return stopped_in_hand();
  }
  if (decode != 0) {
    refused_packets_.fetch_add(1);
    if (!marker) {
      (decode == kDecodeOtherLayout        ? other_layout_datagrams_
       : decode == kDecodeBeyondCorrection ? beyond_correction_datagrams_
       : decode == kDecodeDuplicate        ? duplicate_datagrams_
       : decode == kDecodeLate             ? late_datagrams_
                                           : refused_datagrams_)
          .fetch_add(1);
    }
    // A datagram refused after its decode still has its place: one that starts a frame closes the one before (its
    // points are not taken).
    if (decode != kDecodeBeyondCorrection) return true;
  }
  if (loss_statistics_only_) {
    if (!marker) loss_only_datagrams_.fetch_add(1);
    return true;
  }
  if (decoded.scan_complete == 0 && building.ComesRound(decoded)) {
    if (frames_closed_at_a_turn_.fetch_add(1) == 0) {
      console::Printf(console::Out(),
                      "ProcessLoop: a datagram whose blocks came round past its frame's first closes the frame\n");
    }
    decoded.scan_complete = 1;
  }
  if (decoded.scan_complete != 0 && !FinishFrame(building)) return stopped_in_hand();
  building.Travel(decoded);
  if (decode != 0) return true;
  // A timeout marker that closed the frame has no blocks; a datagram without any is dropped by QueuePacket.
  if (marker && decoded.block_num == 0) return true;
  return QueuePacket(decoded, raw, building);
}

template <typename PointT>
void KorvaLidarSdk<PointT>::ProcessLoop() {
  Lidar<PointT>& lidar = *lidar_;
  UdpParser<PointT>& front = lidar.udp_parser();
  stream_points_ = static_cast<std::uint32_t>(lidar.first_points());
  FrameInProgress building;
  UdpPacket raw;
  auto decoded = std::make_unique<LidarDecodedPacket>();
  bool stopped = false;
  while (running_ && !stopped) {
    if (lidar.PopRawPacket(raw) != 0) continue;
    if (raw.packet_len == kFaultMessageLength) {
      fault_messages_.fetch_add(1);  // a fault message: consumed here, no points; it changes nothing
      continue;
    }
    const int decode = lidar.DecodePacket(*decoded, raw);
    if (decode != kDecodeHeld) stopped = !HandleDecoded(raw, *decoded, decode, building);
    // The datagrams a decision on the sequence numbers let go, before the next one.
    int released = 0;
    while (!stopped && front.NextReleased(&raw, *decoded, &released)) {
      stopped = !HandleDecoded(raw, *decoded, released, building);
    }
  }
  // A datagram of a count of its own that nothing followed stays one of another point count.
  (void)ResolveOdd(false, building);
  open_frame_packets_ = static_cast<std::uint64_t>(building.count);
}

template class KorvaLidarSdk<LidarPointXYZIRT>;

}  // namespace korva::lidar
