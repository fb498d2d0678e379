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
  // Frames closed because their next packet came more than one turn after their first (see SpansMoreThanATurn).
  std::uint64_t frames_closed_at_a_turn() const { return frames_closed_at_a_turn_.load(); }
  std::uint64_t fault_messages() const { return fault_messages_.load(); }    // 99-byte datagrams
  std::uint64_t refused_packets() const { return refused_packets_.load(); }  // the decode said no (markers too)
  // Packets whose points_num differed from their frame's first packet (or carried no points).
  std::uint64_t mismatched_packets() const { return mismatched_packets_.load(); }

 private:
  // The frame the processing thread is building.
  struct FrameInProgress {
    std::int32_t count = 0;               // packets queued
    std::uint32_t packet_points = 0;      // points_num of its first packet
    std::uint64_t first_sensor_time = 0;  // sensor_timestamp of its first packet, microseconds
    std::vector<UdpPacket> packets;       // kept only for a packet callback
    bool mismatch_reported = false;       // a mismatched packet of this frame was reported

    void Reset() {
      count = 0;
      packets.clear();
      mismatch_reported = false;
    }
  };

  void ProcessLoop();
  // The ledger of `lidar` and this loop; `final` after the Lidar's Shutdown (adds the open frame and the rings).
  DatagramLedger LedgerOf(const Lidar<PointT>& lidar, bool final) const;
  // Datagrams of the frame being built whose points were (or would have been) computed.
  std::uint64_t FrameDatagrams(const FrameInProgress& frame, const Lidar<PointT>& lidar) const;
  // Whether `next` came more than a turn (and a sixteenth, for the speed's jitter) after the frame's first packet,
  // by their sensor times and its spin speed: a frame holds at most one turn, so its start was lost between them
  // (a whole turn of datagrams lost on the way, or a silence) and `next` must not join it. False without a
  // spin speed or a forward time.
  static bool SpansMoreThanATurn(const FrameInProgress& frame, const LidarDecodedPacket& next);
  // Queues a decoded packet for its points as packet `frame.count`. False when a stop ended the push.
  bool QueuePacket(LidarDecodedPacket& decoded, const UdpPacket& raw, FrameInProgress& frame);

  const LidarOptions options_;
  std::thread process_thread_;
  PacketCallback packet_callback_;
  PointCloudCallback point_cloud_callback_;
  std::atomic<bool> running_{false};
  bool loss_statistics_only_ = false;

  std::mutex lidar_mutex_;  // guards lidar_ creation and deletion, in_init_, initialised_, stopped_, final_ledger_
  std::condition_variable init_left_;  // Init returned
  std::unique_ptr<Lidar<PointT>> lidar_;
  bool in_init_ = false;
  bool initialised_ = false;  // Init returned true
  bool stopped_ = false;
  bool has_final_ledger_ = false;
  DatagramLedger final_ledger_;

  std::atomic<std::uint64_t> frames_handed_over_{0};
  std::atomic<std::uint64_t> small_frames_{0};
  std::atomic<std::uint64_t> failed_frame_starts_{0};
  std::atomic<std::uint64_t> frames_closed_at_a_turn_{0};
  std::atomic<std::uint64_t> fault_messages_{0};
  std::atomic<std::uint64_t> refused_packets_{0};
  std::atomic<std::uint64_t> mismatched_packets_{0};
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
