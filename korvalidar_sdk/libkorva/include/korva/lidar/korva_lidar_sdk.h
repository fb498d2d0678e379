// The library's entry object: builds and initialises a Lidar, takes the application's frame callback and runs the
// processing thread (ProcessLoop): raw packets are decoded, queued for their points, grouped into frames, and each
// finished frame of more than 1000 points is handed to the callback.
//
// Use: construct, Init (blocks until a first packet is recognised, a stop, or first_packet_timeout_ms), set the
// callbacks, Start; Stop (or the destructor) ends everything.
//
// Ledger: every datagram the Lidar's source was sent ends in a frame handed over or under a reason of
// DatagramLedger; after Stop, Ledger() gives the final counts. A frame handed over carries in packet_num the
// number of datagrams whose points it holds.
//
// Threads: the callbacks run on the processing thread and hold it up while they run; the frame they get is valid
// only during the call. Stop may be called from any thread, also while another thread is inside Init: Init then
// returns false, and Stop waits for it to leave before the Lidar goes. The rest is for the owner's thread; the
// counters may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "korva/lidar/datagram_ledger.h"
#include "korva/lidar/driver_settings.h"
#include "korva/lidar/lidar.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar {

constexpr int kSdkVersionMajor = 2;
constexpr int kSdkVersionMinor = 0;
constexpr int kSdkVersionPatch = 5;
// Frames of this many points or fewer are not handed over.
constexpr std::uint32_t kSmallestFrameHandedOver = 1001;

template <typename PointT>
class KorvaLidarSdk {
 public:
  using PointCloudCallback = std::function<void(const LidarDecodedFrame<PointT>&)>;
  // The raw packets of a handed-over frame and the timestamp of its first point.
  using PacketCallback = std::function<void(const std::vector<UdpPacket>&, double)>;

  // Prints "-------- Korva Lidar SDK V2.0.5 --------". `options` are given to the Lidar Init builds.
  explicit KorvaLidarSdk(LidarOptions options = {});
  ~KorvaLidarSdk();  // Stop
  KorvaLidarSdk(const KorvaLidarSdk&) = delete;
  KorvaLidarSdk& operator=(const KorvaLidarSdk&) = delete;

  // Creates the Lidar ("create Lidar fail" and false when it cannot be) and runs its Init. False when that
  // returned -1 (a stop, a source that must open and did not, or no packet recognised in time) or Stop came
  // first. Once only: a second call is refused with a line, also after a failed one.
  bool Init(const DriverSettings& settings);
  void SetPointCloudCallback(PointCloudCallback callback) { point_cloud_callback_ = std::move(callback); }
  void SetPacketCallback(PacketCallback callback) { packet_callback_ = std::move(callback); }
  // Starts the processing thread. False after Stop or when it already runs, and with a line without an
  // initialised Lidar (Init not called, not returned yet, or failed).
  bool Start();
  // Ends the processing thread, waits for an Init in progress to leave, shuts the Lidar down (its threads, then
  // its source), keeps its final ledger and deletes it (the logger stops). Any thread; returns within about a
  // second, or when Init's KTC query ends by its deadline.
  void Stop();

  // After Stop: what became of every datagram (see DatagramLedger). Before: the counts so far, without the frame
  // in progress and what the rings hold. Any thread.
  DatagramLedger Ledger();

  // The Lidar's packet source, safe against a Stop on another thread (which waits for these calls, and after which
  // there is none): whether there is one, and its SetReceiveBufferSize (-1 without one). Any thread.
  bool HasSource() {
    std::lock_guard<std::mutex> lock(lidar_mutex_);
    return lidar_ != nullptr && lidar_->HasSource();
  }
  int SetReceiveBufferSize(std::uint32_t size) {
    std::lock_guard<std::mutex> lock(lidar_mutex_);
    return lidar_ != nullptr ? lidar_->SetReceiveBufferSize(size) : -1;
  }

  // The Lidar, once Init created it (none before, and after Stop). A Stop on another thread deletes it: use it
  // only where no Stop can come meanwhile.
  Lidar<PointT>* lidar_ptr() {
    std::lock_guard<std::mutex> lock(lidar_mutex_);
    return lidar_.get();
  }

  // Counters of the processing loop.
  std::uint64_t frames_handed_over() const { return frames_handed_over_.load(); }
  std::uint64_t small_frames() const { return small_frames_.load(); }                // 1000 points or fewer
  std::uint64_t failed_frame_starts() const { return failed_frame_starts_.load(); }  // 4000-packet resets
  // Frames closed because a datagram's blocks came round past their first block (see FrameInProgress).
  std::uint64_t frames_closed_at_a_turn() const { return frames_closed_at_a_turn_.load(); }
  std::uint64_t fault_messages() const { return fault_messages_.load(); }    // 99-byte datagrams
  std::uint64_t refused_packets() const { return refused_packets_.load(); }  // the decode said no (markers too)
  // Packets whose points_num differed from the stream's (or carried no points).
  std::uint64_t mismatched_packets() const { return mismatched_packets_.load(); }
  // Changes of the stream's points per datagram (two datagrams in a row of a new count).
  std::uint64_t point_count_changes() const { return point_count_changes_.load(); }
  // Counters of the LiDAR's datagram numbers told to have started again (each once; UdpParser).
  std::uint64_t sequence_restarts() {
    std::lock_guard<std::mutex> lock(lidar_mutex_);
    return lidar_ ? lidar_->udp_parser().sequence_restarts() : final_sequence_restarts_;
  }

 private:
  // The frame the processing thread is building. A frame holds one turn at most: the positions its datagrams
  // travelled on the turn (from the last block of its first decoded datagram, the datagrams refused after their
  // decode included) are summed, and a datagram whose blocks would come round to that block again starts the next
  // frame, whatever the sensor's times say.
  struct FrameInProgress {
    std::int32_t count = 0;          // packets queued
    std::vector<UdpPacket> packets;  // kept only for a packet callback
    bool mismatch_reported = false;  // a mismatched packet of this frame was reported
    std::uint64_t travel = 0;        // positions travelled on the turn
    std::uint16_t turn_steps = 0;    // of the turn travelled; 0: no datagram with a place on a turn yet

    void Reset() {
      count = 0;
      packets.clear();
      mismatch_reported = false;
      travel = 0;
      turn_steps = 0;
    }
    bool ComesRound(const LidarDecodedPacket& next) const;
    void Travel(const LidarDecodedPacket& next);
  };

  void ProcessLoop();
  // One datagram (or marker) and its decode result. False when a stop ended it (the datagram in hand counted).
  bool HandleDecoded(const UdpPacket& raw, LidarDecodedPacket& decoded, int decode, FrameInProgress& frame);
  // Hands the frame over (more than 1000 points) or counts it small, once its points are computed, and begins the
  // next. False when a stop ended the wait.
  bool FinishFrame(FrameInProgress& frame);
  // The ledger of `lidar` and this loop; `final` after the Lidar's Shutdown (adds the open frame and the rings).
  DatagramLedger LedgerOf(const Lidar<PointT>& lidar, bool final) const;
  // Datagrams of the frame being built whose points were (or would have been) computed.
  std::uint64_t FrameDatagrams(const FrameInProgress& frame, const Lidar<PointT>& lidar) const;
  // Queues a decoded packet for its points as packet `frame.count`, unless its point count is not the stream's
  // (points land at packet_index x points_num: another size would leave slots unwritten or overlap): such a one
  // is held until the next datagram. The stream's count is the first decoded datagram's until two datagrams in a
  // row bring another; a datagram without points is dropped. False when a stop ended the push.
  bool QueuePacket(LidarDecodedPacket& decoded, const UdpPacket& raw, FrameInProgress& frame);
  // The held datagram of a count of its own, once the next datagram came: with `same_count_follows` the LiDAR
  // sends that count now (the frame of the old count ends, and the held one is queued), else it is dropped and
  // counted. False when a stop ended it (the held one counted in hand).
  bool ResolveOdd(bool same_count_follows, FrameInProgress& frame);
  void CountMismatched(std::uint32_t points, FrameInProgress& frame);

  const LidarOptions options_;
  std::thread process_thread_;
  PacketCallback packet_callback_;
  PointCloudCallback point_cloud_callback_;
  std::atomic<bool> running_{false};
  bool loss_statistics_only_ = false;
  // Processing thread: the stream's points per datagram, and a datagram of another count held until the next.
  std::uint32_t stream_points_ = 0;
  struct HeldPacket {
    UdpPacket raw;
    LidarDecodedPacket decoded;
  };
  std::unique_ptr<HeldPacket> odd_;  // the datagram of a count of its own, while odd_held_
  bool odd_held_ = false;

  std::mutex lidar_mutex_;  // guards lidar_ creation and deletion, in_init_, initialised_, stopped_, final_ledger_
  std::condition_variable init_left_;  // Init returned
  std::unique_ptr<Lidar<PointT>> lidar_;
  bool in_init_ = false;
  bool initialised_ = false;  // Init returned true
  bool stopped_ = false;
  bool has_final_ledger_ = false;
  DatagramLedger final_ledger_;
  std::uint64_t final_sequence_restarts_ = 0;

  std::atomic<std::uint64_t> frames_handed_over_{0};
  std::atomic<std::uint64_t> small_frames_{0};
  std::atomic<std::uint64_t> failed_frame_starts_{0};
  std::atomic<std::uint64_t> frames_closed_at_a_turn_{0};
  std::atomic<std::uint64_t> fault_messages_{0};
  std::atomic<std::uint64_t> refused_packets_{0};
  std::atomic<std::uint64_t> mismatched_packets_{0};
  std::atomic<std::uint64_t> point_count_changes_{0};
  // Datagrams, by what became of them in the processing loop.
  std::atomic<std::uint64_t> refused_datagrams_{0};
  std::atomic<std::uint64_t> other_layout_datagrams_{0};
  std::atomic<std::uint64_t> beyond_correction_datagrams_{0};
  std::atomic<std::uint64_t> duplicate_datagrams_{0};
  std::atomic<std::uint64_t> late_datagrams_{0};
  std::atomic<std::uint64_t> loss_only_datagrams_{0};
  std::atomic<std::uint64_t> handed_over_datagrams_{0};
  std::atomic<std::uint64_t> small_frame_datagrams_{0};
  std::atomic<std::uint64_t> reset_frame_datagrams_{0};
  std::atomic<std::uint64_t> in_hand_at_stop_{0};
  std::atomic<std::uint64_t> open_frame_packets_{0};  // packets queued for the frame open when the loop ended
};

extern template class KorvaLidarSdk<LidarPointXYZIRT>;

}  // namespace korva::lidar
