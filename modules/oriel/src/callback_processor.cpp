#include "oriel/callback_processor.h"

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
    : publisher_(publisher), clock_(std::move(clock)) {
  FE_CHECK(publisher_ != nullptr && clock_, "CallbackProcessor needs a publisher and a clock");
}

std::uint64_t CallbackProcessor::ConvertAndHandOver(const zelvar::ZelvDataPacket* packet) {
  const zelvar::ZelvConversionRefusal refusal = zelvar::ZelvDataPacketUtils::conversion_refusal(packet);
  if (refusal != zelvar::ZelvConversionRefusal::kNone) {
    CountRefusal(RefusalOf(refusal), packet->type);
    return 0;
  }
  if (conversion_ != nullptr) {
    conversion_->Submit(packet);  // converted in order on the conversion's workers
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
  if (!zelvar::ZelvDataPacketUtils::convert_to_xyz_pointcloud(packet, converted.get(), capacity, false, nullptr)) {
    // The packet passed the conversion's checks, so only a buffer short of its points fails here.
    publisher_->GiveBuffer(std::move(converted), capacity);
    CountRefusal(Refusal::kNoBuffer, packet->type);
    return 0;
  }
  const std::uint64_t points = converted->item_number;
  // The conversion checked the finished packet against its buffer, so its own size is the readable length.
  const std::size_t length = converted->common.size;
  publisher_->AddPacket(ConvertedPacket{std::move(converted), length, false, capacity});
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
  counts.late = late_.load(std::memory_order_relaxed);
  counts.not_spherical = refused(Refusal::kNotSpherical);
  counts.invalid_packet = refused(Refusal::kInvalidPacket);
  counts.outside_tables = refused(Refusal::kOutsideTables);
  counts.no_buffer = refused(Refusal::kNoBuffer);
  return counts;
}

bool CallbackProcessor::TakeSubFrame(std::uint16_t sub_idx) {
  if (taken_.test(sub_idx)) return false;
  taken_.set(sub_idx);
  taken_list_.push_back(sub_idx);
  return true;
}

void CallbackProcessor::ForgetSubFrames() {
  for (const std::uint16_t sub_idx : taken_list_) taken_.reset(sub_idx);
  taken_list_.clear();
}

bool CallbackProcessor::IsLate(std::uint64_t packet_idx, std::uint64_t current_idx) {
  // Behind by the difference modulo 2^64: the index wraps at the field's maximum, and a frame before the wrap is
  // older than one after it.
  const std::uint64_t behind = current_idx - packet_idx;
  if (behind == 0 || behind > kLateFrames || late_run_ >= kLateRunRestart) {
    return false;
  }
  ++late_run_;
  return true;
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

int CallbackProcessor::process_data(const zelvar::ZelvDataPacket* packet) {
  if (!zelvar::ZelvDataPacketUtils::check_data_packet(packet, 0)) {
    ZLOG_WARN("corrupted pkt");
    return 0;
  }
  const auto packet_idx = static_cast<std::int64_t>(packet->idx);
  const std::int64_t current_idx = idx_.load(std::memory_order_relaxed);

  // First-frame gate: every packet of the frame at which the stream was joined is dropped.
  if (waiting_first_) {
    waiting_first_ = false;
    frames_.store(0, std::memory_order_relaxed);
    idx_.store(packet_idx, std::memory_order_relaxed);
    return 0;
  }
  if (packet_idx == current_idx) {
    late_run_ = 0;
    if (frames_.load(std::memory_order_relaxed) == 0) {
      return 0;
    }
    if (!TakeSubFrame(packet->sub_idx)) {
      duplicate_.fetch_add(1, std::memory_order_relaxed);  // a repeated datagram: the scan holds it once
      return 0;
    }
    sum_packet_.fetch_add(1, std::memory_order_relaxed);
    sub_idx_.store(packet->sub_idx, std::memory_order_relaxed);
    sum_point_.fetch_add(ConvertAndHandOver(packet), std::memory_order_relaxed);
    return 0;
  }
  // A packet of an older frame arrived behind the current frame's first: its frame is closed.
  if (IsLate(packet->idx, static_cast<std::uint64_t>(current_idx))) {
    late_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  late_run_ = 0;
  StartFrame(packet);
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
  TakeSubFrame(packet->sub_idx);
  const std::uint64_t points = ConvertAndHandOver(packet);
  idx_.store(static_cast<std::int64_t>(packet->idx), std::memory_order_relaxed);
  sum_packet_.store(1, std::memory_order_relaxed);
  ServerLogger().LogDebug(__FILE__, kDataPathFunction, __LINE__) << "Lidar pints =====" << sum_point_.load(std::memory_order_relaxed);
  sum_point_.store(points, std::memory_order_relaxed);
  frames_.fetch_add(1, std::memory_order_relaxed);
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
