// The parser front of a Lidar: the first recognised datagram chooses the packet layout, and from then on every
// packet goes to that layout's parser (never replaced). Also paces a capture replay to the packets' own times.
//
// Threads: DecodePacket on the processing thread only; ComputePoints from the computing threads; settings and
// loaders before packets flow. Results: 0 success, -1 failure (or no parser yet), kDecodeOtherLayout,
// kDecodeBeyondCorrection, kDecodeDuplicate and kDecodeLate (general_parser.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
  // (its counts cleared); kDecodeDuplicate or kDecodeLate, undecoded, for one whose sequence number (not 0) was
  // taken before or lies behind the newest taken since the last silence (timeout marker; unless only losses are
  // counted); else its decode, then
  // kDecodeBeyondCorrection for a decoded datagram with more channels
  // than a loaded correction describes, then capture pacing.
  int DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt);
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

 private:
  void PaceReplay(const LidarDecodedPacket& decoded);

  PacingClock clock_;
  std::unique_ptr<GeneralParser<PointT>> parser_;
  AnnouncedLayout layout_;  // announced by the datagram that chose parser_
  SequenceOrder sequence_order_;  // of the datagrams decoded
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
