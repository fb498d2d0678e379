// What oriel publishes from the capture of a LiDAR stream under the damage real networks and capture tools make:
// datagrams lost on the way (each tap losing its own), a fragment lost, two taps of one stream merged with one
// behind the other, a LiDAR that restarts (to the frame it was in, one it sent a moment ago, one long ago or one
// ahead; after a silence or not; seen through one tap or two), the LiDAR's clock stepping forward mid-frame (a time
// sync), bursts of repeats of the frame just closed, a frame's
// last packets held back into the next one, cut copies of fragments already delivered, the LiDAR's copy to another host
// under the same identification (to our port or another) with its fragments among ours, frames of other senders, and a
// packet queue too full for a live LiDAR's scans. Every packet has bytes of its own.
//
// The capture is replayed in-process as the server replays it and compared with the model (capture_model.h):
// each count exactly, every published scan point for point and what it lacks; with the queue overloaded, the
// published scans are the model's with some left out, whose packets the queue counts. Of the model itself it is
// checked against the stream as the LiDAR sent it: every scan holds packets of one frame of one run, each once,
// no frame is published twice, and it lacks exactly the packets of its frame it does not hold.
//
// Cases: the seeds that once failed, sweeps over every copy offset from 0 to 30 frames, restarts to every kind of
// index (also seen through two taps), clock steps, bursts of every length up to more than two frames and the other kinds, and
// ORIEL_STREAM_SEEDS seeded draws a run (default 40) from ORIEL_STREAM_SEED_BASE (default: a random base, printed
// when a seed fails; keep a seed that fails in FixedSeeds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture_model.h"
#include "capture_replay.h"
#include "test_support/scratch_dir.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_lidar_api.h"
#include "zelvar/zelv_packets.h"

namespace {

using capture_model::Bytes;
using capture_model::Datagram;
using capture_model::Record;
using capture_model::RecordKind;

enum class RestartTo : std::uint8_t {
  kNone,
  kCurrent,  // the frame it was in, part-way through it
  kBehind,   // a frame it sent lately (`restart_distance` frames behind), one the processor remembers
  kFar,      // a frame `restart_distance` behind, beyond those remembered
  kAhead,    // a frame `restart_distance` ahead
};

const char* ToText(RestartTo to) {
  switch (to) {
    case RestartTo::kNone:
      return "none";
    case RestartTo::kCurrent:
      return "to the current frame";
    case RestartTo::kBehind:
      return "behind";
    case RestartTo::kFar:
      return "far behind";
    case RestartTo::kAhead:
      return "ahead";
  }
  return "?";
}

enum class OtherHost : std::uint8_t { kNone, kOurPort, kOtherPort };

// The stream and its damage.
struct StreamDamage {
  std::uint32_t type = 1;
  std::uint32_t return_mode = 1;
  std::uint32_t blocks = 3;  // per packet
  std::size_t mtu = 0;       // 0: datagrams in one piece
  std::uint32_t sub_frames = 6;
  std::uint32_t frames = 12;
  std::uint64_t first_idx = 1000;
  std::uint32_t loss_per_mille = 0;   // datagrams lost on the way, each tap on its own
  std::uint32_t fragment_losses = 0;  // datagrams of the first tap that lose one fragment
  int copy_lag = -1;                  // a second tap of the stream this many frames behind the first; -1: none
  RestartTo restart = RestartTo::kNone;
  std::uint32_t restart_frame = 0;  // the frame the LiDAR was sending (from 0)
  std::uint32_t restart_sub = 0;    // packets of it sent before the restart
  std::uint64_t restart_distance = 0;
  bool silence = false;            // the restart comes after 2.5 s without a packet
  std::uint32_t frames_after = 0;  // frames of the new run
  std::uint32_t burst = 0;         // repeats of the frame just closed in a row, inside the next frame
  bool burst_own_ids = false;      // each repeat with its own identification (a mirror), else the same records
  std::uint32_t late_tail = 0;     // the last packets of a frame, each held back behind one of the next frame's
  std::uint32_t cut_repeats = 0;   // cut copies of a fragment of a datagram just delivered
  std::uint32_t other_host = 0;    // datagrams copied to another host under the same identification
  OtherHost other_host_to = OtherHost::kNone;
  std::uint32_t foreign = 0;  // frames of another sender
  bool overload = false;
  double clock_step = 0;           // the LiDAR's clock steps forward by this much (a time sync)...
  std::uint32_t clock_step_at = 0;  // ...from this datagram on, in the order it sends them

  std::string What() const {
    std::string text = "type " + std::to_string(type) + ", return mode " + std::to_string(return_mode) + ", " +
                       std::to_string(blocks) + " blocks, mtu " + std::to_string(mtu) + ", " + std::to_string(frames) +
                       " frames of " + std::to_string(sub_frames) + " from idx " + std::to_string(first_idx);
    if (loss_per_mille != 0) text += "; " + std::to_string(loss_per_mille) + " per mille lost";
    if (fragment_losses != 0) text += "; " + std::to_string(fragment_losses) + " lose a fragment";
    if (copy_lag >= 0) text += "; a second tap " + std::to_string(copy_lag) + " frames behind";
    if (restart != RestartTo::kNone) {
      text += std::string("; a restart ") + ToText(restart) + " by " + std::to_string(restart_distance) + " at frame " +
              std::to_string(restart_frame) + " after " + std::to_string(restart_sub) + " packets, " +
              std::to_string(frames_after) + " frames" + (silence ? ", after a silence" : "");
    }
    if (burst != 0) text += "; a burst of " + std::to_string(burst) + (burst_own_ids ? " mirrored" : "") + " repeats";
    if (late_tail != 0) text += "; " + std::to_string(late_tail) + " packets held back";
    if (cut_repeats != 0) text += "; " + std::to_string(cut_repeats) + " cut repeats";
    if (other_host != 0) {
      text += "; " + std::to_string(other_host) + " copies to another host" +
              (other_host_to == OtherHost::kOtherPort ? " on another port" : "");
    }
    if (foreign != 0) text += "; " + std::to_string(foreign) + " foreign frames";
    if (clock_step != 0) {
      text += "; the clock steps " + std::to_string(clock_step) + " us at datagram " + std::to_string(clock_step_at);
    }
    if (overload) text += "; the queue overloaded";
    return text;
  }
};

std::size_t Pick(std::mt19937_64& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// The stream's shape drawn from the seed, with no damage.
StreamDamage DrawStream(std::mt19937_64& rng) {
  StreamDamage d;
  const std::uint32_t types[] = {1, 5, 7, 9};
  d.type = types[Pick(rng, 4)];
  d.return_mode = 1 + static_cast<std::uint32_t>(Pick(rng, 2));
  d.blocks = 2 + static_cast<std::uint32_t>(Pick(rng, 3));
  d.mtu = Pick(rng, 3) == 0 ? 0 : 120 + 8 * Pick(rng, 30);
  const std::uint32_t sub_frames[] = {6, 12, 40};
  d.sub_frames = sub_frames[Pick(rng, 3)];
  d.frames = static_cast<std::uint32_t>(8 + Pick(rng, 41));
  d.frames = std::min<std::uint32_t>(d.frames, 720 / d.sub_frames);
  // Sometimes just before the index wraps.
  d.first_idx = Pick(rng, 4) == 0 ? ~std::uint64_t{0} - Pick(rng, 2 * d.frames) : rng() >> Pick(rng, 64);
  return d;
}

// Damage drawn from the seed: a stream, then each kind with its own chance.
StreamDamage Draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  StreamDamage d = DrawStream(rng);
  if (Pick(rng, 3) != 0) d.loss_per_mille = 20 + static_cast<std::uint32_t>(Pick(rng, 81));
  const bool restart = Pick(rng, 3) == 0;
  if (restart) {
    d.restart = static_cast<RestartTo>(1 + Pick(rng, 4));
    d.restart_frame = 1 + static_cast<std::uint32_t>(Pick(rng, d.frames - 1));
    d.restart_sub = static_cast<std::uint32_t>(Pick(rng, d.sub_frames));
    if (d.restart == RestartTo::kCurrent && d.restart_sub == 0) d.restart_sub = 1;
    d.silence = Pick(rng, 3) == 0;
    d.frames_after = 3 + static_cast<std::uint32_t>(Pick(rng, 8));
    const std::uint64_t sent = d.restart_frame - (d.restart_sub == 0 ? 1 : 0);  // frames closed before the current
    const std::uint64_t remembered = std::min<std::uint64_t>(sent, 64);
    switch (d.restart) {
      case RestartTo::kBehind:
        d.restart_distance = 1 + Pick(rng, remembered == 0 ? 1 : remembered);
        if (remembered == 0) d.restart = RestartTo::kFar;  // nothing behind is remembered but the joined frame
        break;
      case RestartTo::kFar:
        d.restart_distance = remembered + 1 + (Pick(rng, 2) == 0 ? Pick(rng, 3) : rng() >> Pick(rng, 64));
        break;
      case RestartTo::kAhead:
        d.restart_distance = 1 + Pick(rng, 300);
        break;
      default:
        break;
    }
    // A second tap sees the restart too, its copies of the run before it among the new run's packets.
    if (Pick(rng, 2) == 0) d.copy_lag = static_cast<int>(Pick(rng, 31));
  } else {
    if (Pick(rng, 3) == 0) d.copy_lag = static_cast<int>(Pick(rng, 31));
    if (Pick(rng, 3) == 0) {
      d.burst = 1 + static_cast<std::uint32_t>(Pick(rng, 2 * d.sub_frames + 4));
      d.burst_own_ids = Pick(rng, 2) == 0;
    }
    if (d.sub_frames == 40 && Pick(rng, 3) == 0) d.late_tail = 33 + static_cast<std::uint32_t>(Pick(rng, 7));
  }
  if (d.mtu != 0 && Pick(rng, 4) == 0) d.fragment_losses = 1 + static_cast<std::uint32_t>(Pick(rng, 4));
  if (d.mtu != 0 && Pick(rng, 3) == 0) d.cut_repeats = 1 + static_cast<std::uint32_t>(Pick(rng, 4));
  if (Pick(rng, 4) == 0) {
    d.other_host = 1 + static_cast<std::uint32_t>(Pick(rng, 6));
    d.other_host_to = Pick(rng, 2) == 0 ? OtherHost::kOurPort : OtherHost::kOtherPort;
  }
  if (Pick(rng, 4) == 0) d.foreign = 1 + static_cast<std::uint32_t>(Pick(rng, 3));
  d.overload = Pick(rng, 5) == 0;
  if (Pick(rng, 5) == 0) {
    // Mid-frame, by a gap of exactly 1 s from the packet before, a little more, or an hour.
    const double steps[] = {1.0e6 - 100.0, 1.5e6, 3.6e9};
    d.clock_step = steps[Pick(rng, 3)];
    d.clock_step_at = static_cast<std::uint32_t>((1 + Pick(rng, d.frames - 1)) * d.sub_frames + 1 +
                                                 Pick(rng, d.sub_frames - 1));
  }
  return d;
}

// A spherical packet of its own bytes: the blocks sweep the frame as the emulator's do, and `salt` shifts every
// point's distance and intensity.
Bytes MakePacket(const StreamDamage& d, std::uint64_t idx, std::uint16_t sub, double time_us, std::uint32_t salt) {
  zelvar::test_packets::HeaderSpec header;
  header.idx = idx;
  header.sub_idx = sub;
  header.last_sub_frame = sub + 1u == d.sub_frames;
  header.start_time_us = time_us;
  header.return_mode = d.return_mode;
  const double unit_m =
      d.type == zelvar::kZelvItemTypeSphere ? zelvar::kZelvBlock1DistanceUnitM : zelvar::kZelvEnBlock1DistanceUnitM;
  const std::uint32_t total_blocks = d.sub_frames * d.blocks;
  std::vector<zelvar::test_packets::BlockSpec> blocks(d.blocks);
  for (std::uint32_t b = 0; b < d.blocks; ++b) {
    const std::uint32_t n = sub * d.blocks + b;
    zelvar::test_packets::BlockSpec& block = blocks[b];
    block.horizontal_angle =
        static_cast<std::int16_t>(-8192 + static_cast<std::int32_t>((16384ull * n) / total_blocks));
    block.scan_line = static_cast<std::uint16_t>(n % 4);
    block.vertical_angle = static_cast<std::int16_t>(-364 + 182 * static_cast<std::int32_t>(n % 4));
    block.time_offset_10us = static_cast<std::uint16_t>(b);
    block.facet = static_cast<std::uint8_t>(n % (d.type == zelvar::kZelvItemTypeEnSphereB ? 4 : 5));
    for (std::uint32_t r = 0; r < 2; ++r) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        const double metres = 10.0 + static_cast<double>((n * 4 + c + salt) % 30) + 0.5 * r;
        block.slots[r][c].distance = static_cast<std::uint32_t>(metres / unit_m);
        block.slots[r][c].intensity = static_cast<std::uint16_t>(16 + (n + c + salt * 7) % 200);
        block.slots[r][c].second_return = r == 1;
      }
    }
  }
  return zelvar::test_packets::make_sphere_packet(d.type, blocks, header);
}

// One datagram as it is put on the link: which one, of which tap (the same records) or copy (its own).
struct Sent {
  int datagram;
  int copy = 0;  // the key of its records: 0 for the LiDAR's own, on either tap
  std::uint16_t ip_id = 0;
};

class StreamCapture {
 public:
  StreamCapture(const StreamDamage& damage, std::uint64_t seed) : d_(damage), rng_(seed ^ 0x5EEDull) {
    Send();
    if (d_.late_tail != 0) HoldBackTail();
    if (d_.burst != 0) Burst();
    std::vector<Tapped> first = Tap();
    if (d_.copy_lag >= 0) {
      // Merged by arrival: each tap keeps its order, and the second tap's datagram comes copy_lag frames after
      // the first tap's of the same place in the stream.
      const std::vector<Tapped> second = Tap();
      const std::size_t lag = static_cast<std::size_t>(d_.copy_lag) * d_.sub_frames;
      std::vector<Tapped> merged;
      std::size_t a = 0;
      std::size_t b = 0;
      while (a < first.size() || b < second.size()) {
        if (b >= second.size() || (a < first.size() && first[a].position <= second[b].position + lag)) {
          merged.push_back(first[a++]);
        } else {
          merged.push_back(second[b++]);
        }
      }
      first.swap(merged);
    }
    std::vector<Sent> order;
    for (const Tapped& t : first) order.push_back(t.sent);
    Build(order);
  }

  const std::vector<Record>& Records() const { return records_; }
  const std::vector<Datagram>& Datagrams() const { return datagrams_; }
  const std::string& What() const { return what_; }

 private:
  // The stream as the LiDAR sends it, run by run, each datagram once.
  void Send() {
    const double period = 1.0e5;  // 10 frames a second
    double time = 1.0e12;
    std::uint64_t current = d_.first_idx;
    for (std::uint32_t f = 0; f < d_.frames; ++f) {
      const bool restarting = d_.restart != RestartTo::kNone && f == d_.restart_frame;
      const std::uint32_t subs = restarting ? d_.restart_sub : d_.sub_frames;
      if (subs > 0) current = d_.first_idx + f;
      for (std::uint32_t s = 0; s < subs; ++s) AddDatagram(d_.first_idx + f, s, time + 100.0 * s, 0);
      time += period;
      if (restarting) break;
    }
    if (d_.restart == RestartTo::kNone) return;
    std::uint64_t target = current;
    if (d_.restart == RestartTo::kBehind || d_.restart == RestartTo::kFar) target = current - d_.restart_distance;
    if (d_.restart == RestartTo::kAhead) target = current + d_.restart_distance;
    if (d_.silence) time += 2.5e6;
    for (std::uint32_t f = 0; f < d_.frames_after; ++f) {
      for (std::uint32_t s = 0; s < d_.sub_frames; ++s) AddDatagram(target + f, s, time + 100.0 * s, 1);
      time += period;
    }
  }

  void AddDatagram(std::uint64_t idx, std::uint32_t sub, double time_us, int run) {
    if (d_.clock_step != 0 && datagrams_.size() >= d_.clock_step_at) time_us += d_.clock_step;
    Datagram datagram;
    datagram.payload =
        MakePacket(d_, idx, static_cast<std::uint16_t>(sub), time_us, static_cast<std::uint32_t>(datagrams_.size()));
    datagram.data = true;
    datagram.idx = idx;
    datagram.sub_idx = static_cast<std::uint16_t>(sub);
    datagram.last = sub + 1 == d_.sub_frames;
    datagram.time_us = time_us;
    datagram.run = run;
    datagrams_.push_back(std::move(datagram));
    order_.push_back(
        Sent{static_cast<int>(datagrams_.size() - 1), 0, static_cast<std::uint16_t>(1 + datagrams_.size() - 1)});
  }

  // The first datagram of frame f (from 0) of the first run in order_.
  std::size_t FrameStart(std::uint32_t f) const { return static_cast<std::size_t>(f) * d_.sub_frames; }

  void HoldBackTail() {
    const std::uint32_t k = 1 + static_cast<std::uint32_t>(Pick(rng_, d_.frames - 2));
    const std::size_t from = FrameStart(k) + d_.sub_frames - d_.late_tail;
    std::vector<Sent> tail(order_.begin() + static_cast<std::ptrdiff_t>(from),
                           order_.begin() + static_cast<std::ptrdiff_t>(FrameStart(k + 1)));
    std::vector<Sent> next(order_.begin() + static_cast<std::ptrdiff_t>(FrameStart(k + 1)),
                           order_.begin() + static_cast<std::ptrdiff_t>(FrameStart(k + 2)));
    std::vector<Sent> mixed;
    for (std::size_t i = 0; i < next.size(); ++i) {
      mixed.push_back(next[i]);
      if (i < tail.size()) mixed.push_back(tail[i]);
    }
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(from),
                 order_.begin() + static_cast<std::ptrdiff_t>(FrameStart(k + 2)));
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(from), mixed.begin(), mixed.end());
    what_ += "; frame " + std::to_string(k) + "'s last " + std::to_string(d_.late_tail) + " among the next's";
  }

  void Burst() {
    const std::uint32_t k = static_cast<std::uint32_t>(Pick(rng_, d_.frames - 1));
    const std::uint32_t after = 1 + static_cast<std::uint32_t>(Pick(rng_, d_.sub_frames - 1));
    const std::uint32_t first_sub = static_cast<std::uint32_t>(Pick(rng_, d_.sub_frames));
    // Frame k's datagrams by sub-frame, wherever they are now.
    std::map<std::uint32_t, Sent> of_k;
    std::size_t at = order_.size();
    std::uint32_t seen_next = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const Datagram& g = datagrams_[static_cast<std::size_t>(order_[i].datagram)];
      if (g.idx == d_.first_idx + k) of_k.emplace(g.sub_idx, order_[i]);
      if (g.idx == d_.first_idx + k + 1 && ++seen_next == after) at = i + 1;
    }
    std::vector<Sent> repeats;
    for (std::uint32_t i = 0; i < d_.burst; ++i) {
      Sent repeat = of_k.at((first_sub + i) % d_.sub_frames);
      if (d_.burst_own_ids) {
        repeat.copy = 1000 + static_cast<int>(i);
        repeat.ip_id = static_cast<std::uint16_t>(40000 + i);
      }
      repeats.push_back(repeat);
    }
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), repeats.begin(), repeats.end());
    what_ +=
        "; the burst repeats frame " + std::to_string(k) + " after " + std::to_string(after) + " packets of the next";
  }

  // One tap's datagrams: the stream with the packets this tap lost on the way; in a restart, never one of the
  // first three of a frame (the restart's evidence).
  struct Tapped {
    std::size_t position;  // in the stream
    Sent sent;
  };
  std::vector<Tapped> Tap() {
    std::vector<Tapped> kept;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const Datagram& g = datagrams_[static_cast<std::size_t>(order_[i].datagram)];
      const bool spared = d_.restart != RestartTo::kNone && g.sub_idx < 3;
      if (d_.loss_per_mille != 0 && !spared && Pick(rng_, 1000) < d_.loss_per_mille) continue;
      kept.push_back(Tapped{i, order_[i]});
    }
    return kept;
  }

  std::vector<Record> FramesOf(const Sent& s, const std::string& destination, std::uint16_t port, int copy,
                               RecordKind kind) {
    zelv_sim::UdpDatagramSpec spec;
    spec.src_ip = capture_replay::kLidar;
    spec.dst_ip = destination;
    spec.dst_port = port;
    spec.ip_id = s.ip_id;
    spec.mtu = d_.mtu;
    std::vector<zelv_sim::Frame> frames;
    std::string error;
    const Bytes& payload = datagrams_[static_cast<std::size_t>(s.datagram)].payload;
    EXPECT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
    std::vector<Record> records;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      Record record;
      record.frame = frames[f];
      record.datagram = s.datagram;
      record.fragment = static_cast<int>(f);
      record.fragments = static_cast<int>(frames.size());
      record.copy = copy;
      record.kind = kind;
      records.push_back(std::move(record));
    }
    return records;
  }

  // The records of the datagrams in their order, with the damage of single records.
  void Build(const std::vector<Sent>& order) {
    const bool fragmented = d_.mtu != 0;
    auto spared = [&](const Sent& s) {
      return d_.restart != RestartTo::kNone && datagrams_[static_cast<std::size_t>(s.datagram)].sub_idx < 3;
    };
    std::set<std::size_t> lose_fragment;
    std::set<std::size_t> other_host;
    std::set<std::size_t> cut_after;
    for (std::uint32_t i = 0; i < d_.fragment_losses && fragmented; ++i) lose_fragment.insert(Pick(rng_, order.size()));
    for (std::uint32_t i = 0; i < d_.other_host; ++i) other_host.insert(Pick(rng_, order.size()));
    for (std::uint32_t i = 0; i < d_.cut_repeats && fragmented; ++i) cut_after.insert(Pick(rng_, order.size()));
    std::set<std::size_t> foreign_at;
    for (std::uint32_t i = 0; i < d_.foreign; ++i) foreign_at.insert(Pick(rng_, order.size()));
    std::vector<std::vector<Record>> pending_cuts;  // cut repeats waiting for a datagram or two to pass
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Sent& s = order[i];
      std::vector<Record> ours = FramesOf(s, capture_replay::kLidar, capture_replay::kPort, s.copy, RecordKind::kOurs);
      const bool in_fragments = ours.size() > 1;
      bool whole = true;
      if (lose_fragment.count(i) != 0 && ours.size() > 1 && !spared(s)) {
        const std::size_t f = Pick(rng_, ours.size());
        ours.erase(ours.begin() + static_cast<std::ptrdiff_t>(f));
        whole = false;
        what_ += "; fragment " + std::to_string(f) + " of datagram " + std::to_string(s.datagram) + " lost";
      }
      if (other_host.count(i) != 0) {
        // The LiDAR's copy to a second host under the same identification, its fragments among ours. It is one
        // datagram per identification: a second tap sees the same one again.
        const bool our_port = d_.other_host_to == OtherHost::kOurPort;
        const std::vector<Record> theirs = FramesOf(
            s, "127.0.0.3", our_port ? capture_replay::kPort : static_cast<std::uint16_t>(capture_replay::kPort + 1),
            100000 + s.ip_id, our_port ? RecordKind::kOurs : RecordKind::kOtherPort);
        const bool theirs_first = Pick(rng_, 2) == 0;
        std::vector<Record> mixed;
        for (std::size_t f = 0; f < std::max(ours.size(), theirs.size()); ++f) {
          if (theirs_first && f < theirs.size()) mixed.push_back(theirs[f]);
          if (f < ours.size()) mixed.push_back(ours[f]);
          if (!theirs_first && f < theirs.size()) mixed.push_back(theirs[f]);
        }
        ours.swap(mixed);
        what_ += "; datagram " + std::to_string(s.datagram) + " also to another host";
      }
      records_.insert(records_.end(), ours.begin(), ours.end());
      if (foreign_at.count(i) != 0) AddForeign();
      for (auto& cut : pending_cuts) {
        if (!cut.empty() && Pick(rng_, 2) == 0) {
          records_.insert(records_.end(), cut.begin(), cut.end());
          cut.clear();
        }
      }
      // A cut copy of the datagram just delivered (the same records as the first tap's, one of them cut), alone or
      // with the rest of it again.
      if (cut_after.count(i) != 0 && whole && s.copy == 0 && in_fragments &&
          delivered_once_.insert(s.datagram).second) {
        std::vector<Record> again =
            FramesOf(s, capture_replay::kLidar, capture_replay::kPort, s.copy, RecordKind::kOurs);
        const std::size_t f = Pick(rng_, again.size());
        Record& cut = again[f];
        const std::size_t headers = zelv_sim::kEthernetHeaderSize + zelv_sim::kIpv4HeaderSize;
        cut.captured = headers + Pick(rng_, cut.frame.size() - headers);  // its IPv4 header whole
        const bool alone = Pick(rng_, 2) == 0;
        if (alone) again = {cut};
        pending_cuts.push_back(again);
        what_ += "; a cut copy of fragment " + std::to_string(f) + " of datagram " + std::to_string(s.datagram) +
                 (alone ? "" : " with the rest of it");
      }
    }
    for (const auto& cut : pending_cuts) records_.insert(records_.end(), cut.begin(), cut.end());
  }

  void AddForeign() {
    zelv_sim::UdpDatagramSpec spec;
    spec.src_ip = "127.0.0.9";
    spec.dst_port = capture_replay::kPort;
    spec.ip_id = 7;
    const Bytes& payload = datagrams_.front().payload;
    std::vector<zelv_sim::Frame> frames;
    std::string error;
    EXPECT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
    for (const zelv_sim::Frame& frame : frames) {
      Record record;
      record.frame = frame;
      record.kind = RecordKind::kForeign;
      records_.push_back(std::move(record));
    }
  }

  StreamDamage d_;
  std::mt19937_64 rng_;
  std::vector<Datagram> datagrams_;
  std::vector<Sent> order_;       // the LiDAR's order, with the damage of the stream
  std::set<int> delivered_once_;  // datagrams cut copies were made of
  std::vector<Record> records_;
  std::string what_;
};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

class CaptureStreamProperty : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zelvar::zelv_lidar_set_log_level(0); }

  void Check(const StreamDamage& damage, std::uint64_t seed) {
    const StreamCapture capture(damage, seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + damage.What() + capture.What());
    const capture_model::Expected expected =
        capture_replay::CheckReplay(dir_.File("stream.pcap"), capture.Records(), capture.Datagrams(), damage.overload);
    CheckModel(damage, capture, expected);
  }

  // The model's scans against the stream as the LiDAR sent it.
  static void CheckModel(const StreamDamage& damage, const StreamCapture& capture,
                         const capture_model::Expected& expected) {
    std::set<std::pair<int, std::uint64_t>> frames;
    auto one_frame = [&](const std::vector<int>& scan, std::size_t number) {
      const Datagram& first = capture.Datagrams()[static_cast<std::size_t>(scan.front())];
      std::set<std::uint16_t> subs;
      for (const int d : scan) {
        const Datagram& g = capture.Datagrams()[static_cast<std::size_t>(d)];
        EXPECT_TRUE(g.run == first.run && g.idx == first.idx) << "scan " << number << " mixes frames";
        EXPECT_TRUE(subs.insert(g.sub_idx).second) << "scan " << number << " holds a packet twice";
      }
      EXPECT_TRUE(frames.emplace(first.run, first.idx).second) << "scan " << number << ": its frame again";
    };
    for (std::size_t i = 0; i < expected.scans.size(); ++i) {
      const capture_model::Scan& scan = expected.scans[i];
      one_frame(scan.datagrams, i);
      const std::uint64_t lacks = damage.sub_frames - scan.datagrams.size();
      if (scan.length_known) {
        EXPECT_EQ(scan.missing, lacks) << "scan " << i;
      } else {
        EXPECT_LE(scan.missing, lacks) << "scan " << i;
      }
    }
    if (!expected.open.empty()) one_frame(expected.open, expected.scans.size());
  }

  test_support::ScratchDir dir_;
};

// Seeds that once failed.
TEST_F(CaptureStreamProperty, FixedSeeds) {
  for (const std::uint64_t seed : {3, 36, 369, 708, 102796}) {
    Check(Draw(seed), seed);
    if (HasFailure()) return;
  }
}

// Two taps of one stream merged, the second 0 to 30 frames behind, each losing its own datagrams.
TEST_F(CaptureStreamProperty, TwoCopiesAtEveryOffset) {
  for (int lag = 0; lag <= 30; ++lag) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(lag));
    StreamDamage damage = DrawStream(rng);
    damage.sub_frames = 6;
    damage.frames = 40;
    damage.mtu = lag % 2 == 0 ? 0 : 200;
    damage.loss_per_mille = 30;
    damage.copy_lag = lag;
    Check(damage, static_cast<std::uint64_t>(lag));
    if (HasFailure()) return;
  }
}

// A LiDAR that restarts: to the frame it was in (part-way through it), to each frame it sent lately up to the
// oldest the processor remembers, to frames beyond, and ahead; with and without a silence before.
TEST_F(CaptureStreamProperty, RestartsToEveryKindOfIndex) {
  struct Case {
    RestartTo to;
    std::uint32_t frame;
    std::uint32_t sub;
    std::uint64_t distance;
  };
  std::vector<Case> cases;
  for (const std::uint32_t sub : {1u, 3u, 5u}) cases.push_back({RestartTo::kCurrent, 70, sub, 0});
  for (const std::uint64_t distance : {1, 2, 7, 32, 63, 64}) cases.push_back({RestartTo::kBehind, 70, 2, distance});
  for (const std::uint64_t distance : {1, 4, 5}) cases.push_back({RestartTo::kBehind, 5, 2, distance});
  for (const std::uint64_t distance : {65ull, 66ull, 1000ull, 1ull << 40})
    cases.push_back({RestartTo::kFar, 70, 4, distance});
  for (const std::uint64_t distance : {6, 7}) cases.push_back({RestartTo::kFar, 5, 1, distance});
  for (const std::uint64_t distance : {1, 2, 250}) cases.push_back({RestartTo::kAhead, 20, 3, distance});
  cases.push_back({RestartTo::kBehind, 70, 0, 3});  // at a frame's start
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    for (const bool silence : {false, true}) {
      std::mt19937_64 rng(++n);
      StreamDamage damage = DrawStream(rng);
      damage.sub_frames = 6;
      damage.frames = c.frame + 1;
      damage.mtu = n % 3 == 0 ? 0 : 240;
      damage.loss_per_mille = n % 2 == 0 ? 0 : 40;
      damage.restart = c.to;
      damage.restart_frame = c.frame;
      damage.restart_sub = c.sub;
      damage.restart_distance = c.distance;
      damage.silence = silence;
      damage.frames_after = 4;
      Check(damage, n);
      if (HasFailure()) return;
    }
  }
}

// A restart seen through two taps, the second 0 to 16 frames behind, each losing its own datagrams: the second
// tap's copies of the run before the restart come among the new run's packets (of frames it took, of frames it
// lost, of frames whose indices the new run reaches again).
TEST_F(CaptureStreamProperty, RestartsSeenThroughTwoTaps) {
  struct Case {
    RestartTo to;
    std::uint64_t distance;
    int lag;
  };
  const Case cases[] = {{RestartTo::kCurrent, 0, 0},      {RestartTo::kCurrent, 0, 3}, {RestartTo::kBehind, 2, 1},
                        {RestartTo::kBehind, 7, 5},       {RestartTo::kFar, 13, 8},    {RestartTo::kFar, 1000, 16},
                        {RestartTo::kFar, 1ull << 40, 2}, {RestartTo::kAhead, 3, 4}};
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    for (const bool silence : {false, true}) {
      std::mt19937_64 rng(1000 + ++n);
      StreamDamage damage = DrawStream(rng);
      damage.sub_frames = 12;
      damage.frames = 18;
      damage.mtu = n % 3 == 0 ? 0 : 320;
      damage.loss_per_mille = 80;
      damage.copy_lag = c.lag;
      damage.restart = c.to;
      damage.restart_frame = 14;
      damage.restart_sub = 7;
      damage.restart_distance = c.distance;
      damage.silence = silence;
      damage.frames_after = 5;
      Check(damage, n);
      if (HasFailure()) return;
    }
  }
}

// The LiDAR's clock stepping forward mid-frame (a time sync) by a gap of exactly 1 s, a little more and an hour;
// alone, with packets lost, seen through two taps, before a restart and after one.
TEST_F(CaptureStreamProperty, ClockStepsMidFrame) {
  const double steps[] = {1.0e6 - 100.0, 1.5e6, 3.6e9};
  std::uint64_t n = 0;
  for (const double step : steps) {
    for (int shape = 0; shape < 4; ++shape) {
      std::mt19937_64 rng(2000 + ++n);
      StreamDamage damage = DrawStream(rng);
      damage.sub_frames = 12;
      damage.frames = 16;
      damage.mtu = n % 3 == 0 ? 0 : 320;
      damage.loss_per_mille = shape == 0 ? 0 : 60;
      damage.copy_lag = shape == 2 ? 3 : -1;
      damage.clock_step = step;
      damage.clock_step_at = 5 * damage.sub_frames + 4;
      if (shape == 3) {
        damage.restart = n % 2 == 0 ? RestartTo::kBehind : RestartTo::kCurrent;
        damage.restart_frame = n % 4 < 2 ? 3 : 9;  // the clock steps after the restart, or before it
        damage.restart_sub = 5;
        damage.restart_distance = 2;
        damage.frames_after = 6;
      }
      Check(damage, n);
      if (HasFailure()) return;
    }
  }
}

// Repeats of the frame just closed, every length from one to more than two frames, inside the next frame: the
// same records again (a switch) or each with its own identification (a mirror).
TEST_F(CaptureStreamProperty, BurstsOfRepeatsOfEveryLength) {
  for (std::uint32_t burst = 1; burst <= 2 * 12 + 3; ++burst) {
    std::mt19937_64 rng(burst);
    StreamDamage damage = DrawStream(rng);
    damage.sub_frames = 12;
    damage.frames = 8;
    damage.mtu = burst % 3 == 0 ? 0 : 160;
    damage.loss_per_mille = burst % 2 == 0 ? 0 : 50;
    damage.burst = burst;
    damage.burst_own_ids = burst % 4 < 2;
    Check(damage, burst);
    if (HasFailure()) return;
  }
}

// A frame's last 33 to 39 packets each behind one of the next frame's: more late packets in one frame than any
// run of them that was once taken for a restart.
TEST_F(CaptureStreamProperty, ManyLatePacketsInsideTheNextFrame) {
  for (std::uint32_t tail = 33; tail <= 39; tail += 3) {
    std::mt19937_64 rng(tail);
    StreamDamage damage = DrawStream(rng);
    damage.sub_frames = 40;
    damage.frames = 6;
    damage.mtu = tail % 2 == 0 ? 0 : 200;
    damage.late_tail = tail;
    Check(damage, tail);
    if (HasFailure()) return;
  }
}

// The LiDAR's copy of datagrams to another host under the same identification, fragments interleaved; cut
// copies of fragments delivered already.
TEST_F(CaptureStreamProperty, AnotherHostsFragmentsAndCutRepeats) {
  std::uint64_t n = 0;
  for (const OtherHost to : {OtherHost::kOurPort, OtherHost::kOtherPort}) {
    for (const std::size_t mtu : {std::size_t{0}, std::size_t{136}, std::size_t{400}}) {
      std::mt19937_64 rng(++n);
      StreamDamage damage = DrawStream(rng);
      damage.frames = std::min<std::uint32_t>(damage.frames, 12);
      damage.mtu = mtu;
      damage.other_host = 6;
      damage.other_host_to = to;
      damage.cut_repeats = mtu == 0 ? 0 : 4;
      Check(damage, n);
      if (HasFailure()) return;
    }
  }
}

// A live LiDAR's queue too full: scans are left out whole, the others published whole.
TEST_F(CaptureStreamProperty, AnOverloadedQueue) {
  for (std::uint64_t n = 1; n <= 4; ++n) {
    std::mt19937_64 rng(n);
    StreamDamage damage = DrawStream(rng);
    damage.frames = std::max<std::uint32_t>(damage.frames, 16);
    damage.loss_per_mille = n % 2 == 0 ? 0 : 30;
    damage.copy_lag = n == 3 ? 2 : -1;
    damage.overload = true;
    Check(damage, n);
    if (HasFailure()) return;
  }
}

TEST_F(CaptureStreamProperty, SeededDamage) {
  const std::uint64_t count = EnvNumber("ORIEL_STREAM_SEEDS", 40);
  const std::uint64_t base = EnvNumber("ORIEL_STREAM_SEED_BASE", std::random_device{}() % 1000000000u);
  RecordProperty("seed_base", std::to_string(base));
  for (std::uint64_t seed = base; seed < base + count; ++seed) {
    Check(Draw(seed), seed);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " failed (base " << base << "): keep it in FixedSeeds";
      return;
    }
  }
}

}  // namespace
