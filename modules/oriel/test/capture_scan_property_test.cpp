// What oriel publishes from a capture, as a property over damage that looks valid: records and datagrams
// repeated (also as a mirror port sees them, with their own IPv4 identification and destination), datagrams moved
// across scan boundaries, packets of the right LiDAR but another frame, fragments repeated or reordered, frames
// with VLAN tags and frames of other senders. The capture is replayed in-process through the real client library,
// the callback processor, the conversion and the publisher (over a fake port), as the server runs them, and
// compared with the model (capture_model.h): every published scan point for point, each count exactly.
//
// Seeds: the fixed ones below (keep every seed that once failed) and ORIEL_CAPTURE_SEEDS more a run (default 40)
// from ORIEL_CAPTURE_SEED_BASE (default: a random base, printed when a seed fails). The damage of a LiDAR stream
// (losses, two copies, restarts, bursts, a full queue) is in capture_stream_property_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_model.h"
#include "capture_replay.h"
#include "test_support/scratch_dir.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelvar/zelv_lidar_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using capture_model::Bytes;
using capture_model::Datagram;
using capture_model::Record;
using capture_replay::kLidar;
using capture_replay::kPort;

constexpr std::uint32_t kFrames = 8;
constexpr std::uint32_t kSubFrames = 6;

enum class Damage {
  kRepeatRecord,      // one record stored twice (later in the capture, at most a few records on)
  kMirrorCopies,      // one datagram, or every one, twice: each copy with its own identification and destination
  kMoveDatagram,      // a datagram moved forward or back by up to a scan's packets
  kOtherFrame,        // a copy of a data packet of another frame, up to three frames off, inserted anywhere
  kRepeatFragment,    // one fragment of a fragmented datagram stored twice
  kReorderFragments,  // two fragments of a datagram swapped (made whole all the same)
  kVlanTags,          // one or two VLAN tags on one frame, or on every frame
  kForeignFrame,      // a frame of another sender inserted
  // The first fragment of a datagram whose other fragments were lost, just before the next datagram that the
  // sender gave the same identification. Drawn on its own after the kinds above, so that the fixed seeds keep
  // their damage.
  kReusedIdentification,
  kCount,
};

const char* ToText(Damage damage) {
  static const char* const kNames[] = {"repeated record", "mirror copies",     "moved datagram",
                                       "other frame",     "repeated fragment", "reordered fragments",
                                       "VLAN tags",       "foreign frame",     "reused identification"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<std::size_t>(Damage::kCount), "a name per kind");
  return kNames[static_cast<int>(damage)];
}

std::size_t Pick(std::mt19937_64& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// The capture and its model, built from one seed.
class DamagedCapture {
 public:
  explicit DamagedCapture(std::uint64_t seed) : rng_(seed) {
    zelv_sim::ScanOptions options;
    const std::uint32_t types[] = {1, 5, 7, 9};
    options.type = types[Pick(rng_, 4)];
    options.return_mode = 1 + static_cast<std::uint32_t>(Pick(rng_, 2));
    options.sub_frames = kSubFrames;
    options.blocks_per_packet = 4 + static_cast<std::uint32_t>(Pick(rng_, 8));
    mtu_ = Pick(rng_, 2) == 0 ? 0 : 300 + 8 * Pick(rng_, 40);
    what_ = "type " + std::to_string(options.type) + ", return mode " + std::to_string(options.return_mode) + ", " +
            std::to_string(options.blocks_per_packet) + " blocks, mtu " + std::to_string(mtu_);
    zelv_sim::SyntheticScan scan(options);
    for (const Bytes& packet : scan.recording(kFrames)) {
      Datagram datagram;
      datagram.payload = packet;
      const auto* header = reinterpret_cast<const zelvar::ZelvDataPacket*>(packet.data());
      datagram.data = header->common.magic == zelvar::kZelvDataMagic && header->type != 2 && header->type != 3;
      datagram.idx = header->idx;
      datagram.sub_idx = header->sub_idx;
      datagram.last = datagram.data && header->last_sub_frame();
      datagram.time_us = header->common.start_time_us;
      datagrams_.push_back(datagram);
    }
    for (std::size_t i = 0; i < datagrams_.size(); ++i) Append(static_cast<int>(i), 0, "127.0.0.1", &records_);
    const std::size_t kinds = 1 + Pick(rng_, 3);
    for (std::size_t k = 0; k < kinds; ++k)
      Apply(static_cast<Damage>(Pick(rng_, static_cast<std::size_t>(Damage::kReusedIdentification))));
    if (Pick(rng_, 4) == 0) Apply(Damage::kReusedIdentification);
  }

  const std::vector<Record>& Records() const { return records_; }
  const std::vector<Datagram>& Datagrams() const { return datagrams_; }
  std::uint64_t Foreign() const { return foreign_; }
  const std::string& What() const { return what_; }

 private:
  // The frames of copy `copy` of datagram i, appended to `out`.
  void Append(int i, int copy, const std::string& destination, std::vector<Record>* out) {
    zelv_sim::UdpDatagramSpec spec;
    spec.dst_ip = destination;
    spec.dst_port = kPort;
    spec.ip_id = next_id_++;
    spec.mtu = mtu_;
    std::vector<zelv_sim::Frame> frames;
    std::string error;
    const Bytes& payload = datagrams_[static_cast<std::size_t>(i)].payload;
    EXPECT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      out->push_back(Record{frames[f], i, static_cast<int>(f), static_cast<int>(frames.size()), copy});
    }
  }
  // The records of one copy of a datagram: [first, last] in records_.
  std::pair<std::size_t, std::size_t> Span(std::size_t at) const {
    std::size_t first = at;
    std::size_t last = at;
    const Record& r = records_[at];
    while (first > 0 && records_[first - 1].datagram == r.datagram && records_[first - 1].copy == r.copy &&
           records_[first - 1].fragment == records_[first].fragment - 1) {
      --first;
    }
    while (last + 1 < records_.size() && records_[last + 1].datagram == r.datagram &&
           records_[last + 1].copy == r.copy && records_[last + 1].fragment == records_[last].fragment + 1) {
      ++last;
    }
    return {first, last};
  }
  // A record of a LiDAR datagram for which `fits` holds (the first of its copy when `whole`), or records_.size().
  template <typename Fits>
  std::size_t PickRecord(Fits fits) {
    for (int tries = 0; tries < 200; ++tries) {
      const std::size_t i = Pick(rng_, records_.size());
      if (records_[i].datagram >= 0 && fits(records_[i])) return i;
    }
    return records_.size();
  }
  // The first record at or after `at` that begins a datagram (fragments of two datagrams are not interleaved, so
  // that no two share a reassembly slot at once).
  std::size_t Boundary(std::size_t at) const {
    while (at < records_.size() && records_[at].fragment != 0) ++at;
    return at;
  }
  void Insert(std::size_t at, const Record& record) {
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(std::min(at, records_.size())), record);
  }
  void Note(const std::string& text) { what_ += " (" + text + ")"; }

  void Apply(Damage kind) {
    what_ += std::string("; ") + ToText(kind);
    switch (kind) {
      case Damage::kRepeatRecord: {
        const std::size_t i = PickRecord([](const Record& r) { return !r.pinned; });
        if (i == records_.size()) break;
        const std::size_t to = i + 1 + Pick(rng_, 4);
        Insert(to, records_[i]);
        Note("record " + std::to_string(i) + " again at " + std::to_string(to));
        break;
      }
      case Damage::kMirrorCopies: {
        const bool every = Pick(rng_, 3) == 0;
        std::vector<Record> copied;
        const int chosen = static_cast<int>(Pick(rng_, datagrams_.size()));
        int copy_number = 100 + static_cast<int>(records_.size());
        // Behind the record that makes the first copy whole (its fragments in any order), so that two datagrams
        // are never collected at once in one reassembly slot.
        std::map<int, std::set<int>> seen;
        std::set<int> mirrored;
        for (std::size_t i = 0; i < records_.size(); ++i) {
          copied.push_back(records_[i]);
          const Record& r = records_[i];
          if (r.datagram < 0 || r.copy != 0) continue;
          std::set<int>& fragments = seen[r.datagram];
          fragments.insert(r.fragment);
          if (fragments.size() != static_cast<std::size_t>(r.fragments)) continue;
          if (!every && r.datagram != chosen) continue;
          if (!mirrored.insert(r.datagram).second) continue;
          std::vector<Record> frames;
          Append(r.datagram, copy_number++, "127.0.0.2", &frames);
          copied.insert(copied.end(), frames.begin(), frames.end());
        }
        records_.swap(copied);
        Note(every ? "every datagram twice" : "datagram " + std::to_string(chosen) + " twice");
        break;
      }
      case Damage::kMoveDatagram: {
        const std::size_t i = PickRecord([](const Record& r) { return r.fragment == 0; });
        if (i == records_.size()) break;
        const auto [first, last] = Span(i);
        std::vector<Record> moved(records_.begin() + static_cast<std::ptrdiff_t>(first),
                                  records_.begin() + static_cast<std::ptrdiff_t>(last + 1));
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(first),
                       records_.begin() + static_cast<std::ptrdiff_t>(last + 1));
        const std::size_t distance = 1 + Pick(rng_, kSubFrames + 2);
        const bool back = Pick(rng_, 2) == 0;
        const std::size_t to =
            Boundary(back ? (first > distance ? first - distance : 0) : std::min(first + distance, records_.size()));
        records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(to), moved.begin(), moved.end());
        Note("datagram " + std::to_string(moved.front().datagram) + " moved " + (back ? "back " : "forward ") +
             std::to_string(distance));
        break;
      }
      case Damage::kOtherFrame: {
        const std::size_t i = PickRecord([this](const Record& r) {
          return r.fragment == 0 && datagrams_[static_cast<std::size_t>(r.datagram)].data;
        });
        if (i == records_.size()) break;
        const int datagram = records_[i].datagram;
        const std::size_t offset = 1 + Pick(rng_, 3) * (kSubFrames + 2);
        const bool later = Pick(rng_, 2) == 0;
        const auto [first, last] = Span(i);
        std::size_t to = later ? last + 1 + offset : (first > offset ? first - offset : 0);
        to = Boundary(std::min(to, records_.size()));
        std::vector<Record> frames;
        Append(datagram, 200 + static_cast<int>(records_.size()), "127.0.0.1", &frames);
        records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(to), frames.begin(), frames.end());
        Note("a copy of datagram " + std::to_string(datagram) + " at record " + std::to_string(to));
        break;
      }
      case Damage::kRepeatFragment: {
        const std::size_t i = PickRecord([](const Record& r) { return r.fragments > 1 && !r.pinned; });
        if (i == records_.size()) break;
        const std::size_t to = i + 1 + Pick(rng_, 3);
        Insert(to, records_[i]);
        Note("fragment " + std::to_string(records_[i].fragment) + " of datagram " +
             std::to_string(records_[i].datagram) + " again at " + std::to_string(to));
        break;
      }
      case Damage::kReorderFragments: {
        const std::size_t i =
            PickRecord([](const Record& r) { return r.fragments > 1 && r.fragment == 0 && !r.pinned; });
        if (i == records_.size()) break;
        const auto [first, last] = Span(i);
        if (last == first) break;
        const std::size_t a = first + Pick(rng_, last - first);
        std::swap(records_[a], records_[a + 1]);
        Note("fragments " + std::to_string(records_[a + 1].fragment) + " and " + std::to_string(records_[a].fragment) +
             " of datagram " + std::to_string(records_[a].datagram) + " swapped");
        break;
      }
      case Damage::kVlanTags: {
        const bool every = Pick(rng_, 2) == 0;
        const bool two = Pick(rng_, 2) == 0;
        const std::size_t only = Pick(rng_, records_.size());
        for (std::size_t i = 0; i < records_.size(); ++i) {
          if (!every && i != only) continue;
          const std::uint8_t outer[4] = {two ? std::uint8_t{0x88} : std::uint8_t{0x81},
                                         two ? std::uint8_t{0xA8} : std::uint8_t{0x00}, 0x00, 0x07};
          const std::uint8_t inner[4] = {0x81, 0x00, 0x00, 0x09};
          zelv_sim::Frame& f = records_[i].frame;
          if (f[12] != 0x08) continue;  // tagged already: a LiDAR link stacks at most two tags
          if (two) f.insert(f.begin() + 12, inner, inner + 4);
          f.insert(f.begin() + 12, outer, outer + 4);
        }
        Note(std::string(two ? "two tags" : "one tag") +
             (every ? " on every frame" : " on record " + std::to_string(only)));
        break;
      }
      case Damage::kForeignFrame: {
        const std::size_t at = Boundary(Pick(rng_, records_.size() + 1));
        zelv_sim::UdpDatagramSpec spec;
        spec.src_ip = Pick(rng_, 2) == 0 ? "127.0.0.9" : kLidar;
        spec.dst_port = spec.src_ip == kLidar ? static_cast<std::uint16_t>(kPort + 1) : kPort;  // another port
        spec.ip_id = next_id_++;
        const Bytes& payload = datagrams_[Pick(rng_, datagrams_.size())].payload;
        std::vector<zelv_sim::Frame> frames;
        std::string error;
        EXPECT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
        Insert(at, Record{frames[0], -1, 0, 1, 0});
        ++foreign_;
        Note("a foreign frame at record " + std::to_string(at));
        break;
      }
      case Damage::kReusedIdentification: {
        // A datagram in one run of its fragments in order, and another fragmented one to take the first of.
        const std::size_t i =
            PickRecord([](const Record& r) { return r.fragments > 1 && r.fragment == 0 && r.copy == 0 && !r.pinned; });
        if (i == records_.size()) break;
        const auto [first, last] = Span(i);
        if (last - first + 1 != static_cast<std::size_t>(records_[i].fragments)) break;
        const std::size_t lost = PickRecord(
            [&](const Record& r) { return r.fragments > 1 && r.fragment == 0 && r.datagram != records_[i].datagram; });
        if (lost == records_.size()) break;
        // The next datagram's identification in its IPv4 header, and the header's checksum set again.
        Record lone = records_[lost];
        lone.copy = 300 + static_cast<int>(records_.size());
        lone.pinned = true;
        zelv_sim::Frame& f = lone.frame;
        const std::size_t ip = f[12] == 0x08 ? 14 : (f[16] == 0x08 ? 18 : 22);
        const zelv_sim::Frame& next = records_[first].frame;
        const std::size_t next_ip = next[12] == 0x08 ? 14 : (next[16] == 0x08 ? 18 : 22);
        f[ip + 4] = next[next_ip + 4];
        f[ip + 5] = next[next_ip + 5];
        f[ip + 10] = 0;
        f[ip + 11] = 0;
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < 20; b += 2) sum += static_cast<std::uint32_t>((f[ip + b] << 8) | f[ip + b + 1]);
        while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
        f[ip + 10] = static_cast<std::uint8_t>(~sum >> 8);
        f[ip + 11] = static_cast<std::uint8_t>(~sum);
        for (std::size_t r = first; r <= last; ++r) records_[r].pinned = true;
        Insert(first, lone);
        Note("the first fragment of datagram " + std::to_string(lone.datagram) + " under datagram " +
             std::to_string(records_[first + 1].datagram) + "'s identification at record " + std::to_string(first));
        break;
      }
      case Damage::kCount:
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t mtu_ = 0;
  std::vector<Datagram> datagrams_;
  std::vector<Record> records_;
  std::uint64_t foreign_ = 0;
  std::uint16_t next_id_ = 1;
  std::string what_;
};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

class CaptureScanProperty : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zelvar::zelv_lidar_set_log_level(0); }

  void CheckSeed(std::uint64_t seed) {
    const DamagedCapture capture(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + capture.What());
    const capture_model::Expected expected =
        capture_replay::CheckReplay(dir_.File("damaged.pcap"), capture.Records(), capture.Datagrams());
    EXPECT_EQ(expected.not_for_us, capture.Foreign());
  }

  test_support::ScratchDir dir_;
};

TEST_F(CaptureScanProperty, FixedSeeds) {
  // Three VLAN tags on one frame; repeated fragments whose slot another datagram had taken since (four seeds);
  // mirror copies inside a datagram whose fragments were swapped (four seeds); a first fragment under a reused
  // identification, whose datagram was lost uncounted (three seeds); a first fragment stored twice around such a
  // lone one, whose datagram was counted lost although made whole.
  for (const std::uint64_t seed : {708728534ull, 189776920ull, 645142817ull, 221297050ull, 635969924ull, 252727111ull,
                                   961364605ull, 122086903ull, 707542827ull, 1006ull, 1101ull, 1219ull, 289413775ull}) {
    CheckSeed(seed);
    if (HasFailure()) return;
  }
}

TEST_F(CaptureScanProperty, SeededDamage) {
  const std::uint64_t count = EnvNumber("ORIEL_CAPTURE_SEEDS", 40);
  const std::uint64_t base = EnvNumber("ORIEL_CAPTURE_SEED_BASE", std::random_device{}() % 1000000000u);
  RecordProperty("seed_base", std::to_string(base));
  for (std::uint64_t seed = base; seed < base + count; ++seed) {
    CheckSeed(seed);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " failed (base " << base << "): keep it in FixedSeeds";
      return;
    }
  }
}

}  // namespace
