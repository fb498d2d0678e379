// Delivering stages: sorting, callbacks, conversion, fault checks and statistics.
#include "stage_client_deliver.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "zelv_utils/log.h"
#include "zelv_utils/utils.h"
#include "zelvar/zelv_packet_utils.h"

// Takes the packets queued for delivery and sorts them by magic and item type: point packets go to
// the application's data callback, converted to Cartesian points first if asked, messages and
// status packets to their own callbacks. Fault checks run on Cartesian points along the way, and
// their results become commands and messages sent through the client. With deliver2 enabled, the
// first stage only queues point packets and StageClientDeliver2 makes the callback, so a slow
// application does not hold up sorting. Each packet has one owner at a time, and the owner returns
// it to the client's pool. Counters are relaxed atomics, while convert_buffer_ and the timings
// rely on a single worker.
ZELV_LOG_FILE_NAME("stage_client_deliver");

namespace zelvar {

namespace {

// Drops are reported when the count modulo the period is 1, so the first drop shows at once, then
// the 11th and the 21st; the pool statistics follow at 1, 101, 201.
constexpr uint32_t kDropLogPeriod = 10;
constexpr uint32_t kDropPoolStatsPeriod = 100;
// With the offset below, statistics are printed at frames 10, 460, 910 and so on, so the first
// report comes soon after the start instead of after a whole period.
constexpr uint64_t kFrameStatsPeriod = 450;
constexpr uint64_t kFrameStatsOffset = 10;
constexpr uint64_t kGalvoInfoPeriod = 100;
// The bound is inclusive: a mean speed of exactly 20.0 already sets the misalignment time.
constexpr double kMisalignmentSpeed = 20.0;
constexpr int32_t kMisalignmentTime = 3;

// The subtraction is unsigned, so from_ns must not be later than to_ns, or the result wraps to a
// huge time. A difference of 2500000 ns gives 2.5 ms.
double elapsed_ms(uint64_t from_ns, uint64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1000000.0; }

// Both stages use this test: the first to choose the data path, the second to confirm what was
// queued. A type accepted here must therefore be one that the data path can hand on.
bool is_point_type(uint32_t type) { return type == kZelvItemTypeSphere || (type >= 4 && type <= kZelvItemTypeMax); }

// Conversion is wanted for these types (the others are Cartesian already).
bool converts_to_xyz(uint32_t type) { return zelv_is_sphere_type(type); }

// A double kept to 16 bits through an integer, without overflowing the conversion.
uint16_t to_u16_bits(double value) {
  // Infinities and NaN have no integer value, and converting them would be undefined behaviour.
  if (!std::isfinite(value)) return 0;
  // The limits lie just inside the int64_t range (about 9.22e18), which keeps the cast below
  // defined.
  if (value >= 9.2e18 || value <= -9.2e18) return 0;
  // Going through int64_t keeps the low 16 bits of negative values too: -150.0 becomes 65386, and
  // 65537.0 becomes 1.
  return static_cast<uint16_t>(static_cast<int64_t>(value));
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------------------------------

int32_t StageClientDeliverConfig::set_key_value(const std::string& key, double value) {
  // -1 tells the caller that the key does not belong to this configuration; nothing is changed
  // then.
  if (key != kDeliver2Key) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // Any value other than zero switches the second stage on, negative ones and fractions included.
  settings_.enable_stage_client_deliver2 = value != 0.0 ? 1 : 0;
  return 0;
}

// The only setting here is numeric, so every text value is refused.
int32_t StageClientDeliverConfig::set_key_value(const std::string& /*key*/, const std::string& /*value*/) {
  return -1;
}

// The stage asks its working copy once, in its constructor. A later set_key_value on the
// registered configuration therefore does not move a running stage from one path to the other,
// which would change who owns the packets.
bool StageClientDeliverConfig::enable_stage_client_deliver2() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.enable_stage_client_deliver2 != 0;
}

// ---- timing -------------------------------------------------------------------------------------------------------

void TimingStats::add(double ms) {
  // One writer (the stage's worker): load and store are enough.
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // A reader on another thread may see the new count with the old sum, so the figures can be one
  // sample apart for a moment; that is acceptable for statistics.
  sum_.store(sum_.load(std::memory_order_relaxed) + ms, std::memory_order_relaxed);
  sum_sq_.store(sum_sq_.load(std::memory_order_relaxed) + ms * ms, std::memory_order_relaxed);
  if (ms > max_.load(std::memory_order_relaxed)) max_.store(ms, std::memory_order_relaxed);
}

// Returns 0 before the first sample instead of dividing by zero.
double TimingStats::mean() const {
  const uint64_t n = count();
  return n == 0 ? 0.0 : sum_.load(std::memory_order_relaxed) / static_cast<double>(n);
}

// Computes the population deviation from running sums, so no samples are stored. For 2 ms and 4 ms
// the sum is 6 and the sum of squares 20: the mean is 3, the variance 20/2 - 9 = 1, the result 1
// ms.
double TimingStats::std_dev() const {
  const uint64_t n = count();
  if (n == 0) return 0.0;
  const double mean_value = sum_.load(std::memory_order_relaxed) / static_cast<double>(n);
  const double variance = sum_sq_.load(std::memory_order_relaxed) / static_cast<double>(n) - mean_value * mean_value;
  // Rounding can make the variance of nearly equal samples slightly negative, and its square root
  // would be NaN.
  return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

// ---- helpers ------------------------------------------------------------------------------------------------------

uint64_t count_second_returns(const ZelvDataPacket* packet) {
  // The loops trust item_number, so the packet must really hold that many items. Types other than
  // the two Cartesian families give 0.
  const uint32_t type = packet->type;
  const uint32_t n = packet->item_number;
  uint64_t count = 0;
  if (type == kZelvItemTypeXyz) {
    for (uint32_t i = 0; i < n; ++i) count += packet->item<ZelvXyzPoint>(i)->second_return;
  } else if (zelv_is_en_xyz_type(type)) {
    for (uint32_t i = 0; i < n; ++i) count += packet->item<ZelvEnXyzPoint>(i)->second_return;
  }
  return count;
}

// ---- StageClientDeliver -------------------------------------------------------------------------------------------

StageClientDeliver::StageClientDeliver(ClientServices* client)
    : client_(client),
      deliver2_enabled_((client_->add_config(&registered_config_), working_config_.copy_from(&registered_config_),
                         working_config_.enable_stage_client_deliver2())),
      convert_buffer_(new uint64_t[kConvertBufferSize / sizeof(uint64_t)]) {}

// The constructor gave the client a pointer to registered_config_, which must be withdrawn before
// the member is destroyed.
StageClientDeliver::~StageClientDeliver() { client_->remove_config(&registered_config_); }

// Worker entry point; stage is the object itself passed as an untyped pointer. process false means
// that the packet is to be released undelivered. total_ counts both cases, so it includes the
// dropped packets.
int32_t StageClientDeliver::process_job(void* packet, void* stage, bool process) {
  auto* self = static_cast<StageClientDeliver*>(stage);
  auto* header = static_cast<ZelvCommonHeader*>(packet);
  self->total_.fetch_add(1, std::memory_order_relaxed);
  if (!process) {
    self->drop(header);
    return 0;
  }
  // since_last_drop_ advances only while an episode is open, because the second operand is not
  // evaluated otherwise. It has to reach kZelvDeliverDropEpisodeQuiet packets without a drop in
  // between.
  if (self->drop_episode_.load(std::memory_order_relaxed) &&
      self->since_last_drop_.fetch_add(1, std::memory_order_relaxed) + 1 >= kZelvDeliverDropEpisodeQuiet) {
    self->drop_episode_.store(false, std::memory_order_relaxed);  // the next drop opens a new episode
  }
  // true from process means that the next stage owns the packet now; freeing it here as well would
  // release the buffer twice.
  if (!self->process(header)) self->client_->free_buffer(header);
  return 0;
}

// Takes over the packet and frees it as its last step. The application gets one message per
// episode, while the log lines follow the drop count.
void StageClientDeliver::drop(ZelvCommonHeader* packet) {
  const uint64_t dropped = total_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  client_->ledger().add(InputOutcome::kQueueFull);
  // Each drop restarts the quiet count, so scattered drops stay within one episode instead of
  // producing a message each.
  since_last_drop_.store(0, std::memory_order_relaxed);
  // exchange returns the previous value, so only the caller that turns the flag from false to true
  // sends the message, even if two threads drop at the same time.
  if (!drop_episode_.exchange(true, std::memory_order_relaxed)) {
    // The server keeps the library's own log quiet: the application hears of the episode through its callback.
    char text[kZelvMessageTextSize];
    std::snprintf(text, sizeof(text), "deliver stage queue full: dropping packets (%llu dropped so far)",
                  static_cast<unsigned long long>(dropped));
    // The pointer is fetched once, so the null test and the call see the same function even if the
    // application replaces its callback meanwhile.
    const ZelvMessageCallback callback = client_->message_callback();
    if (callback != nullptr) {
      client_->count_message_callback();
      // The third argument is 0 for messages made on the client side, as here, and 1 for text that
      // arrived from the LiDAR (see message_path).
      callback(client_->get_handle(), client_->callback_context(), 0, kZelvMessageLevelDeliverDrops,
               kZelvMessageCodeDeliverDrops, text);
    }
  }
  if (dropped % kDropLogPeriod == 1) {
    ZLOG_WARN("drop data in deliver stage.");
    print_stats();
  }
  if (dropped % kDropPoolStatsPeriod == 1) client_->print_worker_pool_stats(WorkerPoolId::kDeliver);
  client_->free_buffer(packet);
}

// Returns true only when data_path handed the packet itself to the second stage; after false the
// caller still owns it and frees it. Sizes are checked before each cast, so no field beyond the
// received bytes is read as a header.
bool StageClientDeliver::process(ZelvCommonHeader* packet) {
  const size_t n = packet->size;
  ZELV_CHECK(n >= sizeof(ZelvCommonHeader), "%lu vs %lu", static_cast<unsigned long>(n),
             static_cast<unsigned long>(sizeof(ZelvCommonHeader)));
  // The type-1 recorder callback was called by the read stage for this packet.
  const uint16_t magic = packet->magic;
  if (magic == kZelvDataMagic) {
    // A lower bound only, since the items follow the header; a status packet below must match its
    // size exactly.
    if (n < sizeof(ZelvDataPacket)) {
      ZLOG_WARN("message size mismatch %lu %lu", static_cast<unsigned long>(n),
                static_cast<unsigned long>(sizeof(ZelvDataPacket)));
      return false;
    }
    auto* data_packet = reinterpret_cast<ZelvDataPacket*>(packet);
    const uint32_t type = data_packet->type;
    if (is_point_type(type)) return data_path(data_packet);
    if (zelv_is_message_type(type)) {
      message_path(data_packet);
      return false;
    }
    ZLOG_WARN("unknow data_packet type %u", type);
    return false;
  }
  if (magic == kZelvStatusMagic) {
    if (n != kZelvStatusPacketSize) {
      ZLOG_WARN("size mismatch %lu %lu", static_cast<unsigned long>(n),
                static_cast<unsigned long>(kZelvStatusPacketSize));
      return false;
    }
    status_path(reinterpret_cast<ZelvStatusPacket*>(packet));
    return false;
  }
  ZLOG_WARN("bad message, size=%lu", static_cast<unsigned long>(n));
  return false;
}

// Expects Cartesian points. The distance check gets every packet, the galvo check only those whose
// scan_half is not 0, and a galvo result is used only when the check returns 1, that is, when it
// has filled one in.
void StageClientDeliver::feed_fault_checks(const ZelvDataPacket* xyz_packet) {
  client_->feed_max_distance(xyz_packet);
  if (xyz_packet->scan_half() == 0) return;
  GalvoCheckResult result{};
  if (client_->check_galvo_mirror(xyz_packet, &result) == 1) handle_galvo_result(result);
}

// Delivers one point packet in one of four ways: converted or as received, and directly or through
// the second stage. The result is true only for a packet queued as received, because a converted
// one leaves in a buffer of its own and the source stays with the caller. Without a callback the
// packet is only counted.
bool StageClientDeliver::data_path(ZelvDataPacket* packet) {
  const uint64_t start = monotonic_raw_ns();
  data_.fetch_add(1, std::memory_order_relaxed);
  // Everything the statistics need is read now: once handed on, the packet belongs to the next stage.
  const uint32_t size = packet->common.size;
  const uint32_t type = packet->type;
  const bool last_sub_frame = packet->last_sub_frame();
  const uint32_t point_count = ZelvDataPacketUtils::get_points_count(packet);
  uint64_t second_returns = 0;
  bool handed_on = false;

  const ZelvDataPacketCallback callback = client_->data_packet_callback();  // read once per packet
  if (callback != nullptr) {
    if (client_->force_xyz_pointcloud() && converts_to_xyz(type)) {
      ZelvDataPacket* dest = nullptr;
      size_t dest_size = 0;
      if (deliver2_enabled_) {
        // A queued packet outlives this call, so it needs a pool buffer of its own, which the
        // second stage frees.
        dest = static_cast<ZelvDataPacket*>(client_->alloc_buffer(kMaxPacketSize));
        dest_size = kMaxPacketSize;
      } else {
        // The direct callback finishes before the next packet is handled, so one buffer can be
        // reused. An application that keeps the pointer after its callback returns would see the
        // points overwritten.
        dest = reinterpret_cast<ZelvDataPacket*>(convert_buffer_.get());
        dest_size = kConvertBufferSize;
      }
      if (dest == nullptr) {
        ZLOG_ERROR("%s no pool buffer for the converted data_packet, packet dropped", client_->get_name());
        // The packet is lost to the application but still enters the data and point statistics
        // below; unlike a queue drop, it is not entered in the ledger.
        total_dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        // A converter set on the stage takes precedence over the client's.
        RingIdConverterInterface* converter =
            ring_id_converter_ != nullptr ? ring_id_converter_ : client_->get_ring_id_converter();
        if (!ZelvDataPacketUtils::convert_to_xyz_pointcloud(packet, dest, dest_size, false, converter)) {
          ZLOG_ERROR("cannot convert data_packet");
          // Only the pool buffer goes back; convert_buffer_ belongs to the stage.
          if (deliver2_enabled_) client_->free_buffer(dest);
        } else {
          // The checks and the second-return count read dest before it is handed on; once queued,
          // the second stage may free it at any moment.
          if (client_->has_galvo_mirror_checker() && dest->type == kZelvItemTypeXyz) feed_fault_checks(dest);
          const uint64_t converted = monotonic_raw_ns();
          convert_timing_.add(elapsed_ms(start, converted));
          second_returns = count_second_returns(dest);
          if (deliver2_enabled_) {
            client_->add_deliver2_job(&dest->common);
          } else {
            callback(client_->get_handle(), client_->callback_context(), dest);
          }
          // With the second stage enabled this measures only the queueing, not the time the
          // application spends in its callback.
          callback_timing_.add(elapsed_ms(converted, monotonic_raw_ns()));
        }
      }
    } else {
      // The application gets the packet as received here, but the checks need Cartesian points. A
      // sphere packet is therefore converted into convert_buffer_ for the checks alone, without a
      // ring-id converter; an Xyz packet is used directly, and other types are not checked.
      if (client_->has_galvo_mirror_checker()) {
        const ZelvDataPacket* check_packet = nullptr;
        if (type == kZelvItemTypeSphere) {
          auto* converted = reinterpret_cast<ZelvDataPacket*>(convert_buffer_.get());
          if (ZelvDataPacketUtils::convert_to_xyz_pointcloud(packet, converted, kConvertBufferSize, false, nullptr)) {
            check_packet = converted;
          } else {
            ZLOG_ERROR("cannot convert data_packet");
          }
        } else if (type == kZelvItemTypeXyz) {
          check_packet = packet;
        }
        // Must come before the packet is queued, since check_packet may be the packet itself.
        if (check_packet != nullptr) feed_fault_checks(check_packet);
      }
      if (deliver2_enabled_) {
        client_->add_deliver2_job(&packet->common);
        // Stops process_job from freeing a packet that now belongs to the second stage.
        handed_on = true;
      } else {
        callback(client_->get_handle(), client_->callback_context(), packet);
      }
      // Measured from the start of the method, so here the figure includes the fault checks and
      // their conversion; in the converting branch it begins after them.
      callback_timing_.add(elapsed_ms(start, monotonic_raw_ns()));
    }
  }

  // From here on only the copies read at the top may be used, as the packet may already be freed.
  client_->update_client_stats(kStatsData, 1, size);
  uint64_t frame_end = 0;
  if (last_sub_frame) {
    const uint64_t frames = frames_.fetch_add(1, std::memory_order_relaxed) + 1;
    frame_end = 1;
    if (frames % kFrameStatsPeriod == kFrameStatsOffset) {
      print_stats();
      client_->print_worker_pool_stats(WorkerPoolId::kDeliver);
    }
  }
  // frame_end is 1 only for the last sub-frame, so a frame sent in several packets is counted
  // once, while points are added for every packet.
  client_->update_client_stats(kStatsPoint, frame_end, point_count);
  points_.fetch_add(point_count, std::memory_order_relaxed);
  // second_returns is filled only in the converting branch; packets delivered as received add 0.
  points_2nd_return_.fetch_add(second_returns, std::memory_order_relaxed);
  return handed_on;
}

// Checks the message, acts on the codes meant for the client and passes the rest to the
// application. The packet stays with the caller, so the text is valid only until the callback
// returns.
void StageClientDeliver::message_path(ZelvDataPacket* packet) {
  message_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t size = packet->common.size;
  const uint32_t item_size = packet->item_size;
  const uint32_t item_number = packet->item_number;
  // The item's own size field lies inside the packet only when the packet reaches past it.
  const uint32_t item_size_field =
      size >= kMessageHeaderSize + sizeof(uint32_t) ? packet->item<MessageItem>(0)->size : 0;
  // The packet must hold exactly one item whose size agrees in three places: the packet header,
  // the item itself and the total length. The minimum size also keeps the index item_size - 1
  // below from going under zero.
  if (item_size < kZelvMessageItemMinSize || size != item_size + kMessageHeaderSize || item_number != 1 ||
      item_size_field != item_size) {
    ZLOG_WARN("invalid message n=%lu item_size=%u item_num=%u m_size=%u, %lu %lu", static_cast<unsigned long>(size),
              item_size, item_number, item_size_field, static_cast<unsigned long>(kMessageHeaderSize),
              static_cast<unsigned long>(kZelvMessageItemHeaderSize));
    // A refused message has been counted in message_ but does not reach the client's statistics.
    return;
  }
  MessageItem* item = packet->item<MessageItem>(0);
  // Overwrites the item's last byte, so a text sent without a terminator cannot be read past the
  // packet; a text that fills the item loses its last character.
  reinterpret_cast<char*>(item)[item_size - 1] = '\0';  // the text ends inside the item
  const char* text = item->content;
  const int32_t level = static_cast<int32_t>(item->level);
  const int32_t code = static_cast<int32_t>(item->code);

  bool to_application = true;
  if (code == kZelvMessageCodeMaxDistance) {
    // The raw text is held back; handle_max_distance_result sends the application the evaluated
    // result instead, and only when there is one. The ring-id and settings messages trigger an
    // action and are still passed on.
    to_application = false;
    MaxDistanceResult result{};
    if (client_->process_max_distance_message(text, &result) == 1) handle_max_distance_result(result);
  } else if (code == kZelvMessageCodeRingId) {
    client_->update_ring_id();
  } else if (code == kZelvMessageCodeSetSettings) {
    client_->reapply_stored_settings();
  }
  if (to_application) {
    const ZelvMessageCallback callback = client_->message_callback();
    if (callback != nullptr) callback(client_->get_handle(), client_->callback_context(), 1, level, code, text);
  }
  client_->update_client_stats(kStatsMessage, 1, size);
}

// Adds the latest galvo results to the packet in place before the application sees it.
void StageClientDeliver::status_path(ZelvStatusPacket* packet) {
  status_.fetch_add(1, std::memory_order_relaxed);
  const ZelvStatusPacketCallback callback = client_->status_packet_callback();
  if (callback != nullptr) {
    // Only a packet that passes the check is altered. A damaged one reaches the application
    // unchanged, since a new checksum would make it look intact.
    if (ZelvDataPacketUtils::check_status_packet(packet, 0)) {
      packet->sensor_readings.galvo_client[0] = galvo_client_[0].load(std::memory_order_relaxed);
      packet->sensor_readings.galvo_client[1] = galvo_client_[1].load(std::memory_order_relaxed);
      // The readings changed above are covered by the checksum, so it has to be computed after
      // them.
      ZelvDataPacketUtils::set_checksum(packet);
    }
    callback(client_->get_handle(), client_->callback_context(), packet);
  }
  client_->update_client_stats(kStatsStatus, 1, kZelvStatusPacketSize);
}

// Publishes a galvo check result for the status packets, reports it, and sets or clears the fault
// through the client. The commands depend on fault_status alone; a text that does not fit
// suppresses the report but not the command.
void StageClientDeliver::handle_galvo_result(const GalvoCheckResult& r) {
  ++galvo_result_count_;
  // Speeds outside 0 to 255 become 255, and so does NaN, for which both comparisons are false.
  const uint32_t speed_part = (r.speed >= 0.0 && r.speed < 255.0) ? static_cast<uint32_t>(r.speed) : 255u;
  // Packs the speed into bits 0 to 7, the code from bit 8 and the status into bits 12 to 15. Speed
  // 20.7, code 2 and status 1 give 20 + 512 + 4096 = 4628. The code is not masked, so it must stay
  // below 16 to keep clear of the status.
  galvo_client_[0].store(static_cast<uint16_t>(speed_part | (static_cast<uint32_t>(r.code) << 8) |
                                               ((static_cast<uint32_t>(r.fault_status) & 0xFu) << 12)));
  // Kept in hundredths: a mean angle of 12.5 is stored as 1250.
  galvo_client_[1].store(to_u16_bits(r.mean_angle * 100.0));

  char text[kZelvMessageTextSize];
  const int n = std::snprintf(
      text, sizeof(text),
      "[Galvo Check] frame=%zu, code=%u,count=%u,ext_ref:(%.4f,%.4f,%.4f,%.4f,%.4f,%.4f),fit_plane:(%.4f*x+%.4f*y+"
      "%.4f*z+%.4f=0),rot_vector:(%.4f,%.4f,%.4f),steering_angle=%.4fspeed=%.4f,speed_acc=%.4f,R2=%.4f,cos_angle=%."
      "4f,dev_angle=%.4f,mean_angle=%.4f,angle_r2=%.4f,fault_status=%u,fault_times=%u,valid_times=%d,us=%zu",
      static_cast<size_t>(r.frame), static_cast<unsigned>(r.code), static_cast<unsigned>(r.count), r.ext_ref[0],
      r.ext_ref[1], r.ext_ref[2], r.ext_ref[3], r.ext_ref[4], r.ext_ref[5], r.fit_plane[0], r.fit_plane[1],
      r.fit_plane[2], r.fit_plane[3], r.rot_vector[0], r.rot_vector[1], r.rot_vector[2], r.steering_angle, r.speed,
      r.speed_acc, r.R2, r.cos_angle, r.dev_angle, r.mean_angle, r.angle_r2, static_cast<unsigned>(r.fault_status),
      static_cast<unsigned>(r.fault_times), static_cast<int>(r.valid_times), static_cast<size_t>(r.us));
  // snprintf returns the length the whole text needs, so a value of sizeof(text) or more means
  // that it was cut.
  const bool fitted = n >= 0 && static_cast<size_t>(n) < sizeof(text);

  auto hand_over = [&](int level) {
    ZLOG(level, "message_callback: name=%s level=%d, code=%d, message=%s", client_->get_name(), level,
         kZelvMessageCodeGalvoCheck, text);
    const ZelvMessageCallback callback = client_->message_callback();
    if (callback != nullptr) {
      client_->count_message_callback();
      callback(client_->get_handle(), client_->callback_context(), 0, level, kZelvMessageCodeGalvoCheck, text);
    }
    ZLOG(level, "%s", text);
  };

  if (r.fault_status == kGalvoFault || r.fault_status == kGalvoSevereFault) {
    const int ret = client_->set_galvo_mirror_fault();
    if (ret < 0) {
      ZLOG_ERROR("set_galvo_mirror_fault failed, ret = %d", ret);
    } else {
      // Remembers that the fault was really set, so that a later normal result knows there is
      // something to clear. After a failed command the flag keeps its value, and the next fault
      // result tries again.
      galvo_fault_set_.store(1);
    }
    if (r.fault_status == kGalvoSevereFault) galvo_fault_severe_.store(1);
    if (fitted) hand_over(kLogError);
    // Restarts the spacing of the periodic report: counting on from 1, the next one comes after 99
    // further results without a fault, and the test at the end does not repeat this report.
    galvo_result_count_ = 1;
  }
  if (r.fault_status == kGalvoNormal) {
    // The clear command is sent only after a successful set, not for every normal result. If it
    // fails, the flag stays and the next normal result repeats it.
    if (galvo_fault_set_.load() != 0) {
      const int ret = client_->clear_galvo_mirror_fault();
      if (ret < 0) {
        ZLOG_WARN("clear_galvo_mirror_fault failed, ret = %d", ret);
      } else {
        galvo_fault_set_.store(0);
      }
    }
    galvo_fault_severe_.store(0);
  }
  // Results without a fault reach the application only at every hundredth count, at info level.
  if (fitted && galvo_result_count_ % kGalvoInfoPeriod == 0) hand_over(kLogInfo);
}

// Reports the result first and then sends the commands, so the application hears of it even when a
// command fails. Returns 0 when every command needed succeeded, else -1.
int StageClientDeliver::handle_max_distance_result(const MaxDistanceResult& r) {
  char text[kZelvMessageTextSize];
  const int n = std::snprintf(text, sizeof(text),
                              "latest_frame=%zu,status=%u,v_count=%u,mean_speed=%lf,mean_refl=%lf,th_count=%d,th_"
                              "normal_refl=%lf,th_fault_refl=%lf,total_speed=%lf,total_refl=%lf,th_min_speed=%lf,th_"
                              "check_speed=%lf",
                              static_cast<size_t>(r.latest_frame), r.status, r.v_count, r.mean_speed, r.mean_refl,
                              static_cast<int>(r.th_count), r.th_normal_refl, r.th_fault_refl, r.total_speed,
                              r.total_refl, r.th_min_speed, r.th_check_speed);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(text)) {
    // The status selects only the log level; the application's callback gets kLogInfo in both
    // cases and has to read the status from the text.
    if (r.status == kMaxDistanceFault) {
      ZLOG_ERROR("[Max-Distance]: %s", text);
    } else {
      ZLOG_INFO("[Max-Distance]: %s", text);
    }
    const ZelvMessageCallback callback = client_->message_callback();
    if (callback != nullptr) {
      client_->count_message_callback();
      callback(client_->get_handle(), client_->callback_context(), 0, kLogInfo, kZelvMessageCodeMaxDistance, text);
    }
  }
  // A failed command ends the handling: the LiDAR is not reachable for the next one either.
  if (r.status == kMaxDistanceNormal) {
    int ret = client_->clear_max_distance_fault();
    if (ret < 0) {
      ZLOG_WARN("clear_max_distance_fault failed, ret = %d", ret);
      return -1;
    }
    ret = client_->clear_misalignment_time();
    if (ret < 0) {
      ZLOG_ERROR("clear_misalignment_time failed, ret = %d", ret);
      return -1;
    }
  } else if (r.status == kMaxDistanceFault) {
    const int ret = client_->set_max_distance_fault();
    if (ret < 0) {
      ZLOG_ERROR("set_max_distance_fault failed, ret = %d", ret);
      return -1;
    }
  }
  // Independent of the status, and placed after the clearing above on purpose of order: a normal
  // result with mean speed 25 first clears the misalignment time and then sets it to 3.
  if (r.mean_speed >= kMisalignmentSpeed) {
    const int ret = client_->set_misalignment_time(kMisalignmentTime);
    if (ret < 0) {
      ZLOG_ERROR("set_misalignment_time failed, ret = %d", ret);
      return -1;
    }
  }
  return 0;
}

// The counters are read one after another while packets may still be arriving on the worker, so
// the totals in one line need not add up exactly.
void StageClientDeliver::print_stats() {
  ZLOG_INFO(
      "StageClientDeliever: convert_xyz mean/std/max/total=%.2fms/%.2f/%.2f/%zu callback "
      "mean/std/max/total=%.2fms/%.2f/%.2f/%zu total=%zu total_dropped=%zu data=%zu message=%zu status=%zu "
      "points=%zu frames=%zu points_2nd_return=%zu",
      convert_timing_.mean(), convert_timing_.std_dev(), convert_timing_.max(),
      static_cast<size_t>(convert_timing_.count()), callback_timing_.mean(), callback_timing_.std_dev(),
      callback_timing_.max(), static_cast<size_t>(callback_timing_.count()), static_cast<size_t>(total()),
      static_cast<size_t>(total_dropped()), static_cast<size_t>(data()), static_cast<size_t>(message()),
      static_cast<size_t>(status()), static_cast<size_t>(points()), static_cast<size_t>(frames()),
      static_cast<size_t>(points_2nd_return()));
}

// ---- StageClientDeliver2 ------------------------------------------------------------------------------------------

StageClientDeliver2::StageClientDeliver2(ClientServices* client) : client_(client) {}

// Unlike the first stage there is no ownership result: both drop and process free the packet on
// each path that returns.
int32_t StageClientDeliver2::process_job(void* packet, void* stage, bool process) {
  auto* self = static_cast<StageClientDeliver2*>(stage);
  auto* header = static_cast<ZelvCommonHeader*>(packet);
  self->total_.fetch_add(1, std::memory_order_relaxed);
  if (!process) {
    self->drop(header);
    return 0;
  }
  self->process(header);
  return 0;
}

void StageClientDeliver2::drop(ZelvCommonHeader* packet) {
  const uint64_t dropped = total_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The level is tested first so that the statistics are not gathered for a line the log would
  // discard. The application gets no message for drops in this stage.
  if (dropped % kDropLogPeriod == 1 && log_level_enabled(kLogWarn)) {
    ZLOG_WARN("drop data in deliver2 stage.");
    if (log_level_enabled(kLogInfo)) print_stats();
  }
  if (dropped % kDropPoolStatsPeriod == 1) client_->print_worker_pool_stats(WorkerPoolId::kDeliver2);
  client_->free_buffer(packet);
}

void StageClientDeliver2::process(ZelvCommonHeader* packet) {
  const size_t n = packet->size;
  ZELV_CHECK(n >= sizeof(ZelvCommonHeader), "%lu vs %lu", static_cast<unsigned long>(n),
             static_cast<unsigned long>(sizeof(ZelvCommonHeader)));
  // A packet of another kind is released without being counted as delivered or dropped; only
  // total_ shows it.
  if (packet->magic != kZelvDataMagic) {
    client_->free_buffer(packet);
    return;
  }
  // The deliver stage queues only checked point packets.
  ZELV_CHECK(n >= sizeof(ZelvDataPacket), "invalid data_packet size %lu", static_cast<unsigned long>(n));
  auto* data_packet = reinterpret_cast<ZelvDataPacket*>(packet);
  ZELV_CHECK(is_point_type(data_packet->type), "invalid data_packet type %d", static_cast<int>(data_packet->type));
  const ZelvDataPacketCallback callback = client_->data_packet_callback();  // read once per packet
  if (callback == nullptr) {
    // The application removed its callback while packets were queued: release them.
    if (no_callback_.fetch_add(1, std::memory_order_relaxed) % kDropPoolStatsPeriod == 0) {
      ZLOG_WARN("invalid! lidar_->data_packet_callback_ is NULL");
    }
    // These packets count as dropped too, so total_dropped_ covers more than a full queue.
    total_dropped_.fetch_add(1, std::memory_order_relaxed);
    client_->free_buffer(packet);
    return;
  }
  // The application may use the packet only during this call, as the buffer returns to the pool
  // right after it.
  callback(client_->get_handle(), client_->callback_context(), data_packet);
  // Counted after the callback has returned, so data_ is the number of packets fully delivered.
  data_.fetch_add(1, std::memory_order_relaxed);
  client_->free_buffer(packet);
}

void StageClientDeliver2::print_stats() {
  ZLOG_INFO("StageClientDeliever2: total=%zu total_dropped=%zudata=%zu", static_cast<size_t>(total()),
            static_cast<size_t>(total_dropped()), static_cast<size_t>(data()));
}

}  // namespace zelvar
