// The context of the Zelvar library's callbacks: checks each data packet, drops the partial frame at which the
// stream was joined, converts every later packet to Cartesian points, counts packets, points and frames, logs
// a frame-rate line about once a second and hands the converted packets to the publisher. Message callbacks
// mark the end of the input; status packets are checked.
//
// Frames and runs: a scan holds the packets of one frame of one run of the LiDAR, each (idx, sub_idx) once. The
// processor remembers the frames it closed recently (kClosedFrames, each with the sub_idx it took and each packet's
// checksum). A packet that repeats the bytes of one taken (in its frame or a frame remembered) is a duplicate; a
// packet of a frame remembered that was not taken is late (also when many come in a row), and so is one of a frame
// behind the current one that was skipped over. The LiDAR starts a new run (it restarted) only on evidence: a
// packet under a taken (idx, sub_idx) with other bytes, a silence in its own time (kSilenceUs; not for a packet of
// the current frame above every sub_idx it took, which goes on with it: the LiDAR's clock stepped), or an in-order
// run of kRunEvidence packets from a frame start behind every frame remembered (held until the run is complete;
// repeats of packets taken and late packets among them are counted and do not break it).
// A run that began later in the LiDAR's time than every packet seen before it came after them: a packet sent before
// the run's first, of a frame remembered from an earlier run under a sub_idx that run did not take (a copy of
// another tap, one held up on the way), is of that run, never of this one, and late. A packet of a frame ahead of
// the current one opens that frame. When a scan closes, the packets it lacks
// (from sub_idx and the highest last-sub-frame flag, or the length of the last frame of its layout whose last
// packet came) are handed to the publisher with it, and counted when it is published.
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
#include <deque>
#include <functional>
#include <memory>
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
  std::uint64_t duplicate = 0;       // repeats the bytes of a packet taken, in its frame or a frame remembered
  std::uint64_t late = 0;            // of a frame closed (or skipped over) that did not take it; or held as the
                                     // start of a run that did not follow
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
  // Frames remembered after they close: two copies of a stream as far apart as this are told apart.
  static constexpr std::size_t kClosedFrames = 64;
  // Packets in order from a frame start behind every frame remembered that make a new run.
  static constexpr std::size_t kRunEvidence = 3;
  // A gap this long in the LiDAR's own time (start_time_us, microseconds) before a packet starts a new run.
  static constexpr double kSilenceUs = 1.0e6;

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
  // A packet taken into a frame: its sub-frame and its checksum (of bytes checked already).
  struct TakenPacket {
    std::uint16_t sub_idx;
    std::uint32_t checksum;
  };
  // A frame closed: its taken packets by sub_idx.
  struct ClosedFrame {
    std::uint64_t idx;
    std::uint64_t run;
    std::vector<TakenPacket> taken;  // sorted by sub_idx
    bool Has(std::uint16_t sub_idx, std::uint32_t* checksum) const;
  };

  // Where a packet goes.
  enum class Verdict : std::uint8_t {
    kDuplicate,  // repeats a packet taken
    kLate,       // of a frame closed or skipped over, or sent before the run
    kTake,       // into the current frame
    kOpen,       // opens a frame ahead
    kNewRun,     // the LiDAR started again: opens a frame of a new run
    kHold,       // a frame start behind the frames remembered: held as the start of a run
  };
  Verdict Classify(const zelvar::ZelvDataPacket* packet, bool silence) const;
  void Act(const zelvar::ZelvDataPacket* packet, Verdict verdict);
  void Judge(const zelvar::ZelvDataPacket* packet, bool silence);
  // The packet repeats the bytes of one taken in the current frame or a frame remembered.
  bool RepeatsTaken(const zelvar::ZelvDataPacket* packet) const;
  // The packet repeats the bytes of one taken in a frame remembered.
  bool RepeatsClosed(std::uint64_t idx, std::uint16_t sub_idx, std::uint32_t checksum) const;
  // The frame of this run remembered of that index, or null (a frame of an earlier run only tells duplicates).
  const ClosedFrame* ClosedOfRun(std::uint64_t idx) const;
  // The index lies behind the current frame but not behind the oldest frame of this run remembered.
  bool InsideWindow(std::uint64_t idx) const;
  // The packet was sent before the current run began (when the run began later in the LiDAR's time than every
  // packet seen before it): earlier than the run's first packet, of a frame remembered from an earlier run under a
  // sub_idx that run did not take.
  bool SentBeforeRun(const zelvar::ZelvDataPacket* packet) const;
  // The packet continues the held run: a later sub_idx of its frame, or the next frame.
  bool ContinuesHeldRun(const zelvar::ZelvDataPacket* packet) const;
  void Hold(const zelvar::ZelvDataPacket* packet);
  // The held run is complete: it starts a new run, its packets in their order.
  void StartHeldRun();
  // The held packets were no run: late.
  void DropHeld();
  // Takes the packet into the current frame (converted and handed over, or only noted in the joined frame).
  void TakeIntoFrame(const zelvar::ZelvDataPacket* packet);
  // Closes the current frame (its missing packets to the publisher) and opens the packet's.
  void NextFrame(const zelvar::ZelvDataPacket* packet, bool new_run);
  void CloseFrame();
  // Converts the packet and hands it over; the number of points of the converted packet (0 when the
  // conversion gave none).
  std::uint64_t ConvertAndHandOver(const zelvar::ZelvDataPacket* packet);
  void StartFrame(const zelvar::ZelvDataPacket* packet);
  // Takes sub_idx for the current frame.
  void TakeSubFrame(const zelvar::ZelvDataPacket* packet);
  void ForgetSubFrames();
  // What a frame's length goes with: the packet's type, return mode and LiDAR mode.
  static std::uint32_t LayoutOf(const zelvar::ZelvDataPacket* packet);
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
  bool waiting_first_ = true;         // data path only, like frames_in_window_, window_start_ and the frame state below
  std::atomic<std::uint64_t> sum_packet_{0};
  std::atomic<std::uint64_t> sum_point_{0};
  std::atomic<std::uint64_t> library_drop_episodes_{0};
  std::uint16_t frames_in_window_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  PointCloudPublisher* publisher_;
  SteadyClock clock_;
  PacketConversion* conversion_ = nullptr;
  // The current frame: its run and scan number, the sub-frames taken (and the positions set), their checksums,
  // the last sub-frame when its packet came, the highest sub_idx taken.
  std::uint64_t run_ = 0;
  std::uint64_t scan_ = 0;
  std::bitset<65536> taken_;
  std::vector<std::uint16_t> taken_list_;
  std::unique_ptr<std::uint32_t[]> checksums_;  // by sub_idx, of the taken ones
  bool last_taken_ = false;
  std::uint16_t last_sub_idx_ = 0;
  std::uint16_t highest_sub_idx_ = 0;
  std::uint32_t frame_layout_ = 0;               // LayoutOf the current frame's first packet
  std::uint32_t frame_length_ = 0;               // packets of the last frame whose last sub-frame came; 0 before
  std::uint32_t frame_length_layout_ = 0;        // that frame's layout
  std::deque<ClosedFrame> closed_;               // oldest first, at most kClosedFrames
  std::vector<std::vector<std::uint8_t>> held_;  // copies of the packets of a run held for evidence
  std::atomic<std::uint64_t> held_count_{0};     // held_.size(), for the ledger
  bool has_time_ = false;
  double newest_time_us_ = 0;  // the latest start_time_us seen
  // newest_time_us_ before the packet being judged came, and before the first packet of the run held came.
  bool prior_has_time_ = false;
  double prior_newest_us_ = 0;
  bool held_prior_has_time_ = false;
  double held_prior_newest_us_ = 0;
  // The current run's first packet came later in the LiDAR's time than every packet before it; its time.
  bool run_began_later_ = false;
  double run_start_us_ = 0;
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
