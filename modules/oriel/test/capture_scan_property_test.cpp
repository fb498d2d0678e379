// What oriel publishes from a capture, as a property over damage that looks valid: records and datagrams
// repeated (also as a mirror port sees them, with their own IPv4 identification and destination), datagrams moved
// across scan boundaries, packets of the right LiDAR but another frame, fragments repeated or reordered, frames
// with VLAN tags and frames of other senders. The capture is replayed in-process through the real client library,
// the callback processor, the conversion and the publisher (over a fake port), as the server runs them.
//
// A model replays the same damage: which datagrams the library delivers (fragments in offset order and whole,
// repeats ignored) and what becomes of each data packet (the joined frame dropped; a repeated (idx, sub_idx) in its
// frame a duplicate; an older frame's packet late, until a LiDAR that restarted is taken as one). Every published
// scan must equal, point for point, the model's scan of its frame (its packets converted in their order), and each
// count of the ledger must be the model's exactly.
//
// Seeds: the fixed ones below (keep every seed that once failed) and ORIEL_CAPTURE_SEEDS more a run (default 40)
// from ORIEL_CAPTURE_SEED_BASE (default: a random base, printed when a seed fails).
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

#include "fake_point_cloud_port.h"
#include "oriel/callback_processor.h"
#include "oriel/packet_conversion.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_logger.h"
#include "test_support/scratch_dir.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelvar/zelv_lidar_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 7310;
constexpr const char* kLidar = "127.0.0.1";
constexpr std::uint32_t kFrames = 8;
constexpr std::uint32_t kSubFrames = 6;

// One datagram of the capture, as the LiDAR sent it.
struct Datagram {
  Bytes payload;
  bool data = false;  // a data packet (else a message or status packet)
  std::uint64_t idx = 0;
  std::uint16_t sub_idx = 0;
};

// One record: a frame of datagram `datagram` (-1: a frame of another sender), fragment `fragment` of it.
struct Record {
  zelv_sim::Frame frame;
  int datagram = -1;
  int fragment = 0;
  int fragments = 1;
  int copy = 0;  // which copy of the datagram (a mirror port's second copy has its own IPv4 identification)
  bool pinned = false;  // repeated or swapped, it would join another datagram's fragments: left in place
};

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

// What the model expects of a capture.
struct Expected {
  std::uint64_t delivered = 0;   // datagrams the library delivers
  std::uint64_t incomplete = 0;  // fragmented datagrams never made whole
  std::uint64_t duplicate = 0;
  std::uint64_t late = 0;
  std::vector<std::vector<int>> scans;  // the published scans: their datagrams in order
};

Expected Model(const DamagedCapture& capture) {
  Expected expected;
  // The library: a fragmented copy is made whole once each of its fragments came, in any order (a fragment that
  // comes again is ignored); it is delivered at the fragment that completes it. A copy never made whole is lost.
  struct Assembly {
    std::set<int> seen;
    bool done = false;
  };
  std::map<std::pair<int, int>, Assembly> assemblies;
  std::vector<int> delivered;
  for (const Record& r : capture.Records()) {
    if (r.datagram < 0) continue;
    if (r.fragments == 1) {
      delivered.push_back(r.datagram);  // a datagram in one piece: each record of it is delivered
      continue;
    }
    Assembly& a = assemblies[{r.datagram, r.copy}];
    if (a.done) continue;
    a.seen.insert(r.fragment);
    if (a.seen.size() == static_cast<std::size_t>(r.fragments)) {
      a.done = true;
      delivered.push_back(r.datagram);
    }
  }
  for (const auto& [key, a] : assemblies) {
    if (!a.done) ++expected.incomplete;  // still waiting at the end of the capture
  }
  expected.delivered = delivered.size();
  // The processor.
  bool waiting = true;
  bool joined_frame = false;
  std::uint64_t current = 0;
  std::uint32_t late_run = 0;
  std::set<std::uint16_t> taken;
  std::vector<std::vector<int>> scans;
  for (const int d : delivered) {
    const Datagram& datagram = capture.Datagrams()[static_cast<std::size_t>(d)];
    if (!datagram.data) continue;
    if (waiting) {
      waiting = false;
      joined_frame = true;
      current = datagram.idx;
      continue;
    }
    if (datagram.idx == current) {
      late_run = 0;
      if (joined_frame) continue;
      if (!taken.insert(datagram.sub_idx).second) {
        ++expected.duplicate;
        continue;
      }
      scans.back().push_back(d);
      continue;
    }
    if (datagram.idx < current && current - datagram.idx <= oriel::CallbackProcessor::kLateFrames &&
        late_run < oriel::CallbackProcessor::kLateRunRestart) {
      ++late_run;
      ++expected.late;
      continue;
    }
    late_run = 0;
    joined_frame = false;
    current = datagram.idx;
    taken = {datagram.sub_idx};
    scans.push_back({d});
  }
  if (!scans.empty()) scans.pop_back();  // never closed by a later frame
  expected.scans = scans;
  return expected;
}

// A publisher over a fake port that waits rather than drops, published from a thread of its own.
struct PublishingSide {
  PublishingSide() {
    auto owned = std::make_unique<oriel_test::FakePointCloudPort>();
    port = owned.get();
    publisher = std::make_unique<oriel::PointCloudPublisher>(&oriel::ServerLogger(), std::move(owned));
    port->Data().SetPolicy(oriel::QueueFullPolicy::kBlockProducer);
    EXPECT_TRUE(publisher->Start());
  }
  std::vector<std::vector<LidarPoint>> Scans() const {
    std::vector<std::vector<LidarPoint>> scans;
    for (const auto& sample : port->Sent()) scans.push_back(sample.points);
    return scans;
  }
  oriel_test::FakePointCloudPort* port = nullptr;
  std::unique_ptr<oriel::PointCloudPublisher> publisher;
};

// The model's scans as the publisher makes them of their packets, converted in their order.
std::vector<std::vector<LidarPoint>> ModelScans(const DamagedCapture& capture, const Expected& expected) {
  PublishingSide side;
  auto add = [&](const Bytes& payload) {
    const auto* packet = reinterpret_cast<const zelvar::ZelvDataPacket*>(payload.data());
    std::size_t capacity = 0;
    oriel::PacketBuffer buffer =
        side.publisher->TakeBuffer(zelvar::ZelvDataPacketUtils::xyz_pointcloud_size(packet), &capacity);
    EXPECT_TRUE(zelvar::ZelvDataPacketUtils::convert_to_xyz_pointcloud(packet, buffer.get(), capacity, false));
    const std::size_t length = buffer->common.size;
    side.publisher->AddPacket(oriel::ConvertedPacket{std::move(buffer), length, false, capacity});
    while (side.port->Data().HasData()) {
      side.publisher->ProcessPacket();
      side.publisher->PublishIfComplete();
    }
  };
  std::uint64_t last_idx = 0;
  for (const auto& scan : expected.scans) {
    for (const int d : scan) {
      add(capture.Datagrams()[static_cast<std::size_t>(d)].payload);
      last_idx = capture.Datagrams()[static_cast<std::size_t>(d)].idx;
    }
  }
  if (!expected.scans.empty()) {
    // A packet of another frame closes the last one.
    for (const Datagram& datagram : capture.Datagrams()) {
      if (datagram.data && datagram.idx != last_idx) {
        add(datagram.payload);
        break;
      }
    }
  }
  return side.Scans();
}

struct Replayed {
  zelvar::ZelvInputLedger ledger;
  oriel::ProcessorLedger processed;
  std::vector<std::vector<LidarPoint>> scans;
  bool ended = false;
};

// The capture replayed as the server replays it.
Replayed Replay(const std::string& path) {
  Replayed replayed;
  PublishingSide side;
  oriel::CallbackProcessor processor(side.publisher.get());
  oriel::PacketConversion conversion(
      side.port->Data(), [&side](oriel::ConvertedPacket packet) { side.publisher->AddPacket(std::move(packet)); });
  processor.SetConversion(&conversion);
  zelvar::ZelvInputParam param;
  param.source = zelvar::kZelvSourcePcap;
  EXPECT_TRUE(param.set_lidar_ip(kLidar) && param.set_file_name(path));
  param.play_rate = 0;
  param.play_round = 0;
  param.data_port = param.message_port = param.status_port = kPort;
  const std::int32_t handle = zelvar::zelv_lidar_open_pcap("pcap", &param);
  EXPECT_GT(handle, 0);
  if (handle <= 0) return replayed;
  EXPECT_EQ(zelvar::zelv_lidar_set_callbacks(handle, &oriel::message_callback, &oriel::data_callback,
                                             &oriel::status_callback, nullptr, &processor),
            0);
  EXPECT_EQ(zelvar::zelv_lidar_start(handle), 0);
  std::thread publishing([&side] { side.publisher->Run(); });
  replayed.ended = processor.WaitForDone(std::chrono::seconds(60)) && !processor.input_failed();
  EXPECT_EQ(zelvar::zelv_lidar_stop(handle), 0);
  EXPECT_EQ(zelvar::zelv_lidar_get_input_ledger(handle, &replayed.ledger), 0);
  EXPECT_EQ(zelvar::zelv_lidar_close(handle), 0);
  conversion.Drain();
  side.publisher->RequestStop();
  publishing.join();
  replayed.processed = processor.ledger();
  replayed.scans = side.Scans();
  return replayed;
}

bool SamePoints(const std::vector<LidarPoint>& a, const std::vector<LidarPoint>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(LidarPoint)) == 0);
}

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
    const std::string path = dir_.File("damaged.pcap");
    {
      zelv_sim::PcapCaptureWriter writer;
      std::string error;
      ASSERT_TRUE(writer.open(path, &error)) << error;
      for (const Record& record : capture.Records()) writer.write_frame(record.frame);
      ASSERT_TRUE(writer.close(&error)) << error;
    }
    const Expected expected = Model(capture);
    const Replayed replayed = Replay(path);
    ASSERT_TRUE(replayed.ended) << "the replay did not end at the end of the capture";
    // Each count exactly: what is not the LiDAR's, what never became whole, what the scans left out and why.
    EXPECT_EQ(replayed.ledger.not_for_us, capture.Foreign());
    EXPECT_EQ(replayed.ledger.incomplete_fragments, expected.incomplete);
    EXPECT_EQ(replayed.ledger.delivered, expected.delivered);
    EXPECT_EQ(replayed.ledger.lost(), expected.incomplete);
    EXPECT_EQ(replayed.processed.duplicate, expected.duplicate);
    EXPECT_EQ(replayed.processed.late, expected.late);
    EXPECT_EQ(replayed.processed.dropped(), expected.duplicate + expected.late);
    // Every published scan is the model's scan of its frame, point for point.
    const auto want = ModelScans(capture, expected);
    ASSERT_EQ(want.size(), expected.scans.size());
    ASSERT_EQ(replayed.scans.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(SamePoints(replayed.scans[i], want[i]))
          << "scan " << i << ": " << replayed.scans[i].size() << " points, the model's " << want[i].size();
    }
  }

  test_support::ScratchDir dir_;
};

TEST_F(CaptureScanProperty, FixedSeeds) {
  // Three VLAN tags on one frame; repeated fragments whose slot another datagram had taken since (four seeds);
  // mirror copies inside a datagram whose fragments were swapped (four seeds); a first fragment under a reused
  // identification, whose datagram was lost uncounted (three seeds).
  for (const std::uint64_t seed : {708728534ull, 189776920ull, 645142817ull, 221297050ull, 635969924ull, 252727111ull,
                                   961364605ull, 122086903ull, 707542827ull, 1006ull, 1101ull, 1219ull}) {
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
