// The capture replay's promise as a property: a capture of several scans, damaged by a seeded random choice of
// record and kind of damage, either plays to its end with every datagram delivered whole or counted as lost, and
// every scan without a damaged datagram whole; or, only when the file's record structure itself is broken, the
// replay fails and says where.
//
// Seeds: the fixed ones below (each once failed) and ZELV_CAPTURE_SEEDS more a run (default 200), from
// ZELV_CAPTURE_SEED_BASE (default: a random base, printed when a seed fails so that it can be kept here). With
// ZELV_CAPTURE_DEBUG set, every replay's log is written to standard error.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "input_test_client.h"
#include "pcap_input.h"
#include "test_log_capture.h"
#include "test_support/scratch_dir.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using testing::InputTestClient;

constexpr uint16_t kPort = 7110;
constexpr uint32_t kSnapLength = 65535;
constexpr size_t kPayloadOffset = 14 + 20 + 8;  // of a frame that carries the UDP header
constexpr uint32_t kFrames = 5;
constexpr uint32_t kSubFrames = 6;

// Seeds that once failed, kept as fixed cases: misaligned records read as empty ones (1024), a file ending inside
// a record that swallowed the ones behind it (9044, 1264, 40034), a frame cut too short to name its datagram
// (1050, 5020, 20030), a fragment's damaged IPv4 header (5121), a foreign first fragment sharing an
// identification (9077, 20477), counts of a capture read out of step before it failed (9684).
constexpr uint64_t kFixedSeeds[] = {1024, 9044, 1264, 40034, 1050, 5020, 20030, 5121, 9077, 20477, 9684};

// One record of the capture file: the frame's captured bytes and the record header's fields as they are written.
struct Record {
  std::vector<uint8_t> frame;
  uint32_t captured;
  uint32_t length;
  uint32_t seconds;
  uint32_t microseconds;
  int datagram;  // the LiDAR datagram it carries (part of), -1 for a frame of someone else
};

// One datagram of the scans: its packet and where its points belong.
struct Datagram {
  std::vector<uint8_t> packet;
  uint64_t scan;    // the frame index of its scan
  uint32_t points;  // 0 for message and status packets
  bool status;
  bool fragmented;
};

enum class Damage {
  kCutFrame,          // the record stored cut short (a snap length), at least 22 bytes kept
  kFlipBytes,         // 1 to 3 bytes of the frame changed
  kSizeField,         // the packet's size field off
  kJunkAppended,      // bytes that are no packet behind the packet, or behind the IPv4 datagram in the frame
  kRecordHeader,      // the record header broken
  kDropFragment,      // one fragment of a datagram missing
  kReorderFragments,  // two fragments of a datagram swapped
  kInsertForeign,     // a frame of another protocol, sender or port inserted
  kSwapDatagrams,     // two neighbouring datagrams swapped
  kCutFile,           // the file ends inside its last record
  kCount,
};

const char* to_text(Damage damage) {
  static const char* const kNames[] = {"cut frame",         "flipped bytes", "size field",        "junk appended",
                                       "record header",     "drop fragment", "reorder fragments", "foreign frame",
                                       "swapped datagrams", "cut file"};
  return kNames[static_cast<int>(damage)];
}

void put_be16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>((p[0] << 8) | p[1]); }

// The undamaged capture: kFrames scans of kSubFrames data packets, a message and a status packet each; every odd
// data packet fragmented.
class Scans {
 public:
  Scans() {
    zelv_sim::ScanOptions options;
    options.sub_frames = kSubFrames;
    options.blocks_per_packet = 12;
    zelv_sim::SyntheticScan scan(options);
    uint64_t frame = 0;
    uint16_t id = 1;
    for (const std::vector<uint8_t>& packet : scan.recording(kFrames)) {
      const auto* header = reinterpret_cast<const ZelvDataPacket*>(packet.data());
      Datagram d{packet, frame, 0, header->common.magic == kZelvStatusMagic, false};
      if (!d.status && zelv_is_sphere_type(header->type)) {
        frame = header->idx;
        d.scan = frame;
        d.points = ZelvDataPacketUtils::get_points_count(header);
        d.fragmented = header->sub_idx % 2 == 1;
      }
      zelv_sim::UdpDatagramSpec spec;
      spec.dst_port = kPort;
      spec.src_port = kPort;
      spec.ip_id = id++;
      spec.mtu = d.fragmented ? 300 : 0;
      std::vector<zelv_sim::Frame> frames;
      std::string error;
      EXPECT_TRUE(zelv_sim::build_udp_frames(spec, packet.data(), packet.size(), &frames, &error)) << error;
      for (const zelv_sim::Frame& f : frames) {
        const uint32_t n = static_cast<uint32_t>(f.size());
        records_.push_back(Record{f, n, n, 1700000000u, static_cast<uint32_t>(records_.size()) * 100u,
                                  static_cast<int>(datagrams_.size())});
      }
      datagrams_.push_back(d);
    }
  }
  const std::vector<Record>& records() const { return records_; }
  const std::vector<Datagram>& datagrams() const { return datagrams_; }

 private:
  std::vector<Record> records_;
  std::vector<Datagram> datagrams_;
};

std::vector<uint8_t> serialize(const std::vector<Record>& records) {
  std::vector<uint8_t> bytes;
  auto put32 = [&](uint32_t value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + 4);
  };
  put32(0xa1b2c3d4u);
  put32(0x00040002u);  // version 2.4
  put32(0);
  put32(0);
  put32(kSnapLength);
  put32(1);  // Ethernet
  for (const Record& r : records) {
    put32(r.seconds);
    put32(r.microseconds);
    put32(r.captured);
    put32(r.length);
    bytes.insert(bytes.end(), r.frame.begin(), r.frame.end());
  }
  return bytes;
}

// A foreign frame: ARP, UDP from another sender, UDP from the LiDAR to another port, TCP from it, or IPv6.
Record foreign_frame(std::mt19937_64& rng, const Record& like) {
  Record r = like;
  r.datagram = -1;
  std::vector<uint8_t>& f = r.frame;
  put_be16(&f[14 + 4], 0xF000 | static_cast<uint32_t>(rng() % 0x1000));  // an identification of its own
  switch (rng() % 5) {
    case 0:
      f.assign(60, 0);
      put_be16(&f[12], 0x0806);
      break;
    case 1:
      f[14 + 12] = 10;  // source 10.0.0.1
      break;
    case 2:
      if (be16(&f[14 + 6]) & 0x1FFF) f[14 + 6] = f[14 + 7] = 0;  // the first fragment's header
      put_be16(&f[14 + 20 + 2], 9999);
      break;
    case 3:
      f[14 + 9] = 6;
      break;
    default:
      put_be16(&f[12], 0x86DD);
      f[14] = 0x60;
      break;
  }
  r.captured = r.length = static_cast<uint32_t>(f.size());
  return r;
}

struct Outcome {
  std::vector<Record> records;
  std::vector<uint8_t> file;
  std::set<int> damaged;  // datagrams the damage touched (a broken record header: every one from it on)
  int first_damaged_record = -1;
  uint64_t foreign = 0;     // foreign frames inserted
  bool structural = false;  // the record structure was broken
  // A fragment whose IPv4 header was damaged may stand for a datagram of its own that never completes: one
  // count more than datagrams lost.
  uint64_t phantom_allowed = 0;
};

size_t pick(std::mt19937_64& rng, size_t n) { return static_cast<size_t>(rng() % n); }

// Index of a record that carries the start of a LiDAR datagram, optionally one of a fragmented datagram.
size_t pick_record(std::mt19937_64& rng, const std::vector<Record>& records, const std::vector<Datagram>& datagrams,
                   int fragmented) {
  for (;;) {
    const size_t i = pick(rng, records.size());
    const Record& r = records[i];
    if (r.datagram < 0) continue;
    if (fragmented >= 0 && datagrams[static_cast<size_t>(r.datagram)].fragmented != (fragmented == 1)) continue;
    return i;
  }
}

Outcome damage(uint64_t seed, Damage kind, const Scans& scans) {
  std::mt19937_64 rng(seed);
  Outcome out;
  out.records = scans.records();
  std::vector<Record>& records = out.records;
  const auto& datagrams = scans.datagrams();
  auto mark = [&](size_t record) {
    out.damaged.insert(records[record].datagram);
    if (out.first_damaged_record < 0) out.first_damaged_record = static_cast<int>(record);
  };
  switch (kind) {
    case Damage::kCutFrame: {
      const size_t i = pick(rng, records.size());
      Record& r = records[i];
      // At least up to the IPv4 identification: a shorter frame cannot be told to be part of its datagram, and a
      // fragment of one counts twice (it and its datagram).
      r.frame.resize(22 + pick(rng, r.frame.size() - 22));
      r.captured = static_cast<uint32_t>(r.frame.size());
      mark(i);
      break;
    }
    case Damage::kFlipBytes: {
      const size_t i = pick(rng, records.size());
      Record& r = records[i];
      const size_t flips = 1 + pick(rng, 3);
      for (size_t k = 0; k < flips; ++k) {
        const size_t at = pick(rng, r.frame.size());
        r.frame[at] ^= static_cast<uint8_t>(1 + pick(rng, 255));
        if (at >= 14 && at < 14 + 20 && datagrams[static_cast<size_t>(r.datagram)].fragmented) out.phantom_allowed = 1;
      }
      mark(i);
      break;
    }
    case Damage::kSizeField: {
      size_t i = 0;
      do {
        i = pick_record(rng, records, datagrams, -1);
      } while ((be16(&records[i].frame[14 + 6]) & 0x1FFF) != 0);  // the fragment that holds the packet header
      uint32_t size = 0;
      uint8_t* field = &records[i].frame[kPayloadOffset + offsetof(ZelvCommonHeader, size)];
      std::memcpy(&size, field, 4);
      const int delta = static_cast<int>(pick(rng, 1200)) - 600;
      size += static_cast<uint32_t>(delta == 0 ? 1 : delta);
      std::memcpy(field, &size, 4);
      mark(i);
      break;
    }
    case Damage::kJunkAppended: {
      const size_t i = pick_record(rng, records, datagrams, 0);
      Record& r = records[i];
      const size_t n = 1 + pick(rng, 40);
      std::vector<uint8_t> junk(n);
      for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
      junk[0] = 0xEE;  // no packet magic: bytes that are no packet
      if (pick(rng, 2) == 0) {
        // Inside the UDP datagram: its lengths grow with it.
        r.frame.insert(r.frame.end(), junk.begin(), junk.end());
        put_be16(&r.frame[14 + 2], be16(&r.frame[14 + 2]) + static_cast<uint32_t>(n));
        put_be16(&r.frame[14 + 20 + 4], be16(&r.frame[14 + 20 + 4]) + static_cast<uint32_t>(n));
      } else {
        r.frame.insert(r.frame.end(), junk.begin(), junk.end());  // behind the IPv4 datagram, in the frame
      }
      r.captured = r.length = static_cast<uint32_t>(r.frame.size());
      mark(i);
      break;
    }
    case Damage::kRecordHeader: {
      const size_t i = pick(rng, records.size());
      Record& r = records[i];
      switch (pick(rng, 6)) {
        case 0:
          r.captured = kSnapLength + 1 + static_cast<uint32_t>(pick(rng, 100000));
          break;
        case 1:
          r.captured += 1 + static_cast<uint32_t>(pick(rng, 2000));
          break;
        case 2:
          r.captured -= 1 + static_cast<uint32_t>(pick(rng, r.captured - 1));
          break;
        case 3:
          r.microseconds = 1000000 + static_cast<uint32_t>(pick(rng, 1u << 30));
          break;
        case 4:
          r.length = r.captured - 1 - static_cast<uint32_t>(pick(rng, r.captured - 1));
          break;
        default: {
          const uint32_t more = 1 + static_cast<uint32_t>(pick(rng, 2000));
          r.captured += more;
          r.length += more;
          break;
        }
      }
      out.structural = true;
      for (size_t k = i; k < records.size(); ++k) {
        if (records[k].datagram >= 0) out.damaged.insert(records[k].datagram);
      }
      out.first_damaged_record = static_cast<int>(i);
      break;
    }
    case Damage::kDropFragment:
    case Damage::kReorderFragments: {
      const size_t i = pick_record(rng, records, datagrams, 1);
      const int d = records[i].datagram;
      size_t first = i;
      while (first > 0 && records[first - 1].datagram == d) --first;
      size_t end = i;
      while (end < records.size() && records[end].datagram == d) ++end;
      const size_t a = first + pick(rng, end - first);
      mark(a);
      if (kind == Damage::kDropFragment) {
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(a));
      } else {
        size_t b = first + pick(rng, end - first - 1);
        if (b >= a) ++b;
        std::swap(records[a], records[b]);
      }
      break;
    }
    case Damage::kInsertForeign: {
      const size_t at = pick(rng, records.size() + 1);
      const Record like = records[pick_record(rng, records, datagrams, -1)];
      records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), foreign_frame(rng, like));
      out.foreign = 1;
      break;
    }
    case Damage::kSwapDatagrams: {
      size_t i = 0;
      do {
        i = pick_record(rng, records, datagrams, 0);
      } while (i + 1 >= records.size() || records[i + 1].datagram < 0 ||
               datagrams[static_cast<size_t>(records[i + 1].datagram)].fragmented);
      std::swap(records[i], records[i + 1]);
      break;
    }
    case Damage::kCutFile:
      mark(records.size() - 1);
      break;
    case Damage::kCount:
      break;
  }
  out.file = serialize(records);
  if (kind == Damage::kCutFile) {
    const size_t last = 16 + records.back().frame.size();
    out.file.resize(out.file.size() - last + 1 + pick(rng, last - 1));
  }
  return out;
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

class CaptureDamageProperty : public testing::LogCaptureTest {
 protected:
  // Replays the capture of one seed and checks the promise.
  void check_seed(uint64_t seed) {
    const Damage kind = static_cast<Damage>(seed % static_cast<uint64_t>(Damage::kCount));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (" + to_text(kind) + ")");
    const Outcome damaged = damage(seed, kind, scans_);
    const std::string path = dir_.File("damaged.pcap");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(damaged.file.data()), static_cast<std::streamsize>(damaged.file.size()));
    }
    ZelvInputParam param;
    param.source = kZelvSourcePcap;
    param.set_lidar_ip("127.0.0.1");
    param.set_file_name(path);
    param.data_port = param.message_port = param.status_port = kPort;
    InputTestClient client;
    PcapInput input(&client, param);
    client.attach(input);
    input.set_running();
    const int result = input.read();
    const std::string log = out_.drain() + err_.drain();
    if (std::getenv("ZELV_CAPTURE_DEBUG") != nullptr) std::fprintf(stderr, "%s\n", log.c_str());

    const ZelvInputLedger seen = client.ledger().snapshot();
    SCOPED_TRACE("result " + std::to_string(result) + ", ledger: " + std::to_string(seen.delivered) + " delivered, " +
                 std::to_string(seen.cut_short) + " cut short, " + std::to_string(seen.bad_header) + " bad header, " +
                 std::to_string(seen.bad_checksum) + " bad checksum, " + std::to_string(seen.incomplete_fragments) +
                 " incomplete, " + std::to_string(seen.not_for_us) + " not for us; " + client.ledger().error());
    const bool played = result == kInputOk;
    ASSERT_TRUE(played || result == kInputFailed) << result;
    // Only a broken record structure may end the replay early; it then says where.
    if (!damaged.structural) {
      ASSERT_TRUE(played) << "a damaged datagram ended the replay: " << client.ledger().error();
    }
    if (!played) {
      EXPECT_NE(client.ledger().error().find(": record "), std::string::npos) << client.ledger().error();
    }

    // Every packet delivered is one of the capture's, whole, and arrives once. A status packet is handed on
    // unchecked (its consumer checks it), so a damaged one may arrive damaged.
    const auto& datagrams = scans_.datagrams();
    std::vector<bool> arrived(datagrams.size(), false);
    const auto received = client.packets();
    for (const auto& packet : received) {
      size_t match = datagrams.size();
      for (size_t i = 0; i < datagrams.size(); ++i) {
        if (!arrived[i] && datagrams[i].packet == packet.bytes) {
          match = i;
          break;
        }
      }
      if (match == datagrams.size()) {
        for (int d : damaged.damaged) {
          if (d >= 0 && datagrams[static_cast<size_t>(d)].status && !arrived[static_cast<size_t>(d)])
            match = static_cast<size_t>(d);
        }
      }
      ASSERT_LT(match, datagrams.size()) << "a packet arrived that the capture never held whole, of "
                                         << packet.bytes.size() << " bytes";
      arrived[match] = true;
    }

    // Every datagram the damage did not touch arrives (up to where a broken capture stopped being read).
    size_t lost = 0;
    std::map<uint64_t, uint64_t> points_arrived;
    std::map<uint64_t, uint64_t> points_expected;
    std::set<uint64_t> damaged_scans;
    for (size_t i = 0; i < datagrams.size(); ++i) {
      points_expected[datagrams[i].scan] += datagrams[i].points;
      if (arrived[i]) points_arrived[datagrams[i].scan] += datagrams[i].points;
      if (damaged.damaged.count(static_cast<int>(i)) != 0) damaged_scans.insert(datagrams[i].scan);
      if (arrived[i]) continue;
      ++lost;
      EXPECT_EQ(damaged.damaged.count(static_cast<int>(i)), 1u) << "datagram " << i << " lost, undamaged";
    }
    for (const auto& [scan, expected] : points_expected) {
      if (damaged_scans.count(scan) == 0) {
        EXPECT_EQ(points_arrived[scan], expected) << "scan " << scan;
      }
    }

    // The ledger: what arrived is what it calls delivered; every loss is counted, and no loss is made up. A
    // damaged frame the filter no longer takes for the LiDAR's counts as not for us.
    const ZelvInputLedger ledger = client.ledger().snapshot();
    EXPECT_EQ(ledger.delivered, received.size());
    // (A capture read out of step before its failure was found may count what it read there as anything.)
    const uint64_t counted = ledger.lost();
    ASSERT_GE(ledger.not_for_us, damaged.foreign);
    if (played) {
      EXPECT_LE(counted, lost + damaged.phantom_allowed) << "a loss was counted that did not happen";
      EXPECT_GE(counted + ledger.not_for_us - damaged.foreign, lost) << "a datagram was lost without a count";
    }
    EXPECT_EQ(client.free_units(), client.total_units());
  }

  Scans scans_;
  test_support::ScratchDir dir_;
};

TEST_F(CaptureDamageProperty, FixedSeeds) {
  for (uint64_t seed : kFixedSeeds) {
    check_seed(seed);
    if (HasFailure()) return;
  }
}

TEST_F(CaptureDamageProperty, SeededDamage) {
  const uint64_t count = env_number("ZELV_CAPTURE_SEEDS", 200);
  const uint64_t base = env_number("ZELV_CAPTURE_SEED_BASE", std::random_device{}() % 1000000000u);
  RecordProperty("seed_base", std::to_string(base));
  for (uint64_t seed = base; seed < base + count; ++seed) {
    check_seed(seed);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " failed (base " << base << "): keep it in kFixedSeeds";
      return;
    }
  }
}

}  // namespace
}  // namespace zelvar
