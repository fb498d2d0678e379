// The parser front of a Lidar: the first recognised datagram chooses the packet layout, and from then on every
// packet goes to that layout's parser (never replaced). Also paces a capture replay to the packets' own times.
//
// Threads: DecodePacket on the processing thread only; ComputePoints from the computing threads; settings and
// loaders before packets flow. Results: 0 success, -1 failure (or no parser yet), kDecodeOtherLayout,
// kDecodeBeyondCorrection, kDecodeDuplicate, kDecodeLate and kDecodeHeld (general_parser.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "korva/lidar/general_parser.h"
#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/sequence_order.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar {

// The clock and sleep of capture pacing (and the host clock handed to the parser). Tests inject their own.
struct PacingClock {
  MicrosClock now_us;                             // monotonic microseconds
  std::function<void(std::int64_t us)> sleep_us;  // sleeps that many microseconds
  static PacingClock System();
};

// The parser a first datagram selects, and the model name it gives: legacy lengths first (Sorrel40: 1256, 1260,
// 1262, 1266; Sorrel64: 1194, 1198, 1270, 1274), then the pre-header 0xEE 0xFF and its (major, minor) pair.
// No parser for a timeout marker, a bad delimiter ("Packet with invaild delimiter\n" is printed) or an unknown
// pair (nothing printed).
template <typename PointT>
std::unique_ptr<GeneralParser<PointT>> CreateParser(const UdpPacket& pkt, std::string* lidar_model);

// Which layout a datagram announces, by the rules CreateParser chooses with: a legacy length, or the pre-header's
// (major, minor) pair (also a pair no parser knows). kNone for a datagram that announces none (a bad delimiter,
// too short for the pair, a timeout marker).
struct AnnouncedLayout {
  enum Kind : std::uint8_t { kNone, kSorrel40, kSorrel64, kVersioned };
  Kind kind = kNone;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool operator==(const AnnouncedLayout& other) const {
    return kind == other.kind && major == other.major && minor == other.minor;
  }
  bool operator!=(const AnnouncedLayout& other) const { return !(*this == other); }
};
AnnouncedLayout AnnouncedLayoutOf(const UdpPacket& pkt);

template <typename PointT>
class UdpParser {
 public:
  // Capture pacing: every 100 packets, sleep for how far the packets' times ran ahead of the host's since the
  // window before ended (after its sleep), at most this long per sleep; so a replay of any length keeps the
  // capture's pace, and after a jump in its dates pacing goes on from the packet at hand.
  static constexpr std::int64_t kLongestPacingSleepUs = 1000000;
  static constexpr int kPacingPackets = 100;

  explicit UdpParser(PacingClock clock = PacingClock::System());
  virtual ~UdpParser();
  UdpParser(const UdpParser&) = delete;
  UdpParser& operator=(const UdpParser&) = delete;

  // Without a parser: selects one from `pkt` and returns 0 without decoding it (-1 for a timeout marker, which
  // never selects). With one: kDecodeOtherLayout for a datagram that announces another layout than the one chosen
  // (its counts cleared); then, for a datagram with a sequence number (not 0; unless only losses are counted), its
  // place in the order (SequenceOrder, RestartWatch): kDecodeDuplicate or kDecodeLate, undecoded, for one taken
  // before or behind the newest taken since the last silence (timeout marker), or kDecodeHeld while it cannot be
  // told yet from a counter that started again (NextReleased gives it later); else its decode, then
  // kDecodeBeyondCorrection for a decoded datagram with more channels than a loaded correction describes, then
  // capture pacing. A decoded datagram's turn_lead is set.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt);
  // A datagram that a decision let go, in arrival order: false when there is none. Called until false after each
  // DecodePacket, before the next (a new run's datagrams are taken here).
  // `*result` is what DecodePacket would have returned for it (kDecodeLate and kDecodeDuplicate for held ones
  // that were what the order said; the decode for those of a new run).
  bool NextReleased(UdpPacket* raw, LidarDecodedPacket& out, int* result);
  // What DecodePacket would make of `pkt` as the first datagram after the one that chose the layout, decoded on a
  // parser of its own: the chosen parser's state is not touched (0, -1, kDecodeOtherLayout; -1 without a parser).
  int Probe(LidarDecodedPacket& out, const UdpPacket& pkt) const;
  int ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt);
  int SetTransform(float x, float y, float z, float roll, float pitch, float yaw);
  // Pacing applies to source type 2 (capture) with synchronisation on.
  void SetPlaybackMode(bool pcap_play_synchronization, int source_type);
  // The first two arguments are not used. Prints "parser is nullptr\n" without a parser.
  void SetFrameStart(bool enabled, int mode, float degrees);
  int SetLossStatisticsOnly(bool loss_statistics_only);
  int LoadCorrectionString(const std::uint8_t* data, std::size_t size);
  void LoadCorrectionFile(const std::string& path);
  void LoadFiretimesFile(const std::string& path);

  // Whether the parser has an angle correction loaded (false without a parser).
  bool AngleCorrectionLoaded() const { return parser_ != nullptr && parser_->AngleCorrectionLoaded(); }
  // The channels the parser's angle correction describes (0 without a parser or a correction).
  std::size_t CorrectedChannels() const { return parser_ != nullptr ? parser_->CorrectedChannels() : 0; }
  GeneralParser<PointT>* parser() { return parser_.get(); }
  const std::string& lidar_model() const { return lidar_model_; }

  // Counters starting again told so far (each once).
  std::uint64_t sequence_restarts() const { return sequence_restarts_.load(); }
  // Datagrams held or let go and not taken by NextReleased yet; of the held ones, those the order called late and
  // a repeat (what they stay when nothing decides otherwise, as at a stop).
  std::size_t unreleased() const { return held_.size() + released_.size(); }
  std::size_t held_late() const;
  std::size_t held_duplicates() const;

 private:
  struct HeldDatagram {
    UdpPacket raw;
    std::uint32_t sequence = 0;
    int refusal = 0;      // the order's: kDecodeLate or kDecodeDuplicate while held; 0 once taken as of a new run
    int run_refusal = 0;  // within the run: 0, kDecodeDuplicate or kDecodeLate
  };
  // The decode of a datagram the order took (sequenced: with `sequence`), and everything after it.
  int DecodeTaken(LidarDecodedPacket& out, const UdpPacket& pkt, bool sequenced, std::uint32_t sequence);
  // The datagram's turn_lead, and what the next one is measured from.
  void MeasureTurn(LidarDecodedPacket& out, bool sequenced, std::uint32_t sequence);
  // Lets the held datagrams go with the order's verdicts.
  void ReleaseHeldAsRefused();
  // A counter that started again, told at `pkt`: counted and said; the held datagrams and `pkt` (refused with
  // `refusal` when not 0: a repeat or a late one of the run) are let go as the new run's, from a fresh order.
  void TakeHeldAsRestart(const UdpPacket& pkt, std::uint32_t sequence, int refusal);
  void PaceReplay(const LidarDecodedPacket& decoded);

  PacingClock clock_;
  std::unique_ptr<GeneralParser<PointT>> parser_;
  AnnouncedLayout layout_;        // announced by the datagram that chose parser_
  SequenceOrder sequence_order_;  // of the datagrams decoded
  RestartWatch restart_watch_;
  bool silence_after_run_ = false;     // a silence came while the watch held a run
  std::deque<HeldDatagram> held_;      // a run the watch holds
  std::deque<HeldDatagram> released_;  // let go, for NextReleased
  std::atomic<std::uint64_t> sequence_restarts_{0};
  // The turn: the last decoded datagram's last position (and its turn), the positions one datagram advances
  // (between two datagrams numbered one after the other), and the last decoded datagram's sequence number.
  bool has_turn_position_ = false;
  std::uint16_t turn_position_ = 0;
  std::uint16_t turn_steps_ = 0;
  std::uint32_t turn_advance_ = 0;
  bool turn_sequence_known_ = false;
  std::uint32_t turn_sequence_ = 0;
  std::string lidar_model_;
  bool first_paced_packet_ = true;
  std::int64_t paced_host_time_ = 0;    // microseconds
  std::int64_t paced_sensor_time_ = 0;
  std::uint8_t paced_count_ = 0;
  bool pcap_play_synchronization_ = true;
  int source_type_ = 0;
};

extern template class UdpParser<LidarPointXYZIRT>;
extern template std::unique_ptr<GeneralParser<LidarPointXYZIRT>> CreateParser<LidarPointXYZIRT>(const UdpPacket&,
                                                                                                 std::string*);

}  // namespace korva::lidar
