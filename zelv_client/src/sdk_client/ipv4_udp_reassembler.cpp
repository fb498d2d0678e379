#include "ipv4_udp_reassembler.h"

#include <algorithm>
#include <cstring>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("ipv4_udp_reassembler");

namespace zelvar {
namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr uint16_t kFlagDontFragment = 0x4000;
constexpr uint16_t kFlagMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffsetMask = 0x1FFF;
constexpr size_t kSingleSlot = Ipv4UdpReassembler::kSlotCount;
constexpr uint32_t kBlockSize = 8;  // fragment offsets count 8-byte blocks

uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read_be32(const uint8_t* p) { return (uint32_t{read_be16(p)} << 16) | read_be16(p + 2); }

// FNV-1a, 64 bits.
uint64_t hash_bytes(const uint8_t* bytes, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

FrameVerdict skip_malformed(const char* why, size_t captured_length) {
  ZLOG_WARN("frame of %lu bytes skipped: %s", static_cast<unsigned long>(captured_length), why);
  return FrameVerdict::kMalformed;
}

}  // namespace

const char* to_string(FrameVerdict verdict) {
  switch (verdict) {
    case FrameVerdict::kPayload:
      return "payload";
    case FrameVerdict::kPending:
      return "pending";
    case FrameVerdict::kMalformed:
      return "malformed";
    case FrameVerdict::kPortMismatch:
      return "port mismatch";
    case FrameVerdict::kDiscarded:
      return "discarded";
    case FrameVerdict::kTruncated:
      return "truncated";
    case FrameVerdict::kRepeated:
      return "repeated";
  }
  return "unknown";
}

Ipv4UdpReassembler::Ipv4UdpReassembler(uint16_t data_port, uint16_t message_port, uint16_t status_port)
    : ports_{data_port, message_port, status_port},
      slots_(new ReassemblySlot[kSlotCount + 1]()),
      recent_whole_(new RecentWhole[kRecentWhole]()),
      given_up_(new GivenUp[kGivenUp]()) {}

void Ipv4UdpReassembler::release(ReassemblySlot* slot) {
  if (slot == nullptr) return;
  forget_bytes(slot);
  slot->state = ReassemblySlot::kFree;
}

const FragmentPrint* Ipv4UdpReassembler::first_print(const ReassemblySlot& slot) {
  for (size_t p = 0; p < slot.print_count; ++p) {
    if (slot.prints[p].offset == 0) return &slot.prints[p];
  }
  return nullptr;
}

void Ipv4UdpReassembler::settle_replaced(ReassemblySlot* slot, const uint64_t* whole_first) {
  for (size_t r = 0; r < slot->replaced_count; ++r) {
    if (whole_first != nullptr && slot->replaced[r] == *whole_first) {
      whole_first = nullptr;  // the datagram replaced was made whole after all
      continue;
    }
    ++abandoned_;
  }
  slot->replaced_count = 0;
}

void Ipv4UdpReassembler::forget_bytes(ReassemblySlot* slot) {
  if (slot->held_blocks != 0) std::memset(slot->blocks, 0, sizeof(slot->blocks));
  slot->held_blocks = 0;
  slot->total_end = 0;
  slot->expect_offset = 0;
  slot->length = 0;
  slot->print_count = 0;
  slot->prints_overflow = false;
}

void Ipv4UdpReassembler::finish(bool count) {
  for (size_t i = 0; i < kSlotCount; ++i) {
    ReassemblySlot* slot = &slots_[i];
    if (count && slot->state == ReassemblySlot::kCollecting && slot->expect_offset != 0) {
      ZLOG_WARN("id %u incomplete at the end of the capture, data is discarded", slot->key.id);
      ++abandoned_;
    }
    if (count) settle_replaced(slot, nullptr);
    slot->replaced_count = 0;
    release(slot);
    slot->completed = false;  // a new round begins afresh
    slot->restarted = false;
  }
  recent_count_ = 0;
  recent_next_ = 0;
  given_up_count_ = 0;
  given_up_next_ = 0;
}

bool Ipv4UdpReassembler::awaits_fragment() const {
  return pending_ != nullptr && pending_->state == ReassemblySlot::kCollecting && pending_->expect_offset != 0;
}

ReassemblySlot* Ipv4UdpReassembler::slot_of(const DatagramKey& key) {
  for (size_t i = 0; i < kSlotCount; ++i) {
    ReassemblySlot& slot = slots_[i];
    if ((slot.state != ReassemblySlot::kFree || slot.completed) && slot.key == key) return &slot;
  }
  return nullptr;
}

const ReassemblySlot* Ipv4UdpReassembler::slot_of(const DatagramKey& key) const {
  return const_cast<Ipv4UdpReassembler*>(this)->slot_of(key);
}

ReassemblySlot* Ipv4UdpReassembler::slot_for(const DatagramKey& key) {
  ReassemblySlot* slot = slot_of(key);
  const auto in_progress = [](const ReassemblySlot& s) {
    return s.state == ReassemblySlot::kCollecting && !s.completed;
  };
  if (slot != nullptr && in_progress(*slot)) return slot;
  if (slot == nullptr) {
    // A slot that holds nothing, else the one that made a datagram whole longest ago, else the datagram in
    // progress that was added to longest ago.
    const auto rank = [&](const ReassemblySlot& s) { return in_progress(s) ? 2 : (s.completed ? 1 : 0); };
    slot = &slots_[0];
    for (size_t i = 1; i < kSlotCount; ++i) {
      ReassemblySlot* other = &slots_[i];
      if (rank(*other) < rank(*slot) || (rank(*other) == rank(*slot) && other->used < slot->used)) slot = other;
    }
    if (in_progress(*slot) && slot->expect_offset != 0) {
      // The datagram that held the slot is given up (counted once); what comes of it later is dropped.
      ZLOG_WARN("id %u != expect_id %u, data is discarded", key.id, slot->key.id);
      ++abandoned_;
      drop_rest(slot);
    }
  }
  // A new datagram, also one under the key of a datagram this slot made whole.
  settle_replaced(slot, nullptr);
  slot->key = key;
  forget_bytes(slot);
  slot->state = ReassemblySlot::kCollecting;
  slot->completed = false;
  slot->restarted = false;
  return slot;
}

bool Ipv4UdpReassembler::made_whole(const DatagramKey& key) const {
  const ReassemblySlot* slot = slot_of(key);
  return slot != nullptr && slot->completed;
}

Ipv4UdpReassembler::RecentWhole* Ipv4UdpReassembler::recently_whole(const DatagramKey& key) {
  // Newest first: a reused key names its latest datagram.
  for (size_t n = 1; n <= recent_count_; ++n) {
    RecentWhole& whole = recent_whole_[(recent_next_ + kRecentWhole - n) % kRecentWhole];
    if (whole.key == key) return &whole;
  }
  return nullptr;
}

void Ipv4UdpReassembler::count_copies(RecentWhole* whole, uint64_t* duplicates) {
  if (whole->prints_overflow || whole->print_count == 0) return;
  uint32_t copies = whole->prints[0].seen;
  for (size_t p = 1; p < whole->print_count; ++p) copies = std::min(copies, whole->prints[p].seen);
  for (; copies > whole->duplicates + 1; ++whole->duplicates) ++*duplicates;
}

void Ipv4UdpReassembler::count_repeat(RecentWhole* whole, uint32_t offset, uint32_t end) {
  if (whole == nullptr) return;
  for (size_t p = 0; p < whole->print_count; ++p) {
    FragmentPrint& print = whole->prints[p];
    if (print.offset != offset || print.end != end) continue;
    ++print.seen;
    count_copies(whole, &duplicates_);
    return;
  }
}

bool Ipv4UdpReassembler::repeats_recent(const DatagramKey& key, const uint8_t* ip, uint32_t offset, uint32_t end) {
  bool hashed = false;
  uint64_t hash = 0;
  for (size_t n = 1; n <= recent_count_; ++n) {
    RecentWhole& whole = recent_whole_[(recent_next_ + kRecentWhole - n) % kRecentWhole];
    if (!(whole.key == key)) continue;
    if (whole.prints_overflow) return true;
    for (size_t p = 0; p < whole.print_count; ++p) {
      FragmentPrint& print = whole.prints[p];
      if (print.offset != offset || print.end != end) continue;
      if (!hashed) hash = hash_bytes(ip, end - offset);
      hashed = true;
      if (print.hash != hash) continue;
      ++print.seen;
      count_copies(&whole, &duplicates_);
      return true;
    }
  }
  return false;
}

bool Ipv4UdpReassembler::repeats_whole(const ReassemblySlot& slot, const uint8_t* data, uint32_t length,
                                       uint32_t offset, bool more) const {
  const uint32_t ip_bytes = length + (offset == 0 ? static_cast<uint32_t>(kUdpHeaderSize) : 0u);
  const uint32_t end = offset + ip_bytes;
  if (end > slot.completed_end || (!more && end != slot.completed_end)) return false;
  if (offset == 0) {
    return std::memcmp(slot.udp_header, data - kUdpHeaderSize, kUdpHeaderSize) == 0 &&
           std::memcmp(slot.payload, data, length) == 0;
  }
  return std::memcmp(slot.payload + (offset - kUdpHeaderSize), data, length) == 0;
}

namespace {

// The 8 address bytes of a key, source first, most significant byte first.
void address_bytes(const DatagramKey& key, uint8_t (&out)[8]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(key.source >> (24 - 8 * i));
    out[4 + i] = static_cast<uint8_t>(key.destination >> (24 - 8 * i));
  }
}

// The first `known` address bytes and the identification and protocol of the two keys are the same.
bool same_datagram(const DatagramKey& a, const DatagramKey& b, uint8_t known) {
  if (a.id != b.id || a.protocol != b.protocol) return false;
  uint8_t x[8];
  uint8_t y[8];
  address_bytes(a, x);
  address_bytes(b, y);
  return std::memcmp(x, y, known) == 0;
}

}  // namespace

bool Ipv4UdpReassembler::given_up(const DatagramKey& key, uint8_t known) const {
  for (size_t i = 0; i < given_up_count_; ++i) {
    const GivenUp& entry = given_up_[i];
    if (frames_ - entry.frame > kGivenUpFrames) continue;  // long past: the key may name a new datagram
    if (same_datagram(entry.key, key, entry.known < known ? entry.known : known)) return true;
  }
  return false;
}

void Ipv4UdpReassembler::give_up(const DatagramKey& key, uint8_t known) {
  for (size_t i = 0; i < kSlotCount; ++i) {
    ReassemblySlot* slot = &slots_[i];
    if (slot->state == ReassemblySlot::kCollecting && !slot->completed && same_datagram(slot->key, key, known)) {
      settle_replaced(slot, nullptr);
      forget_bytes(slot);
      slot->state = ReassemblySlot::kFree;
      slot->completed = false;
    }
  }
  GivenUp& entry = given_up_[given_up_next_];
  entry = GivenUp{key, known, frames_};
  given_up_next_ = (given_up_next_ + 1) % kGivenUp;
  if (given_up_count_ < kGivenUp) ++given_up_count_;
}

void Ipv4UdpReassembler::drop_rest(ReassemblySlot* slot) { give_up(slot->key); }

FrameVerdict Ipv4UdpReassembler::add_frame(const uint8_t* frame, size_t captured_length, ReassemblySlot** complete) {
  *complete = nullptr;
  pending_ = nullptr;
  ++frames_;
  const FrameVerdict verdict = [&]() -> FrameVerdict {
    if (frame == nullptr || captured_length < kEthernetHeaderSize + kIpv4MinHeaderSize) {
      // A fragment cut this short still names its datagram by what it holds: the rest of that datagram is dropped
      // with it.
      const size_t held =
          frame == nullptr || captured_length < kEthernetHeaderSize ? 0 : captured_length - kEthernetHeaderSize;
      const uint8_t* ip = held == 0 ? nullptr : frame + kEthernetHeaderSize;
      // Only UDP datagrams are collected: a frame cut before its protocol is taken for one.
      if (held >= 8 && read_be16(frame + 12) == kEtherTypeIpv4 && (ip[0] >> 4) == 4 &&
          (held < 10 || ip[9] == kIpProtocolUdp)) {
        const uint16_t flags_offset = read_be16(ip + 6);
        const bool more = (flags_offset & kFlagMoreFragments) != 0;
        if ((flags_offset & kFragmentOffsetMask) != 0 || (more && (flags_offset & kFlagDontFragment) == 0)) {
          uint8_t addresses[8] = {};
          const uint8_t known = static_cast<uint8_t>(held > 12 ? (held - 12 < 8 ? held - 12 : 8) : 0);
          std::memcpy(addresses, ip + 12, known);
          const DatagramKey key{read_be32(addresses), read_be32(addresses + 4), read_be16(ip + 4), kIpProtocolUdp};
          if (given_up(key, known)) return FrameVerdict::kDiscarded;  // its datagram is lost already
          give_up(key, known);
        }
      }
      return skip_malformed("shorter than its Ethernet and IPv4 headers", captured_length);
    }
    if (read_be16(frame + 12) != kEtherTypeIpv4) return skip_malformed("not IPv4", captured_length);
    const uint8_t* ip = frame + kEthernetHeaderSize;
    const size_t ip_captured = captured_length - kEthernetHeaderSize;
    if ((ip[0] >> 4) != 4) return skip_malformed("not IP version 4", captured_length);
    if (ip[9] != kIpProtocolUdp) return skip_malformed("not UDP", captured_length);
    const uint32_t header_length = (ip[0] & 0x0Fu) * 4u;
    const uint32_t total_length = read_be16(ip + 2);
    const DatagramKey key{read_be32(ip + 12), read_be32(ip + 16), read_be16(ip + 4), ip[9]};
    const uint16_t flags_offset = read_be16(ip + 6);
    const uint32_t offset = static_cast<uint32_t>(flags_offset & kFragmentOffsetMask) * 8u;
    const bool more = (flags_offset & kFlagMoreFragments) != 0;
    const bool carries_udp_header = offset == 0;
    const uint32_t headers = header_length + (carries_udp_header ? uint32_t{kUdpHeaderSize} : 0u);
    const bool fragment = offset != 0 || (more && (flags_offset & kFlagDontFragment) == 0);
    // A fragment with lengths that cannot be right still names its datagram: the rest of it is dropped with it.
    auto malformed_fragment = [&](const char* why) {
      if (fragment) {
        if (given_up(key)) return FrameVerdict::kDiscarded;
        give_up(key);
      }
      return skip_malformed(why, captured_length);
    };
    if (header_length < kIpv4MinHeaderSize) return malformed_fragment("IHL below 5");
    if (total_length < headers) return malformed_fragment("total length shorter than its headers");
    if (carries_udp_header && ip_captured >= headers) {
      const uint16_t port = read_be16(ip + header_length + 2);
      if (port != ports_[0] && port != ports_[1] && port != ports_[2]) {
        ZLOG_INFO("udp packet port does not match (%u), data is discarded", port);
        if (fragment) give_up(key);  // the rest of a datagram that is not ours
        return FrameVerdict::kPortMismatch;
      }
    }
    if (ip_captured < total_length) {
      if (fragment) {
        if (made_whole(key) || recently_whole(key) != nullptr) {
          // A copy of what was delivered, cut by the capture: it counts towards the datagram's repeat.
          count_repeat(recently_whole(key), offset, offset + total_length - header_length);
          return FrameVerdict::kRepeated;
        }
        // A datagram lost already (another fragment of it cut too) is not lost again.
        if (given_up(key)) return FrameVerdict::kDiscarded;
        give_up(key);  // the datagram is lost with this fragment: the caller counts it
      }
      return FrameVerdict::kTruncated;
    }

    // Ethernet padding beyond total_length is ignored.
    const uint8_t* data = ip + headers;
    const uint32_t data_length = total_length - headers;
    if (carries_udp_header && ((flags_offset & kFlagDontFragment) != 0 || !more)) {
      ReassemblySlot* single = &slots_[kSingleSlot];
      // A UDP payload of one datagram never exceeds 65507 bytes; data_length is bounded by the 16-bit total.
      std::memcpy(single->payload, data, data_length);
      single->length = data_length;
      single->expect_offset = 0;
      *complete = single;
      return FrameVerdict::kPayload;
    }
    return add_fragment(data, data_length, key, offset, more, complete);
  }();
  ++counts_[static_cast<int>(verdict)];
  return verdict;
}

bool Ipv4UdpReassembler::same_as_held(const ReassemblySlot& slot, const uint8_t* ip, uint32_t offset, uint32_t end) {
  for (uint32_t block = offset / kBlockSize; block * kBlockSize < end; ++block) {
    if ((slot.blocks[block / 64] & (uint64_t{1} << (block % 64))) == 0) continue;
    const uint32_t from = block * kBlockSize;
    const uint32_t to = from + kBlockSize < end ? from + kBlockSize : end;
    const uint8_t* held = from == 0 ? slot.udp_header : slot.payload + (from - kUdpHeaderSize);
    if (std::memcmp(held, ip + (from - offset), to - from) != 0) return false;
  }
  return true;
}

uint32_t Ipv4UdpReassembler::hold(ReassemblySlot* slot, const uint8_t* ip, uint32_t offset, uint32_t end) {
  // Bytes held already are the same (same_as_held): all are copied.
  if (offset == 0) std::memcpy(slot->udp_header, ip, kUdpHeaderSize);
  const uint32_t payload_from = offset > kUdpHeaderSize ? offset : static_cast<uint32_t>(kUdpHeaderSize);
  if (end > payload_from) {
    std::memcpy(slot->payload + (payload_from - kUdpHeaderSize), ip + (payload_from - offset), end - payload_from);
  }
  uint32_t added = 0;
  for (uint32_t block = offset / kBlockSize; block * kBlockSize < end; ++block) {
    uint64_t& word = slot->blocks[block / 64];
    const uint64_t bit = uint64_t{1} << (block % 64);
    if ((word & bit) != 0) continue;
    word |= bit;
    ++added;
  }
  slot->held_blocks += added;
  if (end > slot->expect_offset) slot->expect_offset = end;
  return added;
}

FrameVerdict Ipv4UdpReassembler::add_fragment(const uint8_t* data, uint32_t length, const DatagramKey& key,
                                              uint32_t offset, bool more, ReassemblySlot** complete) {
  if (slot_of(key) == nullptr && given_up(key)) return FrameVerdict::kDiscarded;
  // The fragment's IP payload: the first one begins with the UDP header.
  const uint8_t* ip = offset == 0 ? data - kUdpHeaderSize : data;
  const uint32_t end = offset + length + (offset == 0 ? static_cast<uint32_t>(kUdpHeaderSize) : 0u);
  ReassemblySlot* held = slot_of(key);
  if (held != nullptr && held->completed) {
    if (repeats_whole(*held, data, length, offset, more)) {
      count_repeat(recently_whole(key), offset, end);
      return FrameVerdict::kRepeated;
    }
    // After a restart, a later fragment of other bytes is the rest of the datagram given up (counted then).
    if (held->restarted && offset != 0) return FrameVerdict::kDiscarded;
  } else if (held == nullptr && repeats_recent(key, ip, offset, end)) {
    return FrameVerdict::kRepeated;  // delivered whole before its slot went to another datagram
  }
  ReassemblySlot* slot = slot_for(key);
  slot->used = frames_;
  if (end > kMaxPacketSize + kUdpHeaderSize) {
    const uint32_t header = static_cast<uint32_t>(kUdpHeaderSize);
    const uint32_t bytes = slot->expect_offset > header ? slot->expect_offset - header : 0u;
    ZLOG_ERROR("packet buffer does not have enough space, %d + %d > %d", static_cast<int>(bytes),
               static_cast<int>(length), static_cast<int>(kMaxPacketSize));
    ++abandoned_;
    drop_rest(slot);
    return FrameVerdict::kDiscarded;
  }
  const auto conflict = [&](const char* why) {
    ZLOG_WARN("id %u: fragment at offset %u %s, data is discarded", key.id, offset, why);
    ++abandoned_;
    drop_rest(slot);
    return FrameVerdict::kDiscarded;
  };
  if (slot->total_end != 0 && (end > slot->total_end || (!more && end != slot->total_end))) {
    return conflict("runs past the datagram's end");
  }
  if (!more && slot->expect_offset > end) return conflict("ends the datagram before bytes held");
  // Fragments are cut at 8-byte blocks: one that ends inside a block would leave the rest of that block unheld.
  if (more && end % kBlockSize != 0) return conflict("ends inside an 8-byte block");
  if (!same_as_held(*slot, ip, offset, end)) {
    if (offset != 0) return conflict("differs from the bytes held");
    // The datagram starts again (a first fragment of other bytes): the copy in progress is replaced, and the
    // datagram whose bytes were held is lost with them, unless its first fragment comes again and it is made
    // whole after all (a record stored twice around the other): it is counted once the slot is done with.
    ZLOG_WARN("offset %u != expect_offset %u, reassemble new data", offset, slot->expect_offset);
    const FragmentPrint* replaced_first = first_print(*slot);
    if (replaced_first != nullptr && slot->replaced_count < ReassemblySlot::kMaxReplaced) {
      slot->replaced[slot->replaced_count++] = replaced_first->hash;
    } else {
      ++abandoned_;
    }
    forget_bytes(slot);
    slot->restarted = true;
  }
  const uint32_t new_blocks = hold(slot, ip, offset, end);
  if (new_blocks == 0 && (more || slot->total_end != 0)) {
    // Every byte held already: the same fragment again counts towards a copy of the datagram.
    for (size_t p = 0; p < slot->print_count; ++p) {
      if (slot->prints[p].offset == offset && slot->prints[p].end == end) ++slot->prints[p].seen;
    }
    return FrameVerdict::kRepeated;
  }
  if (new_blocks != 0) {
    if (slot->print_count < ReassemblySlot::kMaxPrints) {
      slot->prints[slot->print_count++] = FragmentPrint{offset, end, hash_bytes(ip, end - offset), 1};
    } else {
      slot->prints_overflow = true;
    }
  }
  if (!more) slot->total_end = end;
  if (slot->total_end == 0 || slot->held_blocks * kBlockSize < slot->total_end) {
    pending_ = slot;
    return FrameVerdict::kPending;
  }
  slot->length = slot->total_end - static_cast<uint32_t>(kUdpHeaderSize);
  const FragmentPrint* whole_first = first_print(*slot);
  settle_replaced(slot, whole_first != nullptr ? &whole_first->hash : nullptr);
  slot->completed = true;
  slot->completed_end = slot->expect_offset;
  RecentWhole& recent = recent_whole_[recent_next_];
  recent.key = key;
  recent.print_count = slot->print_count;
  recent.prints_overflow = slot->prints_overflow;
  recent.duplicates = 0;
  std::memcpy(recent.prints, slot->prints, sizeof(FragmentPrint) * slot->print_count);
  recent_next_ = (recent_next_ + 1) % kRecentWhole;
  if (recent_count_ < kRecentWhole) ++recent_count_;
  // Fragments of a copy that came while the datagram was being collected count already.
  count_copies(&recent, &duplicates_);
  *complete = slot;
  return FrameVerdict::kPayload;
}

}  // namespace zelvar
