// The context of the Zelvar library's callbacks: checks each data packet, drops the partial frame at which the
// stream was joined, converts every later packet to Cartesian points, counts packets, points and frames, logs
// a frame-rate line about once a second and hands the converted packets to the publisher. Message callbacks
// mark the end of the input; status packets are checked.
//
// Threads: process_data runs on the library's second delivery thread, process_message and process_status on
// its first; is_done may be read from any thread. The counters are written by the data path only and are
// atomic, so the message path's log lines may read them a frame behind.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "oriel/packet_conversion.h"
#include "oriel/point_cloud_publisher.h"
#include "zelvar/zelv_client_types.h"
#include "zelvar/zelv_packet_utils.h"
#include "zelvar/zelv_packets.h"

namespace oriel {

// Data packets the data path dropped or could not convert, by reason; each packet counts once.
struct ProcessorLedger {
  std::uint64_t duplicate = 0;       // repeats the (idx, sub_idx) of a packet already taken in its frame
  std::uint64_t late = 0;            // of a frame older than the current one
  std::uint64_t not_spherical = 0;   // a Cartesian type: the conversion takes spherical packets only
  std::uint64_t invalid_packet = 0;  // refused by the conversion's packet check
  std::uint64_t outside_tables = 0;  // a block's scan line outside the conversion's tables
  std::uint64_t no_buffer = 0;       // no buffer for the converted packet

  // Packets the library delivered that reach no scan.
  std::uint64_t dropped() const {
    return duplicate + late + not_spherical + invalid_packet + outside_tables + no_buffer;
  }
};

class CallbackProcessor {
 public:
  // A packet at most this many frames behind the current one is late; one further behind is taken for a LiDAR
  // that restarted and starts a frame.
  static constexpr std::uint64_t kLateFrames = 8;
  // After this many late packets in a row the next one starts a frame: the LiDAR restarted just behind itself.
  static constexpr std::uint32_t kLateRunRestart = 32;

  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // The publisher is not owned and outlives the processor. clock gives the rate window's time (tests pass
  // their own).
  explicit CallbackProcessor(PointCloudPublisher* publisher, SteadyClock clock = &std::chrono::steady_clock::now);

  // Converts on the conversion's workers from now on (not owned; outlives the callbacks), instead of on the
  // delivery thread; the points counted are those the conversion gives (get_points_count). Before the input starts.
  void SetConversion(PacketConversion* conversion) noexcept { conversion_ = conversion; }

  // The data path; always 0. The packet is valid during the call only.
  int process_data(const zelvar::ZelvDataPacket* packet);
  // Acts on the library's end-of-input (level 6, code 7) and cannot-read (level 1, code 3) messages, and logs its
  // packet-drop (code 10003), kernel-drop (code 10004, from a receive thread of the library), cut-capture (code
  // 10005) and long-wait (code 10006) messages as warnings.
  void process_message(std::int32_t level, std::int32_t code, const char* text);
  // Checks a status packet; always 0.
  int process_status(const zelvar::ZelvStatusPacket* packet);

  void set_done();
  bool is_done() const noexcept { return done_.load(std::memory_order_acquire); }
  // The input ended because it could not be read (the cannot-read message), not at its end; its message text.
  bool input_failed() const noexcept { return input_failed_.load(std::memory_order_acquire); }
  std::string failure_text() const;
  // Waits until done or until `limit` has passed; is_done. Any thread.
  bool WaitForDone(std::chrono::milliseconds limit);

  // Counters, for tests and statistics.
  std::int64_t frames() const noexcept { return frames_.load(std::memory_order_relaxed); }
  std::int64_t frame_index() const noexcept { return idx_.load(std::memory_order_relaxed); }
  std::int64_t sub_frame_index() const noexcept { return sub_idx_.load(std::memory_order_relaxed); }
  std::uint64_t frame_packets() const noexcept { return sum_packet_.load(std::memory_order_relaxed); }
  std::uint64_t frame_points() const noexcept { return sum_point_.load(std::memory_order_relaxed); }
  // Episodes of packet drops the library reported (message code kZelvMessageCodeDeliverDrops), each logged as a
  // warning.
  std::uint64_t library_drop_episodes() const noexcept { return library_drop_episodes_.load(std::memory_order_relaxed); }
  // What the data path dropped so far, by reason. Any thread; exact once the callbacks have stopped.
  ProcessorLedger ledger() const noexcept;

 private:
  // Converts the packet and hands it over; the number of points of the converted packet (0 when the
  // conversion gave none).
  std::uint64_t ConvertAndHandOver(const zelvar::ZelvDataPacket* packet);
  void StartFrame(const zelvar::ZelvDataPacket* packet);
  // A packet older than the current frame that is dropped as late (not the start of a restarted stream).
  bool IsLate(std::uint64_t packet_idx, std::uint64_t current_idx);
  // Takes sub_idx for the current frame; false when it was taken already.
  bool TakeSubFrame(std::uint16_t sub_idx);
  void ForgetSubFrames();
  // Why a packet got no converted points.
  enum class Refusal : std::uint8_t { kNotSpherical, kInvalidPacket, kOutsideTables, kNoBuffer, kCount };
  static Refusal RefusalOf(zelvar::ZelvConversionRefusal refusal);
  // Counts a packet the conversion refuses; the first of each reason is said with its type.
  void CountRefusal(Refusal refusal, std::uint32_t type);

  std::atomic<std::int64_t> idx_{-1};
  std::atomic<std::int64_t> sub_idx_{-1};
  std::atomic<std::int64_t> frames_{-1};
  std::atomic<bool> done_{false};
  std::atomic<bool> input_failed_{false};
  mutable std::mutex done_mutex_;    // pairs done_cv_ with the store of done_; guards failure_text_
  std::string failure_text_;
  std::condition_variable done_cv_;   // signalled by set_done
  bool waiting_first_ = true;  // data path only, like frames_in_window_ and window_start_
  std::atomic<std::uint64_t> sum_packet_{0};
  std::atomic<std::uint64_t> sum_point_{0};
  std::atomic<std::uint64_t> library_drop_episodes_{0};
  std::uint16_t frames_in_window_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  PointCloudPublisher* publisher_;
  SteadyClock clock_;
  PacketConversion* conversion_ = nullptr;
  // Data path only: the sub-frames taken in the current frame, and the positions set in it.
  std::bitset<65536> taken_;
  std::vector<std::uint16_t> taken_list_;
  std::uint32_t late_run_ = 0;  // late packets since the last one that was not
  std::atomic<std::uint64_t> duplicate_{0};
  std::atomic<std::uint64_t> late_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> refused_{};  // by Refusal
  std::array<bool, static_cast<std::size_t>(Refusal::kCount)> refusal_said_{};                   // data path only
};

// The callbacks registered with zelv_lidar_set_callbacks; context is the CallbackProcessor. A null packet is
// the library's fault: its condition-check lines, then abort.
void message_callback(std::int32_t handle, void* context, std::uint32_t from_remote, std::int32_t level,
                      std::int32_t code, const char* message);
std::int32_t data_callback(std::int32_t handle, void* context, const zelvar::ZelvDataPacket* packet);
std::int32_t status_callback(std::int32_t handle, void* context, const zelvar::ZelvStatusPacket* packet);

static_assert(std::is_same_v<decltype(&message_callback), zelvar::ZelvMessageCallback> &&
                  std::is_same_v<decltype(&data_callback), zelvar::ZelvDataPacketCallback> &&
                  std::is_same_v<decltype(&status_callback), zelvar::ZelvStatusPacketCallback>,
              "the callbacks have the library's callback types");

}  // namespace oriel
