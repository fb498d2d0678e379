// The capture replay's promise as a property: a capture of several scans, damaged by a seeded random choice of
// record and kind of damage, either plays to its end with every datagram delivered whole or counted as lost, and
// every scan without a damaged datagram whole; or, only when the file's record structure itself is broken, the
// replay fails and says where; or, for a file header that no capture has, the capture is refused at open and
// named.
//
// A seed chooses the kind of damage (seed % the number of kinds) and, through a generator of its own, the file's
// form: byte order, time-stamp precision and IPv4 options in every frame.
//
// Seeds: the fixed cases below (each once failed) and ZELV_CAPTURE_SEEDS more a run (default 200), from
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
constexpr uint32_t kFrames = 5;
constexpr uint32_t kSubFrames = 6;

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
  kTwoDamages,        // two of the kinds above in two places (the second may break the structure)
  kEdgeRecord,        // one of the kinds above in the first or the last record it can hit
  kEmptyRecord,       // a record that stores nothing, or too little to name its datagram
  kFileHeader,        // the file header damaged
  kIpUdpHeader,       // the IPv4 header checksum, the UDP length, or the IPv4 total length (checksum kept right) off
  kVlanTag,           // a frame carrying an 802.1Q tag, or two stacked tags (read through them: no loss)
  kCount,
};

const char* to_text(Damage damage) {
  static const char* const kNames[] = {"cut frame",         "flipped bytes", "size field",         "junk appended",
                                       "record header",     "drop fragment", "reorder fragments",  "foreign frame",
                                       "swapped datagrams", "cut file",      "two damages",        "edge record",
                                       "empty record",      "file header",   "IPv4 or UDP header", "VLAN tag"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Damage::kCount), "a name per kind");
  return kNames[static_cast<int>(damage)];
}

// How the capture file is written.
struct Form {
  bool big_endian = false;
  bool nanoseconds = false;
  size_t ip_options = 0;  // bytes of IPv4 options in every frame: a multiple of 4, at most 40
};

std::string to_text(const Form& form) {
  return std::string(form.big_endian ? "big-endian" : "little-endian") + ", " +
         (form.nanoseconds ? "nanoseconds" : "microseconds") + ", " + std::to_string(form.ip_options) +
         " bytes of IPv4 options";
}

Form form_of(uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x5DEECE66DULL);
  static const size_t kOptions[] = {0, 0, 4, 12, 40};
  Form form;
  form.big_endian = rng() % 2 == 1;
  form.nanoseconds = rng() % 2 == 1;
  form.ip_options = kOptions[rng() % 5];
  return form;
}

// A case that once failed, kept: its seed, kind and form.
struct FixedCase {
  uint64_t seed;
  Damage kind;
  Form form;
};

// Misaligned records read as empty ones (1024), a file ending inside a record that swallowed the ones behind it
// (9044, 1264, 40034), a frame cut too short to name its datagram (1050, 5020, 20030), a fragment's damaged IPv4
// header (5121), a foreign first fragment sharing an identification (9077, 20477), counts of a capture read out of
// step before it failed (9684); a snap length that cuts every fragment of a datagram, counted once per fragment
// (109); a wrong IPv4 total length under a right checksum, taken for a record that swallowed the next ones, and a
// fragment whose total length is shorter than its headers, counted twice (302); a status packet that ran into the
// next datagram, handed on, and the rest of that datagram counted as delivered (1834); what this test expected of
// a foreign frame behind a broken record (3434), of a record cut by one byte whose last byte is read as a record
// header cut by the end of the file (4500) and of a file cut inside a record cut short (27354); a record cut short
// whose remainder is read as records, ending in one that looks cut by the end of the file, which is a failure
// (35860); a foreign first fragment that took the slot of a datagram being collected (5006327); what this test
// expected of a foreign frame cut by the end of the file (5076874) and of a fragment whose identification was
// changed into a later datagram's (900036897); a file cut inside its last record header while a datagram whose
// last fragment was lost still waited, which took the cut record for its own (900063386, 300031002); a frame this
// test tagged twice over, four tags, which it expected to be read whole (620015978).
const FixedCase kFixedCases[] = {
    {1024, Damage::kRecordHeader, {}},
    {9044, Damage::kRecordHeader, {}},
    {1264, Damage::kRecordHeader, {}},
    {40034, Damage::kRecordHeader, {}},
    {1050, Damage::kCutFrame, {}},
    {5020, Damage::kCutFrame, {}},
    {20030, Damage::kCutFrame, {}},
    {5121, Damage::kFlipBytes, {}},
    {9077, Damage::kInsertForeign, {}},
    {20477, Damage::kInsertForeign, {}},
    {9684, Damage::kRecordHeader, {}},
    {109, Damage::kFileHeader, {false, true, 4}},
    {302, Damage::kIpUdpHeader, {false, false, 40}},
    {1834, Damage::kTwoDamages, {false, true, 40}},
    {3434, Damage::kTwoDamages, {true, false, 0}},
    {4500, Damage::kRecordHeader, {true, true, 0}},
    {27354, Damage::kTwoDamages, {true, false, 12}},
    {35860, Damage::kRecordHeader, {false, false, 4}},
    {5006327, Damage::kInsertForeign, {true, false, 12}},
    {5076874, Damage::kTwoDamages, {true, true, 0}},
    {900036897, Damage::kFlipBytes, {true, false, 4}},
    {900063386, Damage::kTwoDamages, {true, true, 0}},
    {300031002, Damage::kTwoDamages, {true, false, 0}},
    {620015978, Damage::kTwoDamages, {false, true, 0}},
};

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

void put_be16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>((p[0] << 8) | p[1]); }

size_t ip_header_length(const std::vector<uint8_t>& frame) { return (frame[14] & 0x0Fu) * 4u; }
// Where the UDP header of a frame that carries it begins.
size_t udp_offset(const std::vector<uint8_t>& frame) { return 14 + ip_header_length(frame); }

void set_ip_checksum(std::vector<uint8_t>* frame) {
  uint8_t* ip = frame->data() + 14;
  const size_t length = ip_header_length(*frame);
  ip[10] = ip[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i += 2) sum += be16(ip + i);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  put_be16(ip + 10, ~sum & 0xFFFFu);
}

// IPv4 options (no-operations) of n bytes behind the 20-byte header, the lengths and the checksum set to match.
void add_ip_options(std::vector<uint8_t>* frame, size_t n) {
  if (n == 0) return;
  frame->insert(frame->begin() + 14 + 20, n, 0x01);
  uint8_t* ip = frame->data() + 14;
  ip[0] = static_cast<uint8_t>(0x40 | (5 + n / 4));
  put_be16(ip + 2, be16(ip + 2) + static_cast<uint32_t>(n));
  set_ip_checksum(frame);
}

// The undamaged capture: kFrames scans of kSubFrames data packets, a message and a status packet each; every odd
// data packet fragmented.
class Scans {
 public:
  explicit Scans(size_t ip_options) {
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
      for (zelv_sim::Frame& f : frames) {
        add_ip_options(&f, ip_options);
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

// The capture file's header fields.
struct FileHeader {
  uint32_t magic;
  uint32_t version_major = 2;
  uint32_t version_minor = 4;
  uint32_t thiszone = 0;
  uint32_t sigfigs = 0;
  uint32_t snap_length = kSnapLength;
  uint32_t link_type = 1;  // Ethernet
};

std::vector<uint8_t> serialize(const std::vector<Record>& records, const Form& form, const FileHeader& header) {
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = form.big_endian ? 8 * (size - 1 - i) : 8 * i;
      bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
  };
  put(header.magic, 4);
  put(header.version_major, 2);
  put(header.version_minor, 2);
  put(header.thiszone, 4);
  put(header.sigfigs, 4);
  put(header.snap_length, 4);
  put(header.link_type, 4);
  for (const Record& r : records) {
    put(r.seconds, 4);
    uint32_t subsecond = r.microseconds;
    if (form.nanoseconds) {
      // A subsecond field out of range stays out of range.
      subsecond =
          r.microseconds < 1000000u ? r.microseconds * 1000u : 1000000000u + (r.microseconds - 1000000u) % 3000000000u;
    }
    put(subsecond, 4);
    put(r.captured, 4);
    put(r.length, 4);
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
      put_be16(&f[udp_offset(f) + 2], 9999);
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
  bool cut_file = false;    // the file ends inside its last record
  // A fragment whose IPv4 header was damaged may stand for a datagram of its own that never completes, and a
  // record too short to name its datagram counts by itself: one count more than datagrams lost, each.
  uint64_t phantom_allowed = 0;
  FileHeader header{};
  bool may_refuse = false;   // a damaged file header: the capture may be refused at open
  bool must_refuse = false;  // ... and must be
  std::string what;          // the damage done, for the trace
};

size_t pick(std::mt19937_64& rng, size_t n) { return static_cast<size_t>(rng() % n); }

// Applies damage to the records of an Outcome. `edge`: 0 a record anywhere; 1 the first record the kind can hit;
// 2 the last one.
class Damager {
 public:
  Damager(std::mt19937_64& rng, const Scans& scans, size_t ip_options, Outcome* out)
      : rng_(rng), scans_(scans), out_(*out), ip_options_(ip_options) {}

  void set_edge(int edge) { edge_ = edge; }

  void apply(Damage kind) {
    out_.what += std::string(out_.what.empty() ? "" : ", ") + to_text(kind);
    std::vector<Record>& records = out_.records;
    const auto& datagrams = scans_.datagrams();
    switch (kind) {
      case Damage::kCutFrame: {
        const size_t i = pick_index(records.size());
        Record& r = records[i];
        // At least up to the IPv4 identification: a shorter frame cannot be told to be part of its datagram, and
        // a fragment of one counts twice (it and its datagram). VLAN tags come before it.
        size_t keep = 22;
        while (r.frame.size() >= keep + 4 && (r.frame[keep - 10] == 0x81 || r.frame[keep - 10] == 0x88)) keep += 4;
        if (r.frame.size() <= keep) break;
        r.frame.resize(keep + pick(rng_, r.frame.size() - keep));
        r.captured = static_cast<uint32_t>(r.frame.size());
        mark(i);
        break;
      }
      case Damage::kFlipBytes: {
        const size_t i = pick_index(records.size());
        Record& r = records[i];
        const size_t flips = 1 + pick(rng_, 3);
        bool phantom = false;
        for (size_t k = 0; k < flips; ++k) {
          const size_t at = pick(rng_, r.frame.size());
          r.frame[at] ^= static_cast<uint8_t>(1 + pick(rng_, 255));
          if (at >= 14 && at < 14 + 20 + ip_options_ && r.datagram >= 0 &&
              datagrams[static_cast<size_t>(r.datagram)].fragmented) {
            phantom = true;
          }
        }
        if (phantom) {
          ++out_.phantom_allowed;
          // A fragment whose identification now names a later datagram gives that one up too.
          const uint32_t id = be16(&r.frame[14 + 4]);
          if (id >= 1 && id <= datagrams.size()) out_.damaged.insert(static_cast<int>(id - 1));
        }
        mark(i);
        break;
      }
      case Damage::kSizeField: {
        // The fragment that holds the packet header.
        const size_t i = pick_record(-1, [&](const Record& r) {
          return r.frame.size() >= udp_offset(r.frame) + 8 + 8 && (be16(&r.frame[14 + 6]) & 0x1FFF) == 0;
        });
        uint32_t size = 0;
        uint8_t* field = &records[i].frame[udp_offset(records[i].frame) + 8 + offsetof(ZelvCommonHeader, size)];
        std::memcpy(&size, field, 4);
        const int delta = static_cast<int>(pick(rng_, 1200)) - 600;
        size += static_cast<uint32_t>(delta == 0 ? 1 : delta);
        std::memcpy(field, &size, 4);
        mark(i);
        break;
      }
      case Damage::kJunkAppended: {
        const size_t i = pick_record(0, [](const Record& r) { return r.frame.size() >= udp_offset(r.frame) + 8; });
        Record& r = records[i];
        const size_t n = 1 + pick(rng_, 40);
        std::vector<uint8_t> junk(n);
        for (uint8_t& b : junk) b = static_cast<uint8_t>(rng_());
        junk[0] = 0xEE;  // no packet magic: bytes that are no packet
        if (pick(rng_, 2) == 0) {
          // Inside the UDP datagram: its lengths grow with it.
          r.frame.insert(r.frame.end(), junk.begin(), junk.end());
          put_be16(&r.frame[14 + 2], be16(&r.frame[14 + 2]) + static_cast<uint32_t>(n));
          put_be16(&r.frame[udp_offset(r.frame) + 4],
                   be16(&r.frame[udp_offset(r.frame) + 4]) + static_cast<uint32_t>(n));
        } else {
          r.frame.insert(r.frame.end(), junk.begin(), junk.end());  // behind the IPv4 datagram, in the frame
        }
        r.captured = r.length = static_cast<uint32_t>(r.frame.size());
        mark(i);
        break;
      }
      case Damage::kRecordHeader: {
        const size_t i = pick_index(records.size());
        Record& r = records[i];
        switch (pick(rng_, 6)) {
          case 0:
            r.captured = kSnapLength + 1 + static_cast<uint32_t>(pick(rng_, 100000));
            break;
          case 1:
            r.captured += 1 + static_cast<uint32_t>(pick(rng_, 2000));
            break;
          case 2:
            r.captured -= 1 + static_cast<uint32_t>(pick(rng_, r.captured - 1));
            break;
          case 3:
            r.microseconds = 1000000 + static_cast<uint32_t>(pick(rng_, 1u << 30));
            break;
          case 4:
            r.length = r.captured - 1 - static_cast<uint32_t>(pick(rng_, r.captured - 1));
            break;
          default: {
            const uint32_t more = 1 + static_cast<uint32_t>(pick(rng_, 2000));
            r.captured += more;
            r.length += more;
            break;
          }
        }
        break_structure_at(i);
        break;
      }
      case Damage::kDropFragment:
      case Damage::kReorderFragments: {
        const size_t i = pick_record(1, [](const Record&) { return true; });
        const int d = records[i].datagram;
        size_t first = i;
        while (first > 0 && records[first - 1].datagram == d) --first;
        size_t end = i;
        while (end < records.size() && records[end].datagram == d) ++end;
        if (end - first < 2) break;  // an earlier damage left one fragment of it
        const size_t a = edge_ == 0 ? first + pick(rng_, end - first) : (edge_ == 1 ? first : end - 1);
        mark(a);
        if (kind == Damage::kDropFragment) {
          records.erase(records.begin() + static_cast<std::ptrdiff_t>(a));
        } else {
          size_t b = first + pick(rng_, end - first - 1);
          if (b >= a) ++b;
          std::swap(records[a], records[b]);
        }
        break;
      }
      case Damage::kInsertForeign: {
        const size_t at = edge_ == 0 ? pick(rng_, records.size() + 1) : (edge_ == 1 ? 0 : records.size());
        const Record like =
            records[pick_record(-1, [](const Record& r) { return r.frame.size() >= udp_offset(r.frame) + 8; })];
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), foreign_frame(rng_, like));
        ++out_.foreign;
        break;
      }
      case Damage::kSwapDatagrams: {
        const size_t i = pick_record(0, [&](const Record& r) {
          const size_t k = static_cast<size_t>(&r - records.data());
          return k + 1 < records.size() && records[k + 1].datagram >= 0 &&
                 !datagrams[static_cast<size_t>(records[k + 1].datagram)].fragmented;
        });
        std::swap(records[i], records[i + 1]);
        break;
      }
      case Damage::kCutFile: {
        mark(records.size() - 1);
        out_.cut_file = true;
        // A last record stored shorter than its frame but not at the snap length cannot be told from a broken
        // one once the file ends inside it.
        const Record& last = records.back();
        if (last.captured < last.length && last.captured != kSnapLength) break_structure_at(records.size() - 1);
        if (last.datagram < 0 && out_.foreign > 0) {
          // A foreign frame cut by the end of the file cannot be told to be foreign: it counts as cut short.
          --out_.foreign;
          ++out_.phantom_allowed;
        }
        break;
      }
      case Damage::kTwoDamages: {
        static const Damage kKeeping[] = {Damage::kCutFrame,      Damage::kFlipBytes,     Damage::kSizeField,
                                          Damage::kJunkAppended,  Damage::kDropFragment,  Damage::kReorderFragments,
                                          Damage::kInsertForeign, Damage::kSwapDatagrams, Damage::kIpUdpHeader,
                                          Damage::kVlanTag,       Damage::kRecordHeader,  Damage::kCutFile};
        constexpr size_t kKeepingCount = sizeof(kKeeping) / sizeof(kKeeping[0]) - 2;
        apply(kKeeping[pick(rng_, kKeepingCount)]);
        apply(kKeeping[pick(rng_, kKeepingCount + 2)]);
        break;
      }
      case Damage::kEdgeRecord: {
        static const Damage kKinds[] = {Damage::kCutFrame,         Damage::kFlipBytes,     Damage::kSizeField,
                                        Damage::kJunkAppended,     Damage::kRecordHeader,  Damage::kDropFragment,
                                        Damage::kReorderFragments, Damage::kInsertForeign, Damage::kSwapDatagrams,
                                        Damage::kIpUdpHeader,      Damage::kVlanTag,       Damage::kEmptyRecord};
        set_edge(1 + static_cast<int>(pick(rng_, 2)));
        apply(kKinds[pick(rng_, sizeof(kKinds) / sizeof(kKinds[0]))]);
        set_edge(0);
        break;
      }
      case Damage::kEmptyRecord: {
        // A record that stores no byte of its frame, of the given original length; returns where it went.
        const auto insert_empty = [&](std::uint32_t length) {
          const size_t at = edge_ == 0 ? pick(rng_, records.size() + 1) : (edge_ == 1 ? 0 : records.size());
          Record empty = records[at == 0 ? 0 : at - 1];
          empty.frame.clear();
          empty.captured = 0;
          empty.length = length;
          empty.datagram = -1;
          records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), empty);
          return at;
        };
        switch (pick(rng_, 3)) {
          case 0:
            // A frame seen but nothing of it stored: it cannot be told whose it was, so it counts as cut short.
            insert_empty(60);
            ++out_.phantom_allowed;
            break;
          case 1:
            // A record of no frame at all: no Ethernet frame is that short, so its header cannot be right.
            break_structure_at(insert_empty(0));
            break;
          default: {
            // A LiDAR frame stored with too few bytes to name its datagram: a fragment of one counts twice.
            const size_t i = pick_record(-1, [](const Record&) { return true; });
            Record& r = records[i];
            r.frame.resize(pick(rng_, 22));
            r.captured = static_cast<uint32_t>(r.frame.size());
            if (scans_.datagrams()[static_cast<size_t>(r.datagram)].fragmented) ++out_.phantom_allowed;
            mark(i);
            break;
          }
        }
        break;
      }
      case Damage::kFileHeader: {
        FileHeader& header = out_.header;
        switch (pick(rng_, 5)) {
          case 0:
            header.magic ^= static_cast<uint32_t>(1 + pick(rng_, 0xFFFFFFFEu));
            out_.may_refuse = out_.must_refuse = true;
            break;
          case 1: {
            static const uint32_t kMajors[] = {0, 1, 3, 4, 0xFFFF};
            header.version_major = kMajors[pick(rng_, 5)];
            out_.may_refuse = true;
            break;
          }
          case 2: {
            // A snap length below some frames: libpcap keeps that much of each record and skips its rest.
            header.snap_length = static_cast<uint32_t>(60 + pick(rng_, 2000));
            out_.may_refuse = true;
            for (size_t k = 0; k < records.size(); ++k) {
              if (records[k].captured > header.snap_length) {
                mark(k);
                out_.structural = true;
              }
            }
            break;
          }
          case 3: {
            static const uint32_t kOthers[] = {0, 101, 113, 228, 276, 147, 0xFFFF};
            header.link_type = kOthers[pick(rng_, 7)];
            out_.may_refuse = out_.must_refuse = true;
            break;
          }
          default:
            header.thiszone = static_cast<uint32_t>(rng_());
            header.sigfigs = static_cast<uint32_t>(rng_());
            break;
        }
        break;
      }
      case Damage::kIpUdpHeader: {
        const size_t i = pick_record(-1, [](const Record& r) { return r.frame.size() >= udp_offset(r.frame) + 8; });
        Record& r = records[i];
        switch (pick(rng_, 3)) {
          case 0:
            r.frame[14 + 10] ^= static_cast<uint8_t>(1 + pick(rng_, 255));
            break;
          case 1:
            if ((be16(&r.frame[14 + 6]) & 0x1FFF) == 0) {
              put_be16(&r.frame[udp_offset(r.frame) + 4], static_cast<uint32_t>(pick(rng_, 0x10000)));
            }
            break;
          default: {
            // A wrong total length under a right checksum, as a writer that got it wrong would store it.
            const int delta = static_cast<int>(pick(rng_, 1200)) - 600;
            const uint32_t total = be16(&r.frame[14 + 2]);
            put_be16(&r.frame[14 + 2], (total + static_cast<uint32_t>(delta == 0 ? 1 : delta)) & 0xFFFFu);
            set_ip_checksum(&r.frame);
            break;
          }
        }
        mark(i);
        break;
      }
      case Damage::kVlanTag: {
        // A frame not tagged yet: two tags are the most a frame carries (a frame tagged twice over is not read).
        const size_t i = pick_record(-1, [](const Record& r) {
          return r.frame.size() >= 14 + 20 && !(r.frame[12] == 0x81 && r.frame[13] == 0x00) &&
                 !(r.frame[12] == 0x88 && r.frame[13] == 0xA8);
        });
        Record& r = records[i];
        // One 802.1Q tag, or an 802.1ad tag over it: the frame is read through them, nothing is lost.
        const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x05};
        const uint8_t outer[4] = {0x88, 0xA8, 0x00, 0x03};
        r.frame.insert(r.frame.begin() + 12, tag, tag + 4);
        if (pick(rng_, 2) == 0) r.frame.insert(r.frame.begin() + 12, outer, outer + 4);
        r.captured = r.length = static_cast<uint32_t>(r.frame.size());
        out_.what += " (record " + std::to_string(i) + ", datagram " + std::to_string(r.datagram) + ", still whole)";
        break;
      }
      case Damage::kCount:
        break;
    }
  }

 private:
  void mark(size_t record) {
    out_.what +=
        " (record " + std::to_string(record) + ", datagram " + std::to_string(out_.records[record].datagram) + ")";
    out_.damaged.insert(out_.records[record].datagram);
    if (out_.first_damaged_record < 0 || static_cast<int>(record) < out_.first_damaged_record) {
      out_.first_damaged_record = static_cast<int>(record);
    }
  }
  // Every datagram from the record on may be lost: the file is read out of step there. What is read behind it may
  // also be taken for a record cut by the end of the file, and counted as one.
  void break_structure_at(size_t record) {
    out_.structural = true;
    ++out_.phantom_allowed;
    for (size_t k = record; k < out_.records.size(); ++k) {
      if (out_.records[k].datagram >= 0) out_.damaged.insert(out_.records[k].datagram);
    }
    if (out_.first_damaged_record < 0 || static_cast<int>(record) < out_.first_damaged_record) {
      out_.first_damaged_record = static_cast<int>(record);
    }
  }
  size_t pick_index(size_t n) {
    if (edge_ == 0) return pick(rng_, n);
    return edge_ == 1 ? 0 : n - 1;
  }
  // A record that carries (part of) a LiDAR datagram, optionally of a fragmented one (1) or not (0), for which
  // `fits` holds.
  template <typename Fits>
  size_t pick_record(int fragmented, Fits fits) {
    const std::vector<Record>& records = out_.records;
    const auto& datagrams = scans_.datagrams();
    auto takes = [&](size_t i) {
      const Record& r = records[i];
      if (r.datagram < 0) return false;
      if (fragmented >= 0 && datagrams[static_cast<size_t>(r.datagram)].fragmented != (fragmented == 1)) return false;
      return fits(r);
    };
    if (edge_ != 0) {
      for (size_t k = 0; k < records.size(); ++k) {
        const size_t i = edge_ == 1 ? k : records.size() - 1 - k;
        if (takes(i)) return i;
      }
    }
    for (;;) {
      const size_t i = pick(rng_, records.size());
      if (takes(i)) return i;
    }
  }

  std::mt19937_64& rng_;
  const Scans& scans_;
  Outcome& out_;
  const size_t ip_options_;
  int edge_ = 0;
};

Outcome damage(uint64_t seed, Damage kind, const Form& form, const Scans& scans) {
  std::mt19937_64 rng(seed);
  Outcome out;
  out.records = scans.records();
  out.header.magic = form.nanoseconds ? 0xa1b23c4du : 0xa1b2c3d4u;
  Damager damager(rng, scans, form.ip_options, &out);
  damager.apply(kind);
  out.file = serialize(out.records, form, out.header);
  if (out.cut_file && !out.records.empty()) {
    const size_t last = 16 + out.records.back().frame.size();
    if (last > 1) out.file.resize(out.file.size() - last + 1 + pick(rng, last - 1));
  }
  return out;
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

class CaptureDamageProperty : public testing::LogCaptureTest {
 protected:
  const Scans& scans(size_t ip_options) {
    auto found = scans_.find(ip_options);
    if (found == scans_.end()) found = scans_.emplace(ip_options, Scans(ip_options)).first;
    return found->second;
  }

  // Replays the capture of one seed and checks the promise.
  void check_seed(uint64_t seed, Damage kind, const Form& form) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (" + to_text(kind) + "; " + to_text(form) + ")");
    const Scans& undamaged = scans(form.ip_options);
    const Outcome damaged = damage(seed, kind, form, undamaged);
    SCOPED_TRACE("damage: " + damaged.what);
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
    // A file header no capture has: refused at open, and the file named.
    const bool refused = result == kInputCannotOpen || result == kInputRefused;
    if (damaged.must_refuse) {
      ASSERT_TRUE(refused) << result;
    }
    if (refused) {
      ASSERT_TRUE(damaged.may_refuse) << "an undamaged file header refused: " << client.ledger().error();
      EXPECT_NE(client.ledger().error().find("capture " + path), std::string::npos) << client.ledger().error();
      EXPECT_TRUE(client.packets().empty());
      EXPECT_EQ(client.free_units(), client.total_units());
      return;
    }
    const bool played = result == kInputOk;
    ASSERT_TRUE(played || result == kInputFailed) << result;
    // Only a broken record structure may end the replay early; it then says where.
    if (!damaged.structural) {
      ASSERT_TRUE(played) << "a damaged datagram ended the replay: " << client.ledger().error();
    }
    if (!played) {
      EXPECT_NE(client.ledger().error().find(": record "), std::string::npos) << client.ledger().error();
    } else {
      EXPECT_EQ(client.ledger().error(), "") << "played to its end";
    }

    // Every packet delivered is one of the capture's, whole, and arrives once.
    const auto& datagrams = undamaged.datagrams();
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
      ASSERT_LT(match, datagrams.size()) << "a packet arrived that the capture never held whole, of "
                                         << packet.bytes.size() << " bytes";
      arrived[match] = true;
    }

    // Every datagram the damage did not touch arrives (up to where a broken capture stopped being read), and so
    // every scan without a damaged datagram arrives whole.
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
    if (played) {
      ASSERT_GE(ledger.not_for_us, damaged.foreign);
      EXPECT_LE(counted, lost + damaged.phantom_allowed) << "a loss was counted that did not happen";
      EXPECT_GE(counted + ledger.not_for_us - damaged.foreign, lost) << "a datagram was lost without a count";
    }
    EXPECT_EQ(client.free_units(), client.total_units());
  }

  std::map<size_t, Scans> scans_;
  test_support::ScratchDir dir_;
};

TEST_F(CaptureDamageProperty, FixedSeeds) {
  for (const FixedCase& c : kFixedCases) {
    check_seed(c.seed, c.kind, c.form);
    if (HasFailure()) return;
  }
}

TEST_F(CaptureDamageProperty, SeededDamage) {
  const uint64_t count = env_number("ZELV_CAPTURE_SEEDS", 200);
  const uint64_t base = env_number("ZELV_CAPTURE_SEED_BASE", std::random_device{}() % 1000000000u);
  RecordProperty("seed_base", std::to_string(base));
  for (uint64_t seed = base; seed < base + count; ++seed) {
    check_seed(seed, static_cast<Damage>(seed % static_cast<uint64_t>(Damage::kCount)), form_of(seed));
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " failed (base " << base << "): keep it in kFixedCases";
      return;
    }
  }
}

}  // namespace
}  // namespace zelvar
