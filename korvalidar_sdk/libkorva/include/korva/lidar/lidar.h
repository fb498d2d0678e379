// The library's engine behind KorvaLidarSdk: owns the packet source, the KTC client, the parser front, the two
// packet rings, the frame and the threads that move packets. The receive thread reads the source into the raw
// ring; the processing loop (KorvaLidarSdk) decodes raw packets into the decoded ring; the parser thread computes
// each decoded packet's points into the frame, itself or through worker threads dealt to round robin.
//
// Silences: a live source's wait that ran out with nothing at all, or a read begun kSilenceUs or more after the
// last datagram the receive thread took from the source that found none (other senders' datagrams, which the
// source refuses, change nothing) give one timeout marker until the next datagram.
//
// Frame completion: every packet the processing loop queues for the frame is counted, and every packet the
// computing side is done with (computed, refused by the parser, or dropped from a full worker list) is counted;
// WaitForComputed waits until the two meet, so workers finishing out of order neither stall the loop nor let it
// read points still being written.
//
// Stopping: RequestStop (any thread) ends every wait of the Lidar: Init's first-packet wait, blocked ring pushes,
// WaitForComputed, idle workers. The KTC query of Init is not cut short; it ends by its own deadline. Shutdown
// then joins the threads and closes the source, so its counts are final.
//
// Counting: the Lidar counts the datagrams its receive thread took from the source (into the raw ring, the
// 512-byte ones, one a stop left in hand) and what Init's wait made of those it took (no known layout, the one that
// chose the layout); KorvaLidarSdk counts the rest (DatagramLedger).
//
// Threads: Init, SetThreadCount and the destructor on the owner's thread; PopRawPacket, DecodePacket,
// PushDecodedPacket, BeginFrame and WaitForComputed on the processing thread (Init's caller before it);
// RequestStop, SetReceiveBufferSize and the counters from any thread.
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
#include <thread>
#include <vector>

#include "korva/lidar/clock.h"
#include "korva/lidar/driver_settings.h"
#include "korva/lidar/ktc_client.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/packet_rings.h"
#include "korva/lidar/source.h"
#include "korva/lidar/udp_packet.h"
#include "korva/lidar/udp_parser.h"

namespace korva::lidar {

// Packets a worker list holds at most; a longer list loses its oldest (counted).
constexpr std::size_t kWorkerListCapacity = 36000;
// Datagrams of this length are dropped by the receive thread; 99 bytes is a fault message.
constexpr int kDroppedDatagramLength = 512;
constexpr int kFaultMessageLength = 99;
// How often Init says it still waits for a first recognised packet.
constexpr std::chrono::milliseconds kFirstPacketNotice{5000};
// A live source that handed on no datagram from the LiDAR for this long is silent: one timeout marker.
constexpr std::int64_t kSilenceUs = 1000;

// Sizes of a Lidar's rings, frame and worker lists (the library's by default), and hooks for tests.
struct LidarOptions {
  std::size_t raw_ring_capacity = kPacketRingCapacity;
  std::size_t decoded_ring_capacity = kPacketRingCapacity;
  std::uint32_t frame_point_capacity = kFramePointCapacity;
  std::uint32_t frame_packet_capacity = kFramePacketCapacity;
  std::size_t worker_list_capacity = kWorkerListCapacity;
  // How often Init prints "waiting for first LiDAR packet" while no packet has been recognised.
  std::chrono::milliseconds first_packet_notice = kFirstPacketNotice;
  // Online processors that bound the thread count; 0: the system's count.
  int processors = 0;
  // Builds the packet source of source types 1 and 2 in place of the socket or capture source (a test's fake).
  std::function<std::unique_ptr<Source>(const DriverSettings&)> make_source;
  // Called on the computing thread before each packet's points are computed (tests hold a worker with it).
  std::function<void(const LidarDecodedPacket&)> before_compute;
  // The host clock of the receive thread's silences (microseconds); none: GetMonotonicMicros64.
  MicrosClock clock;
};

template <typename PointT>
class Lidar {
 public:
  explicit Lidar(LidarOptions options = {});
  // Stops and joins every thread, then releases the parser, the KTC client, the source and the logger.
  ~Lidar();
  Lidar(const Lidar&) = delete;
  Lidar& operator=(const Lidar&) = delete;

  // Logger, source (source type 1: KTC client and UDP socket; 2: capture), threads, then waits for a first
  // recognised packet (saying every first_packet_notice where it waits and what it refused meanwhile), and loads
  // transform, correction (type 1 over KTC, falling back to the file with "---Failed to obtain correction file
  // from lidar!---"; one line says which correction is used, or that none could be, and why), firetimes (none,
  // with a line, when they describe fewer lasers than the first recognised datagram carries) and
  // parser settings. 0; -1 when the source did not open and source_must_open is set (no thread is started), a
  // stop was requested, first_packet_timeout_ms passed before a packet was recognised, or no correction could be
  // loaded and correction_required is set (the line names both sources tried and why each failed).
  int Init(const DriverSettings& settings);

  // n = max(1, min(n, processors - 2)). A new count restarts the threads: the receive and parser threads always,
  // and n workers when n > 1 (n = 1 computes on the parser thread). Nothing after a stop request.
  void SetThreadCount(int n);

  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt);
  // 0 when a raw packet was taken within the ring's 100 ms wait, -1 otherwise. The first datagram that decoded
  // while Init chose the layout (when the one that chose it did not decode) comes first.
  int PopRawPacket(UdpPacket& pkt);
  // Waits while the decoded ring is full. 0 when queued, -1 when a stop ended the wait.
  int PushDecodedPacket(const LidarDecodedPacket& pkt);

  // The correction over KTC: "LoadCorrectionForUdpParser: get correction info fail" and -1 without a reply,
  // otherwise the parser's result on the reply (also 0 for one that describes too few channels, which Init does
  // not take).
  int LoadCorrectionForUdpParser();
  void LoadCorrectionFile(const std::string& path);
  void LoadFiretimesFile(const std::string& path);

  // Resets the frame and its packet counts for the next frame; call only when no packet of the frame is in
  // flight (WaitForComputed returned true, or nothing was queued).
  void BeginFrame();
  // Waits until the computing side is done with `queued` packets of the frame. False when a stop ended the wait.
  bool WaitForComputed(std::int32_t queued);

  // Ends every wait and loop of the Lidar (see the file comment). Any thread; later calls do nothing.
  void RequestStop();
  // RequestStop, then joins every thread and closes the source (counting what it still held). Owner's thread,
  // after Init returned; later calls do nothing.
  void Shutdown();
  bool StopRequested() const { return stop_requested_.load(); }

  bool HasSource() const { return source_ != nullptr; }
  // The source's socket receive buffer, set between two receives. -1 without a source.
  int SetReceiveBufferSize(std::uint32_t size);

  LidarDecodedFrame<PointT>& frame() { return frame_; }
  UdpParser<PointT>& udp_parser() { return *udp_parser_; }
  const UdpParser<PointT>& udp_parser() const { return *udp_parser_; }
  int thread_num() const { return thread_num_; }
  std::size_t worker_count() const;

  // The correction in use after Init, for a line: "the LiDAR over KTC at <ip>:<port>", "the file <path>", or
  // "none".
  const std::string& correction_source() const { return correction_source_; }

  // Counters (any thread).
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(); }  // 512-byte datagrams
  // What the source refused or lost (zeros without a source); final after Shutdown.
  SourceCounts source_counts() const;
  // The datagrams the source took per sender, when it takes any sender's (Source::TakenBySender).
  std::vector<SenderDatagrams> taken_by_sender() const;
  // Datagrams the receive thread queued in the raw ring, those taken out of it (timeout markers are neither),
  // and one a stop left in its hand.
  std::uint64_t raw_datagrams_pushed() const { return raw_datagrams_pushed_.load(); }
  std::uint64_t raw_datagrams_popped() const { return raw_datagrams_popped_.load(); }
  std::uint64_t datagrams_unpushed_at_stop() const { return unpushed_at_stop_.load(); }
  // The datagram Init's wait left for the processing loop when the loop never took it (1 or 0; after Shutdown).
  std::uint64_t datagrams_replayed_unpopped() const { return replay_pending_ ? 1 : 0; }
  // The points of the first datagram of the chosen layout that decoded (0 before).
  std::size_t first_points() const { return first_points_; }
  // Datagrams Init's wait took: of no known layout; the one that chose the layout; and, when its decode refused
  // it, those refused before the first of that layout that decoded (which the processing loop gets first),
  // damaged or of another layout.
  std::uint64_t unrecognised_before_layout() const { return unrecognised_before_layout_.load(); }
  std::uint64_t layout_choices() const { return layout_choices_.load(); }
  std::uint64_t refused_while_choosing() const { return refused_while_choosing_.load(); }
  std::uint64_t other_layout_while_choosing() const { return other_layout_while_choosing_.load(); }
  // Packets of the current frame dropped from a full worker list (reset by BeginFrame); exact once
  // WaitForComputed returned true, or after Shutdown.
  std::uint64_t frame_worker_list_drops() const { return frame_worker_list_drops_.load(); }
  std::uint64_t timeout_markers() const { return timeout_markers_.load(); }
  std::uint64_t worker_list_drops() const { return worker_list_drops_.load(); }
  std::uint64_t first_packet_notices() const { return first_packet_notices_.load(); }

 private:
  struct Worker {
    std::mutex mutex;             // guards list
    std::condition_variable ready;  // a packet was appended, or the threads stop
    std::deque<LidarDecodedPacket> list;
    std::thread thread;
  };

  bool Running() const { return running_.load() && !stop_requested_.load(); }
  // Builds and opens the source of the settings' type (if any). False when it did not open and must.
  bool CreateSource(const DriverSettings& settings);
  bool WaitForParser(std::uint32_t timeout_ms);
  // The "waiting for first LiDAR packet" line: where, and what was refused since the line before.
  void PrintFirstPacketNotice();
  // The correction step of Init (see Init). False when none was loaded and one is required.
  bool LoadCorrection(const InputSettings& input);
  // Whether the parser's angle correction describes every channel of the first recognised datagram (a
  // correction of fewer leaves the others' points on uncorrected angles, so it counts as none).
  bool CorrectionCoversTheDatagrams() const;
  // "a correction of <channels> channels, the <model> datagrams have <first_channels_>".
  std::string TooFewChannels(std::size_t channels) const;
  // The firetime step of Init: firetimes that describe fewer lasers than the first recognised datagram carries
  // would correct some of its points and not the others, so they are none ("firetimes: none, the file <path>
  // describes <n> lasers, the <model> datagrams have <first_channels_>").
  void LoadFiretimes(const std::string& path);
  // Stops and joins the receive, parser and worker threads (owner's thread, lifecycle_mutex_ held).
  void StopThreadsLocked();
  // Wakes every worker waiting for a packet, so it sees a stop (lifecycle_mutex_ held).
  void WakeWorkers();
  void ReceiveLoop();
  void ParserLoop();
  void ParseWorker(Worker& worker);
  void Compute(const LidarDecodedPacket& pkt);
  void MarkDone();

  const LidarOptions options_;
  std::unique_ptr<UdpParser<PointT>> udp_parser_;
  std::mutex source_mutex_;  // guards the use of source_ between Receive calls and SetReceiveBufferSize
  std::unique_ptr<Source> source_;
  std::unique_ptr<KtcClient> ktc_client_;
  LidarDecodedFrame<PointT> frame_;
  RawPacketRing raw_ring_;
  DecodedPacketRing decoded_ring_;
  int rt_priority_ = 0;

  std::atomic<bool> running_{true};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> receive_enabled_{true};
  std::atomic<bool> parser_enabled_{true};
  bool timeout_marked_ = false;  // receive thread only: a marker was pushed since the last real datagram
  std::int64_t taken_at_us_ = -1;  // receive thread only: when the last datagram was taken; -1: none yet

  mutable std::mutex lifecycle_mutex_;  // guards receive_thread_, parser_thread_, workers_, thread_num_ changes
  std::thread receive_thread_;
  std::thread parser_thread_;
  // The worker lists, worker threads and the lists' mutexes, one Worker each.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> thread_num_{0};

  // Frame completion.
  std::atomic<std::int64_t> done_{0};      // packets of the frame the computing side is done with
  std::atomic<std::int64_t> awaited_{-1};  // the count WaitForComputed waits for
  std::mutex completion_mutex_;            // pairs with completed_ (the wait's predicate reads atomics)
  std::condition_variable completed_;

  std::string correction_source_;  // owner's thread: set by Init
  std::string ktc_failure_;        // why the last LoadCorrectionForUdpParser failed
  // The channels and points of the first datagram of the chosen layout that decoded.
  std::size_t first_channels_ = 0;
  std::size_t first_points_ = 0;
  // That datagram, when it is not the one that chose the layout: the processing loop takes it first (Init's
  // thread, then the processing thread, which Start begins after Init).
  UdpPacket replay_;
  bool replay_pending_ = false;
  // The counts the last first-packet notice reported (Init's thread).
  SourceCounts noticed_source_counts_;
  std::uint64_t noticed_unrecognised_ = 0;
  std::uint64_t noticed_512_ = 0;
  std::uint64_t noticed_refused_ = 0;
  std::uint64_t noticed_other_layout_ = 0;

  std::atomic<std::uint64_t> raw_datagrams_pushed_{0};
  std::atomic<std::uint64_t> raw_datagrams_popped_{0};
  std::atomic<std::uint64_t> unpushed_at_stop_{0};
  std::atomic<std::uint64_t> unrecognised_before_layout_{0};
  std::atomic<std::uint64_t> layout_choices_{0};
  std::atomic<std::uint64_t> refused_while_choosing_{0};
  std::atomic<std::uint64_t> other_layout_while_choosing_{0};
  std::atomic<std::uint64_t> frame_worker_list_drops_{0};
  bool shut_down_ = false;  // owner's thread
  std::atomic<std::uint64_t> dropped_datagrams_{0};
  std::atomic<std::uint64_t> timeout_markers_{0};
  std::atomic<std::uint64_t> worker_list_drops_{0};
  std::atomic<std::uint64_t> first_packet_notices_{0};
};

extern template class Lidar<LidarPointXYZIRT>;

}  // namespace korva::lidar
