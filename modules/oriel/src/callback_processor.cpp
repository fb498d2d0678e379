#include "oriel/callback_processor.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <utility>

#include "fe_check/check.h"
#include "oriel/server_logger.h"
#include "zelvar/zelv_log.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("callback_processor.cpp")

namespace oriel {
namespace {

// The data path's platform lines carry this function name, wherever in the data path they are written.
constexpr const char* kDataPathFunction = "process_data";

}  // namespace

CallbackProcessor::CallbackProcessor(PointCloudPublisher* publisher, SteadyClock clock)
    : publisher_(publisher), clock_(std::move(clock)), checksums_(new std::uint32_t[65536]) {
  FE_CHECK(publisher_ != nullptr && clock_, "CallbackProcessor needs a publisher and a clock");
}

std::uint64_t CallbackProcessor::ConvertAndHandOver(const zelvar::ZelvDataPacket* packet) {
  // The packet passed its check in process_data: its checksum is not computed again.
  const zelvar::ZelvConversionRefusal refusal = zelvar::ZelvDataPacketUtils::checked_conversion_refusal(packet);
  if (refusal != zelvar::ZelvConversionRefusal::kNone) {
    CountRefusal(RefusalOf(refusal), packet->type);
    return 0;
  }
  if (conversion_ != nullptr) {
    conversion_->Submit(packet, scan_);  // converted in order on the conversion's workers
    return zelvar::ZelvDataPacketUtils::get_points_count(packet);
  }
  // Into a recycled buffer, so that a running stream allocates nothing here.
  std::size_t capacity = 0;
  PacketBuffer converted = publisher_->TakeBuffer(zelvar::ZelvDataPacketUtils::xyz_pointcloud_size(packet), &capacity);
  if (!converted) {
    ZLOG_ERROR("no memory for a converted packet");
    CountRefusal(Refusal::kNoBuffer, packet->type);
    return 0;
  }
  // No ring-id converter: the ring ids stay unwritten and the publisher gives every point ring 0.
  if (!zelvar::ZelvDataPacketUtils::convert_checked_to_xyz_pointcloud(packet, converted.get(), capacity, nullptr)) {
    // The packet passed the conversion's checks, so only a buffer short of its points fails here.
    publisher_->GiveBuffer(std::move(converted), capacity);
    CountRefusal(Refusal::kNoBuffer, packet->type);
    return 0;
  }
  const std::uint64_t points = converted->item_number;
  // The conversion checked the finished packet against its buffer, so its own size is the readable length.
  const std::size_t length = converted->common.size;
  publisher_->AddPacket(ConvertedPacket{std::move(converted), length, false, capacity, scan_});
  return points;
}

CallbackProcessor::Refusal CallbackProcessor::RefusalOf(zelvar::ZelvConversionRefusal refusal) {
  switch (refusal) {
    case zelvar::ZelvConversionRefusal::kNotSphericalType:
      return Refusal::kNotSpherical;
    case zelvar::ZelvConversionRefusal::kInvalidPacket:
      return Refusal::kInvalidPacket;
    case zelvar::ZelvConversionRefusal::kScanLineOutsideTables:
      return Refusal::kOutsideTables;
    case zelvar::ZelvConversionRefusal::kNone:
      break;
  }
  return Refusal::kNoBuffer;
}

void CallbackProcessor::CountRefusal(Refusal refusal, std::uint32_t type) {
  const auto reason = static_cast<std::size_t>(refusal);
  refused_[reason].fetch_add(1, std::memory_order_relaxed);
  if (refusal_said_[reason]) return;
  refusal_said_[reason] = true;
  auto line = ServerLogger().LogWarn(__FILE__, kDataPathFunction, __LINE__);
  switch (refusal) {
    case Refusal::kNotSpherical:
      line << "LiDAR data packets of type " << type
           << " carry Cartesian points: this server converts spherical packets (types 1, 5, 7, 9) only, so nothing "
              "of them is published; counted as refused by the conversion";
      return;
    case Refusal::kInvalidPacket:
    case Refusal::kOutsideTables:
      line << "LiDAR data packet of type " << type << " refused by the conversion: "
           << (refusal == Refusal::kInvalidPacket ? "invalid packet" : "scan line outside the tables")
           << "; such packets are counted and left out of their scans";
      return;
    case Refusal::kNoBuffer:
    case Refusal::kCount:
      break;
  }
  line << "LiDAR data packet of type " << type
       << " refused by the conversion: no buffer; such packets are counted and left out of their scans";
}

ProcessorLedger CallbackProcessor::ledger() const noexcept {
  auto refused = [this](Refusal refusal) {
    return refused_[static_cast<std::size_t>(refusal)].load(std::memory_order_relaxed);
  };
  ProcessorLedger counts;
  counts.duplicate = duplicate_.load(std::memory_order_relaxed);
  // A run still held at the end of the input never followed.
  counts.late = late_.load(std::memory_order_relaxed) + held_count_.load(std::memory_order_relaxed);
  counts.not_spherical = refused(Refusal::kNotSpherical);
  counts.invalid_packet = refused(Refusal::kInvalidPacket);
  counts.outside_tables = refused(Refusal::kOutsideTables);
  counts.no_buffer = refused(Refusal::kNoBuffer);
  return counts;
}

void CallbackProcessor::TakeSubFrame(const zelvar::ZelvDataPacket* packet) {
  const std::uint16_t sub_idx = packet->sub_idx;
  taken_.set(sub_idx);
  taken_list_.push_back(sub_idx);
  checksums_[sub_idx] = packet->common.checksum;
  if (taken_list_.size() == 1) frame_layout_ = LayoutOf(packet);
  if (taken_list_.size() == 1 || sub_idx > highest_sub_idx_) highest_sub_idx_ = sub_idx;
  // The highest sub-frame flagged last, in whatever order the flagged ones came.
  if (packet->last_sub_frame() && (!last_taken_ || sub_idx > last_sub_idx_)) {
    last_taken_ = true;
    last_sub_idx_ = sub_idx;
  }
}

std::uint32_t CallbackProcessor::LayoutOf(const zelvar::ZelvDataPacket* packet) {
  return packet->type | (packet->return_mode() << 8) | (std::uint32_t{packet->common.lidar_mode} << 16);
}

void CallbackProcessor::ForgetSubFrames() {
  for (const std::uint16_t sub_idx : taken_list_) taken_.reset(sub_idx);
  taken_list_.clear();
  last_taken_ = false;
  last_sub_idx_ = 0;
  highest_sub_idx_ = 0;
}

bool CallbackProcessor::ClosedFrame::Has(std::uint16_t sub_idx, std::uint32_t* checksum) const {
  const auto at = std::lower_bound(taken.begin(), taken.end(), sub_idx,
                                   [](const TakenPacket& packet, std::uint16_t sub) { return packet.sub_idx < sub; });
  if (at == taken.end() || at->sub_idx != sub_idx) return false;
  *checksum = at->checksum;
  return true;
}

bool CallbackProcessor::RepeatsClosed(std::uint64_t idx, std::uint16_t sub_idx, std::uint32_t checksum) const {
  for (const ClosedFrame& frame : closed_) {
    std::uint32_t taken = 0;
    if (frame.idx == idx && frame.Has(sub_idx, &taken) && taken == checksum) return true;
  }
  return false;
}

bool CallbackProcessor::RepeatsTaken(const zelvar::ZelvDataPacket* packet) const {
  const std::uint16_t sub_idx = packet->sub_idx;
  const std::uint32_t checksum = packet->common.checksum;
  if (packet->idx == static_cast<std::uint64_t>(idx_.load(std::memory_order_relaxed)) && taken_.test(sub_idx) &&
      checksums_[sub_idx] == checksum) {
    return true;
  }
  return RepeatsClosed(packet->idx, sub_idx, checksum);
}

const CallbackProcessor::ClosedFrame* CallbackProcessor::ClosedOfRun(std::uint64_t idx) const {
  for (auto it = closed_.rbegin(); it != closed_.rend(); ++it) {
    if (it->idx == idx && it->run == run_) return &*it;
  }
  return nullptr;
}

bool CallbackProcessor::InsideWindow(std::uint64_t idx) const {
  const auto current = static_cast<std::uint64_t>(idx_.load(std::memory_order_relaxed));
  for (const ClosedFrame& frame : closed_) {
    if (frame.run != run_) continue;
    // Behind by the difference modulo 2^64: the index wraps at the field's maximum.
    return current - idx <= current - frame.idx;  // the oldest of this run
  }
  return false;
}

bool CallbackProcessor::SentBeforeRun(const zelvar::ZelvDataPacket* packet) const {
  if (!run_began_later_ || packet->common.start_time_us >= run_start_us_) return false;
  bool remembered = false;
  for (const ClosedFrame& frame : closed_) {
    if (frame.run == run_ || frame.idx != packet->idx) continue;
    std::uint32_t checksum = 0;
    // Other bytes under a sub-frame that run took are this run's own (one overtaken on the way).
    if (frame.Has(packet->sub_idx, &checksum)) return false;
    remembered = true;
  }
  return remembered;
}

bool CallbackProcessor::ContinuesHeldRun(const zelvar::ZelvDataPacket* packet) const {
  const auto* last = reinterpret_cast<const zelvar::ZelvDataPacket*>(held_.back().data());
  return (packet->idx == last->idx && packet->sub_idx > last->sub_idx) || packet->idx == last->idx + 1;
}

void CallbackProcessor::Hold(const zelvar::ZelvDataPacket* packet) {
  if (held_.empty()) {
    held_prior_has_time_ = prior_has_time_;
    held_prior_newest_us_ = prior_newest_us_;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet);
  held_.emplace_back(bytes, bytes + packet->common.size);  // the packet is lent for the call only
  held_count_.store(held_.size(), std::memory_order_relaxed);
}

void CallbackProcessor::DropHeld() {
  late_.fetch_add(held_.size(), std::memory_order_relaxed);
  held_.clear();
  held_count_.store(0, std::memory_order_relaxed);
}

void CallbackProcessor::StartHeldRun() {
  std::vector<std::vector<std::uint8_t>> run;
  run.swap(held_);
  held_count_.store(0, std::memory_order_relaxed);
  // The run began with its first packet held: what was seen before that one came before the run.
  prior_has_time_ = held_prior_has_time_;
  prior_newest_us_ = held_prior_newest_us_;
  NextFrame(reinterpret_cast<const zelvar::ZelvDataPacket*>(run.front().data()), true);
  for (std::size_t i = 1; i < run.size(); ++i) {
    Judge(reinterpret_cast<const zelvar::ZelvDataPacket*>(run[i].data()), false);
  }
}

void CallbackProcessor::TakeIntoFrame(const zelvar::ZelvDataPacket* packet) {
  TakeSubFrame(packet);
  if (frames_.load(std::memory_order_relaxed) == 0) return;  // the joined frame: noted, never published
  sum_packet_.fetch_add(1, std::memory_order_relaxed);
  sub_idx_.store(packet->sub_idx, std::memory_order_relaxed);
  sum_point_.fetch_add(ConvertAndHandOver(packet), std::memory_order_relaxed);
}

void CallbackProcessor::CloseFrame() {
  if (frames_.load(std::memory_order_relaxed) > 0) {
    // What the scan lacks: up to its last sub-frame, or, when that never came, the length of the last frame of its
    // layout whose last sub-frame did (a frame whose last packets were lost before the next began), else up to its
    // highest sub-frame. A frame of another layout (the LiDAR changed its mode) says nothing of this one's length.
    std::uint32_t expected = last_taken_ ? std::uint32_t{last_sub_idx_} + 1 : std::uint32_t{highest_sub_idx_} + 1;
    if (!last_taken_ && frame_length_ != 0 && frame_length_layout_ == frame_layout_) expected = frame_length_;
    std::uint64_t present = 0;
    for (const std::uint16_t sub_idx : taken_list_) present += sub_idx < expected ? 1 : 0;
    publisher_->SetScanMissing(scan_, expected - present);
  }
  if (last_taken_) {
    frame_length_ = std::uint32_t{last_sub_idx_} + 1;
    frame_length_layout_ = frame_layout_;
  }
  ClosedFrame closed;
  if (closed_.size() >= kClosedFrames) {
    closed = std::move(closed_.front());  // its vector is reused
    closed_.pop_front();
  }
  closed.idx = static_cast<std::uint64_t>(idx_.load(std::memory_order_relaxed));
  closed.run = run_;
  closed.taken.clear();
  for (const std::uint16_t sub_idx : taken_list_) closed.taken.push_back(TakenPacket{sub_idx, checksums_[sub_idx]});
  std::sort(closed.taken.begin(), closed.taken.end(),
            [](const TakenPacket& a, const TakenPacket& b) { return a.sub_idx < b.sub_idx; });
  closed_.push_back(std::move(closed));
}

void CallbackProcessor::NextFrame(const zelvar::ZelvDataPacket* packet, bool new_run) {
  CloseFrame();
  if (new_run) {
    ++run_;
    run_began_later_ = prior_has_time_ && packet->common.start_time_us > prior_newest_us_;
    run_start_us_ = packet->common.start_time_us;
  }
  StartFrame(packet);
}

CallbackProcessor::Verdict CallbackProcessor::Classify(const zelvar::ZelvDataPacket* packet, bool silence) const {
  const std::uint64_t idx = packet->idx;
  const std::uint16_t sub_idx = packet->sub_idx;
  const auto current = static_cast<std::uint64_t>(idx_.load(std::memory_order_relaxed));
  // A repeated datagram: the scan holds it once.
  if (RepeatsTaken(packet)) return Verdict::kDuplicate;
  // Of an earlier run: it neither joins nor opens a scan of this one.
  if (SentBeforeRun(packet)) return Verdict::kLate;
  // Other bytes under a taken (idx, sub_idx): the LiDAR started again.
  if (idx == current && taken_.test(sub_idx)) return Verdict::kNewRun;
  // After a silence, a packet above every sub_idx the frame took goes on with it (the LiDAR's clock stepped, as a
  // time sync does mid-frame); a restart begins its frame from the start.
  if (idx == current) return silence && sub_idx <= highest_sub_idx_ ? Verdict::kNewRun : Verdict::kTake;
  if (const ClosedFrame* closed = ClosedOfRun(idx)) {
    // A frame closed is never opened again: its packets are late, unless the LiDAR started again.
    std::uint32_t taken = 0;
    return closed->Has(sub_idx, &taken) || silence ? Verdict::kNewRun : Verdict::kLate;
  }
  // Ahead by the difference modulo 2^64: a frame after the wrap is newer than one before it.
  const std::uint64_t ahead = idx - current;
  if (ahead < (std::uint64_t{1} << 63)) return Verdict::kOpen;
  if (silence) return Verdict::kNewRun;
  // A frame start behind every frame remembered: a new run if its packets follow in order.
  if (!InsideWindow(idx) && sub_idx == 0) return Verdict::kHold;
  return Verdict::kLate;  // a frame skipped over, or older than the window
}

void CallbackProcessor::Act(const zelvar::ZelvDataPacket* packet, Verdict verdict) {
  switch (verdict) {
    case Verdict::kDuplicate:
      duplicate_.fetch_add(1, std::memory_order_relaxed);
      return;
    case Verdict::kLate:
      late_.fetch_add(1, std::memory_order_relaxed);
      return;
    case Verdict::kTake:
      TakeIntoFrame(packet);
      return;
    case Verdict::kOpen:
      NextFrame(packet, false);
      return;
    case Verdict::kNewRun:
      NextFrame(packet, true);
      return;
    case Verdict::kHold:
      Hold(packet);
      return;
  }
}

void CallbackProcessor::Judge(const zelvar::ZelvDataPacket* packet, bool silence) {
  Act(packet, Classify(packet, silence));
}

int CallbackProcessor::process_data(const zelvar::ZelvDataPacket* packet) {
  if (!zelvar::ZelvDataPacketUtils::check_data_packet(packet, 0)) {
    ZLOG_WARN("corrupted pkt");
    return 0;
  }
  // A silence in the LiDAR's own time, measured from the latest packet seen.
  const double time_us = packet->common.start_time_us;
  prior_has_time_ = has_time_;
  prior_newest_us_ = newest_time_us_;
  const bool silence = has_time_ && time_us > newest_time_us_ + kSilenceUs;
  if (!has_time_ || time_us > newest_time_us_) newest_time_us_ = time_us;
  has_time_ = true;

  // First-frame gate: every packet of the frame at which the stream was joined is dropped.
  if (waiting_first_) {
    waiting_first_ = false;
    frames_.store(0, std::memory_order_relaxed);
    idx_.store(static_cast<std::int64_t>(packet->idx), std::memory_order_relaxed);
    TakeSubFrame(packet);
    return 0;
  }
  if (!held_.empty()) {
    for (const auto& bytes : held_) {
      const auto* held = reinterpret_cast<const zelvar::ZelvDataPacket*>(bytes.data());
      if (held->idx == packet->idx && held->sub_idx == packet->sub_idx &&
          held->common.checksum == packet->common.checksum) {
        duplicate_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
    }
    const Verdict verdict = Classify(packet, silence);
    // A repeat of a packet taken, or a late one (another tap's copies), says nothing against the run held.
    if (verdict == Verdict::kDuplicate) {
      Act(packet, verdict);
      return 0;
    }
    if (!silence && ContinuesHeldRun(packet)) {
      Hold(packet);
      if (held_.size() >= kRunEvidence) StartHeldRun();
      return 0;
    }
    if (verdict != Verdict::kLate) DropHeld();
    Act(packet, verdict);
    return 0;
  }
  Judge(packet, silence);
  return 0;
}

void CallbackProcessor::StartFrame(const zelvar::ZelvDataPacket* packet) {
  const auto now = clock_();
  if (frames_.load(std::memory_order_relaxed) == 0) {
    window_start_ = now;  // the first full frame opens the rate window
  } else {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count();
    if (elapsed >= 1000) {
      ServerLogger().LogInfo(__FILE__, kDataPathFunction, __LINE__) << "Packets received in " << elapsed << "is equal to " << frames_in_window_;
      window_start_ = now;
      frames_in_window_ = 0;
    } else {
      ++frames_in_window_;
    }
  }
  ForgetSubFrames();
  TakeSubFrame(packet);
  ++scan_;
  const std::uint64_t points = ConvertAndHandOver(packet);
  idx_.store(static_cast<std::int64_t>(packet->idx), std::memory_order_relaxed);
  sub_idx_.store(packet->sub_idx, std::memory_order_relaxed);
  sum_packet_.store(1, std::memory_order_relaxed);
  ServerLogger().LogDebug(__FILE__, kDataPathFunction, __LINE__) << "Lidar pints =====" << sum_point_.load(std::memory_order_relaxed);
  sum_point_.store(points, std::memory_order_relaxed);
  frames_.fetch_add(1, std::memory_order_relaxed);
}

void CallbackProcessor::set_done() {
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    done_.store(true, std::memory_order_release);
  }
  done_cv_.notify_all();
}

std::string CallbackProcessor::failure_text() const {
  std::lock_guard<std::mutex> lock(done_mutex_);
  return failure_text_;
}

bool CallbackProcessor::WaitForDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(done_mutex_);
  return done_cv_.wait_for(lock, limit, [this] { return is_done(); });
}

void CallbackProcessor::process_message(std::int32_t level, std::int32_t code, const char* text) {
  if (code == zelvar::kZelvMessageCodeDeliverDrops) {
    // Once per episode of drops; the library's own log is kept quiet by the server, this line is not.
    library_drop_episodes_.fetch_add(1, std::memory_order_relaxed);
    ServerLogger().LogWarn() << "LiDAR library: " << (text != nullptr ? text : "packets dropped");
    return;
  }
  if (code == zelvar::kZelvMessageCodeKernelDrops || code == zelvar::kZelvMessageCodeCaptureCut ||
      code == zelvar::kZelvMessageCodeLongWait) {
    // Said at once at the first drop, cut datagram or long wait of a replay; the totals are in the last line.
    ServerLogger().LogWarn() << "LiDAR input: " << (text != nullptr ? text : "datagrams lost");
    return;
  }
  const bool input_ended = level == zelvar::kZelvMessageLevelInputEnd && code == zelvar::kZelvMessageCodeInputEnd;
  const bool input_failed =
      level == zelvar::kZelvMessageLevelInputError && code == zelvar::kZelvMessageCodeInputError;
  if (!input_ended && !input_failed) {
    return;
  }
  if (input_failed && !is_done()) {
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      failure_text_ = text != nullptr ? text : "";
    }
    input_failed_.store(true, std::memory_order_release);
  }
  set_done();
  ZLOG_INFO("end ----- idx: %" PRId64 ", sub_idx: %" PRId64, idx_.load(std::memory_order_relaxed),
            sub_idx_.load(std::memory_order_relaxed));
  ZLOG_INFO("sum_packet %" PRIu64 ", sum_point: %" PRIu64, sum_packet_.load(std::memory_order_relaxed),
            sum_point_.load(std::memory_order_relaxed));
}

int CallbackProcessor::process_status(const zelvar::ZelvStatusPacket* packet) {
  if (!zelvar::zelv_lidar_check_status_packet(packet, 0)) {
    // The line names the 8 bytes at the data header's idx position (offset 26), which a status packet also has.
    std::uint64_t idx = 0;
    std::memcpy(&idx, reinterpret_cast<const std::uint8_t*>(packet) + offsetof(zelvar::ZelvDataPacket, idx),
                sizeof(idx));
    ZLOG_ERROR("corrupted pkt->idx = %" PRIu64, idx);
  }
  return 0;
}

void message_callback(std::int32_t /*handle*/, void* context, std::uint32_t /*from_remote*/, std::int32_t level,
                      std::int32_t code, const char* message) {
  auto* processor = static_cast<CallbackProcessor*>(context);
  ZELV_CHECK(processor, "processor");
  processor->process_message(level, code, message);
}

std::int32_t data_callback(std::int32_t /*handle*/, void* context, const zelvar::ZelvDataPacket* pkt) {
  ZELV_CHECK(pkt, "pkt");
  return static_cast<CallbackProcessor*>(context)->process_data(pkt);
}

std::int32_t status_callback(std::int32_t /*handle*/, void* context, const zelvar::ZelvStatusPacket* pkt) {
  ZELV_CHECK(pkt, "pkt");
  return static_cast<CallbackProcessor*>(context)->process_status(pkt);
}

}  // namespace oriel
