#include "korva/lidar/udp_parser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "console_lines/line_queue.h"
#include "korva/lidar/clock.h"
#include "korva/lidar/driver_settings.h"
#include "packet_fields.h"
#include "udp1_4_parser.h"
#include "udp2_x_parser.h"
#include "udp3_x_parser.h"
#include "udp4_3_parser.h"
#include "udp6_1_parser.h"
#include "udp7_2_parser.h"
#include "udp_p40_parser.h"
#include "udp_p64_parser.h"

namespace korva::lidar {

namespace {

template <typename PointT>
struct VersionedLayout {
  std::uint8_t major;
  std::uint8_t minor;
  const char* model;
  std::unique_ptr<GeneralParser<PointT>> (*create)();
};

template <typename PointT, template <typename> class Parser>
std::unique_ptr<GeneralParser<PointT>> Make() {
  return std::make_unique<Parser<PointT>>();
}

// The layouts with a pre-header, by (protocol major, protocol minor).
template <typename PointT>
constexpr VersionedLayout<PointT> kVersionedLayouts[] = {
    {1, 4, "Sorrel128", Make<PointT, Udp1_4Parser>},
    {2, 4, "SorrelE25-E1X", Make<PointT, Udp2_4Parser>},
    {2, 5, "SorrelE25-E2X", Make<PointT, Udp2_5Parser>},
    {3, 1, "SorrelQ", Make<PointT, Udp3_1Parser>},
    {3, 2, "SorrelQ128", Make<PointT, Udp3_2Parser>},
    {4, 1, "SorrelM128", Make<PointT, Udp4_3Parser>},
    {4, 3, "SorrelM128", Make<PointT, Udp4_3Parser>},
    {6, 1, "SorrelX", Make<PointT, Udp6_1Parser>},
    {7, 2, "SorrelF120", Make<PointT, Udp7_2Parser>},
};

// The parser of a datagram with a pre-header, by its (protocol major, protocol minor); none for an unknown pair.
template <typename PointT>
std::unique_ptr<GeneralParser<PointT>> CreateVersionedParser(std::uint8_t major, std::uint8_t minor,
                                                             std::string* lidar_model) {
  for (const auto& layout : kVersionedLayouts<PointT>) {
    if (layout.major == major && layout.minor == minor) {
      *lidar_model = layout.model;
      return layout.create();
    }
  }
  return nullptr;
}

bool IsSorrel40Length(std::uint16_t length) {
  return length == 1262 || length == 1266 || length == 1256 || length == 1260;
}
bool IsSorrel64Length(std::uint16_t length) {
  return length == 1194 || length == 1198 || length == 1270 || length == 1274;
}

}  // namespace

PacingClock PacingClock::System() {
  return {[] { return GetMonotonicMicros64(); },
          [](std::int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }};
}

AnnouncedLayout AnnouncedLayoutOf(const UdpPacket& pkt) {
  AnnouncedLayout layout;
  if (wire::IsTimeoutMarker(pkt)) return layout;
  if (IsSorrel40Length(pkt.packet_len)) {
    layout.kind = AnnouncedLayout::kSorrel40;
  } else if (IsSorrel64Length(pkt.packet_len)) {
    layout.kind = AnnouncedLayout::kSorrel64;
  } else if (pkt.packet_len >= 4 && pkt.buffer[0] == 0xEE && pkt.buffer[1] == 0xFF) {
    layout.kind = AnnouncedLayout::kVersioned;
    layout.major = pkt.buffer[2];
    layout.minor = pkt.buffer[3];
  }
  return layout;
}

template <typename PointT>
std::unique_ptr<GeneralParser<PointT>> CreateParser(const UdpPacket& pkt, std::string* lidar_model) {
  if (wire::IsTimeoutMarker(pkt)) return nullptr;
  if (IsSorrel40Length(pkt.packet_len)) {
    *lidar_model = "Sorrel40";
    return std::make_unique<UdpP40Parser<PointT>>();
  }
  if (IsSorrel64Length(pkt.packet_len)) {
    *lidar_model = "Sorrel64";
    return std::make_unique<UdpP64Parser<PointT>>();
  }
  if (pkt.packet_len < 2 || pkt.buffer[0] != 0xEE || pkt.buffer[1] != 0xFF) {
    console::Printf(console::Out(), "Packet with invaild delimiter\n");
    return nullptr;
  }
  if (pkt.packet_len < 4) return nullptr;  // no version bytes
  return CreateVersionedParser<PointT>(pkt.buffer[2], pkt.buffer[3], lidar_model);
}

template <typename PointT>
UdpParser<PointT>::UdpParser(PacingClock clock) : clock_(std::move(clock)) {}

template <typename PointT>
UdpParser<PointT>::~UdpParser() = default;

template <typename PointT>
int UdpParser<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  if (!parser_) {
    wire::ClearPacketCounts(out);
    if (wire::IsTimeoutMarker(pkt)) return -1;
    parser_ = CreateParser<PointT>(pkt, &lidar_model_);
    if (parser_) {
      parser_->SetClock(clock_.now_us);
      layout_ = AnnouncedLayoutOf(pkt);
    }
    return 0;
  }
  if (wire::IsTimeoutMarker(pkt)) {
    // After a silence the numbers start afresh: a LiDAR that started again counts from 1. A run held before it
    // is decided by the datagram after it. The marker is no datagram (its bytes are the last one's): its layout
    // and number are not checked, and only its layout's decode tells whether the silence closes a frame.
    silence_after_run_ = restart_watch_.holding();
    sequence_order_.Reset();
    turn_sequence_known_ = false;
    return DecodeTaken(out, pkt, false, 0);
  }
  const AnnouncedLayout announced = AnnouncedLayoutOf(pkt);
  if (announced.kind != AnnouncedLayout::kNone && announced != layout_) {
    // Decoding it as the chosen layout would read its bytes at the wrong places.
    wire::ClearPacketCounts(out);
    return kDecodeOtherLayout;
  }
  // Checked before the decode: a repeat or a late datagram would move the parser's frame detection back. A
  // sequence number of 0 is a LiDAR that does not number its datagrams (or one counter value in 2^32): unchecked.
  std::uint32_t sequence = 0;
  const bool sequenced =
      !parser_->loss_statistics_only() && parser_->ReadSequence(pkt, &sequence) && sequence != 0;
  const auto refusal_of = [](SequenceOrder::Verdict v) {
    return v == SequenceOrder::Verdict::kNew         ? 0
           : v == SequenceOrder::Verdict::kDuplicate ? kDecodeDuplicate
                                                     : kDecodeLate;
  };
  SequenceOrder::Verdict in_run = SequenceOrder::Verdict::kNew;
  if (silence_after_run_) {
    // The first datagram after a silence that came while a run was held: of the run, it was a restart.
    silence_after_run_ = false;
    const bool restart = sequenced && restart_watch_.Belongs(sequence, &in_run);
    restart_watch_.Clear();
    if (restart) {
      TakeHeldAsRestart(pkt, sequence, refusal_of(in_run));
      wire::ClearPacketCounts(out);
      return kDecodeHeld;
    }
    ReleaseHeldAsRefused();
  }
  if (!sequenced) return DecodeTaken(out, pkt, false, 0);
  const SequenceOrder::Verdict verdict = sequence_order_.Judge(sequence);
  switch (restart_watch_.Observe(sequence_order_, sequence, verdict, &in_run)) {
    case RestartWatch::Step::kPass:
      if (verdict == SequenceOrder::Verdict::kNew) break;
      wire::ClearPacketCounts(out);
      return refusal_of(verdict);
    case RestartWatch::Step::kNewRun:
      ReleaseHeldAsRefused();
      [[fallthrough]];
    case RestartWatch::Step::kHold:
      held_.push_back({pkt, sequence, refusal_of(verdict), refusal_of(in_run)});
      wire::ClearPacketCounts(out);
      return kDecodeHeld;
    case RestartWatch::Step::kEndRun:
      ReleaseHeldAsRefused();
      break;
    case RestartWatch::Step::kRestart:
      TakeHeldAsRestart(pkt, sequence, 0);
      wire::ClearPacketCounts(out);
      return kDecodeHeld;
  }
  return DecodeTaken(out, pkt, true, sequence);
}

template <typename PointT>
void UdpParser<PointT>::TakeHeldAsRestart(const UdpPacket& pkt, std::uint32_t sequence, int refusal) {
  ++sequence_restarts_;
  console::Printf(console::Out(),
                  "UdpParser: the LiDAR's datagram numbers started again at %u (the newest taken was %u)\n",
                  held_.front().sequence, sequence_order_.newest());
  sequence_order_.Reset();
  turn_sequence_known_ = false;
  held_.push_back({pkt, sequence, refusal, refusal});
  for (HeldDatagram& held : held_) {
    held.refusal = held.run_refusal;
    released_.push_back(std::move(held));
  }
  held_.clear();
}

template <typename PointT>
void UdpParser<PointT>::ReleaseHeldAsRefused() {
  for (HeldDatagram& held : held_) released_.push_back(std::move(held));
  held_.clear();
}

template <typename PointT>
bool UdpParser<PointT>::NextReleased(UdpPacket* raw, LidarDecodedPacket& out, int* result) {
  if (released_.empty()) return false;
  HeldDatagram next = std::move(released_.front());
  released_.pop_front();
  *raw = next.raw;
  if (next.refusal != 0) {
    wire::ClearPacketCounts(out);
    *result = next.refusal;
    return true;
  }
  // Of the new run: in order, each ahead of the one before.
  *result = DecodeTaken(out, *raw, true, next.sequence);
  return true;
}

template <typename PointT>
std::size_t UdpParser<PointT>::held_late() const {
  std::size_t count = 0;
  for (const HeldDatagram& held : held_) count += held.refusal == kDecodeLate;
  for (const HeldDatagram& held : released_) count += held.refusal == kDecodeLate;
  return count;
}

template <typename PointT>
std::size_t UdpParser<PointT>::held_duplicates() const {
  std::size_t count = 0;
  for (const HeldDatagram& held : held_) count += held.refusal == kDecodeDuplicate;
  for (const HeldDatagram& held : released_) count += held.refusal == kDecodeDuplicate;
  return count;
}

template <typename PointT>
int UdpParser<PointT>::DecodeTaken(LidarDecodedPacket& out, const UdpPacket& pkt, bool sequenced,
                                   std::uint32_t sequence) {
  const int result = parser_->DecodePacket(out, pkt);
  if (result != 0) return result;
  if (sequenced) sequence_order_.Take(sequence);
  MeasureTurn(out, sequenced, sequence);
  const std::size_t corrected = parser_->CorrectedChannels();
  if (corrected != 0 && out.laser_num > corrected) {
    // Its frame start (scan_complete) and its place on the turn are kept: the frame it ends still closes there.
    const LidarDecodedPacket kept = out;
    wire::ClearPacketCounts(out);
    out.scan_complete = kept.scan_complete;
    out.first_turn_position = kept.first_turn_position;
    out.last_turn_position = kept.last_turn_position;
    out.turn_steps = kept.turn_steps;
    out.turn_lead = kept.turn_lead;
    return kDecodeBeyondCorrection;
  }
  if (source_type_ == kSourceCapture && pcap_play_synchronization_) PaceReplay(out);
  return result;
}

namespace {
// Positions from `from` forward to `to` on a turn of `steps`; a step back (more than half a turn forward) is 0.
std::uint32_t Forward(std::uint32_t from, std::uint32_t to, std::uint32_t steps) {
  const std::uint32_t ahead = (to + steps - from % steps) % steps;
  return ahead > steps / 2 ? 0 : ahead;
}
// Sequence gaps longer than this are not read as turns lost (a LiDAR's counter jumping, not a cable).
constexpr std::uint32_t kLongestLossRead = 1u << 20;
}  // namespace

template <typename PointT>
void UdpParser<PointT>::MeasureTurn(LidarDecodedPacket& out, bool sequenced, std::uint32_t sequence) {
  out.turn_lead = 0;
  if (out.turn_steps == 0) return;
  const std::uint32_t steps = out.turn_steps;
  if (has_turn_position_ && turn_steps_ == steps) {
    const std::uint32_t lead = Forward(turn_position_, out.first_turn_position, steps);
    const std::uint32_t span = Forward(out.first_turn_position, out.last_turn_position, steps);
    out.turn_lead = lead;
    const std::uint32_t gap = sequence - turn_sequence_;
    if (sequenced && turn_sequence_known_ && gap == 1 && out.scan_complete == 0) {
      turn_advance_ = lead + span;  // one datagram's advance (a frame start may jump: not measured there)
    } else if (sequenced && turn_sequence_known_ && gap > 1 && gap <= kLongestLossRead && turn_advance_ != 0) {
      // The datagrams lost between the two covered gap advances; what the azimuths do not show of them was
      // whole turns.
      const std::uint64_t covered = std::uint64_t{gap} * turn_advance_;
      const std::uint64_t seen = std::uint64_t{lead} + span;
      if (covered > seen) {
        const std::uint64_t turns = (covered - seen + steps / 2) / steps;
        out.turn_lead = static_cast<std::uint32_t>(std::min<std::uint64_t>(lead + turns * steps, 0xFFFFFFFFu));
      }
    }
  }
  has_turn_position_ = true;
  turn_position_ = out.last_turn_position;
  turn_steps_ = static_cast<std::uint16_t>(steps);
  if (sequenced) {
    turn_sequence_known_ = true;
    turn_sequence_ = sequence;
  }
}

template <typename PointT>
int UdpParser<PointT>::Probe(LidarDecodedPacket& out, const UdpPacket& pkt) const {
  wire::ClearPacketCounts(out);
  if (!parser_ || wire::IsTimeoutMarker(pkt)) return -1;
  const AnnouncedLayout announced = AnnouncedLayoutOf(pkt);
  if (announced.kind != AnnouncedLayout::kNone && announced != layout_) return kDecodeOtherLayout;
  std::string model;
  const std::unique_ptr<GeneralParser<PointT>> fresh = CreateParser<PointT>(pkt, &model);
  if (!fresh) return -1;
  fresh->SetClock(clock_.now_us);
  return fresh->DecodePacket(out, pkt);
}

template <typename PointT>
void UdpParser<PointT>::PaceReplay(const LidarDecodedPacket& decoded) {
  const auto host = static_cast<std::int64_t>(decoded.host_timestamp);
  const auto sensor = static_cast<std::int64_t>(decoded.sensor_timestamp);
  if (first_paced_packet_) {
    first_paced_packet_ = false;
    paced_host_time_ = host;
    paced_sensor_time_ = sensor;
    paced_count_ = 1;
    return;
  }
  if (++paced_count_ < kPacingPackets) return;
  // Signed: a capture whose dates step backwards runs ahead of nothing and sleeps not at all.
  const std::int64_t gap = (sensor - paced_sensor_time_) - (host - paced_host_time_);
  paced_host_time_ = host;
  paced_sensor_time_ = sensor;
  paced_count_ = 0;
  if (gap <= 0) return;
  // A jump in the capture's dates gets one capped sleep, then pacing goes on from here.
  clock_.sleep_us(gap > kLongestPacingSleepUs ? kLongestPacingSleepUs : gap);
  // The next window's host time starts after the sleep, or that window would count the sleep as its own time.
  paced_host_time_ = clock_.now_us();
}

template <typename PointT>
int UdpParser<PointT>::ComputePoints(LidarDecodedFrame<PointT>& frame, const LidarDecodedPacket& pkt) {
  return parser_ ? parser_->ComputePoints(frame, pkt) : -1;
}

template <typename PointT>
int UdpParser<PointT>::SetTransform(float x, float y, float z, float roll, float pitch, float yaw) {
  if (!parser_) return -1;
  parser_->SetTransform({x, y, z, roll, pitch, yaw});
  return 0;
}

template <typename PointT>
void UdpParser<PointT>::SetPlaybackMode(bool pcap_play_synchronization, int source_type) {
  pcap_play_synchronization_ = pcap_play_synchronization;
  source_type_ = source_type;
}

template <typename PointT>
void UdpParser<PointT>::SetFrameStart(bool, int, float degrees) {
  if (!parser_) {
    std::printf("parser is nullptr\n");
    return;
  }
  parser_->SetFrameStart(degrees);
}

template <typename PointT>
int UdpParser<PointT>::SetLossStatisticsOnly(bool loss_statistics_only) {
  if (!parser_) return -1;
  parser_->SetLossStatisticsOnly(loss_statistics_only);
  return 0;
}

template <typename PointT>
int UdpParser<PointT>::LoadCorrectionString(const std::uint8_t* data, std::size_t size) {
  return parser_ ? parser_->LoadCorrectionString(data, size) : -1;
}

template <typename PointT>
void UdpParser<PointT>::LoadCorrectionFile(const std::string& path) {
  if (parser_) parser_->LoadCorrectionFile(path);
}

template <typename PointT>
void UdpParser<PointT>::LoadFiretimesFile(const std::string& path) {
  if (parser_) parser_->LoadFiretimesFile(path);
}

template class UdpParser<LidarPointXYZIRT>;
template std::unique_ptr<GeneralParser<LidarPointXYZIRT>> CreateParser<LidarPointXYZIRT>(const UdpPacket&,
                                                                                          std::string*);

}  // namespace korva::lidar
