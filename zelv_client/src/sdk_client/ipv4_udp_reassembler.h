// UDP payloads out of captured Ethernet/IPv4 frames, with reassembly of fragmented datagrams.
//
// Frames are read within their captured length: a frame too short for its IPv4 header, with another ethertype or
// IP version, another IP protocol than UDP, an IHL below 5 or a total length shorter than its own headers is
// skipped as malformed; a frame the capture cut short of its IPv4 total length is skipped as truncated (a LiDAR
// datagram carries whole packets, so a part of one is of no use). Datagrams in one piece go to one slot of their
// own. A fragmented datagram is known by its source, destination, protocol and identification (RFC 791): two
// datagrams under one identification to two hosts are two datagrams. Its fragments go to one of 64 slots, the slot
// that holds that datagram or a free one; when none is free, the slot used longest ago is taken (a datagram still
// being collected there is given up). Only datagrams to one of three UDP ports are kept (tested on the frame that
// carries the UDP header, when it was captured).
//
// Fragments are placed by their offsets, in whatever order they come; a datagram is whole once every byte up to
// its last fragment's end is held. A fragment that repeats bytes already held (a duplicated record, a fragment sent
// twice) is compared with them and ignored; so is a fragment of the datagram its slot last made whole (when its
// bytes are those held) or of one of the last kRecentWhole datagrams made whole (the same fragment, known by a
// hash of its bytes: a new datagram under a reused identification is not), also when the capture cut it short.
// Once each fragment of a datagram made whole has come again, the datagram came twice: it is counted once in
// duplicates(), and so again for each further copy. Overlapping bytes that differ cost the datagram; a first
// fragment of other bytes starts it again (a later fragment of other bytes is then taken for the rest of the
// datagram it replaced). Every fragmented datagram that cannot be made whole (a fragment missing, bytes that differ
// from those held, its bytes replaced by a first fragment of other bytes and not collected again, a fragment with
// more to follow that ends inside an 8-byte block, its slot taken for another datagram, more than 65536 bytes, or
// still incomplete at finish()) is counted once in abandoned(); the fragments of it that follow are dropped without a
// further count. A datagram whose fragment was truncated or whose first fragment goes to another port is the caller's
// to count (the frame's verdict); its later fragments are dropped the same way (kDiscarded), also when they are
// truncated too. A frame cut before its addresses names its datagram by what it holds of them.
//
// Thread contract: one thread at a time. Nothing is allocated per frame: the slots (about 4 MiB), the ring of
// datagrams made whole and the ring of datagrams given up are allocated once at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelvar/zelv_packets.h"

namespace zelvar {

// A fragmented datagram as RFC 791 tells it apart: source, destination, protocol and identification.
struct DatagramKey {
  // IPv4 addresses as read from the header, most significant byte first.
  uint32_t source;
  uint32_t destination;
  uint16_t id;
  uint8_t protocol;
  bool operator==(const DatagramKey& other) const {
    return source == other.source && destination == other.destination && id == other.id && protocol == other.protocol;
  }
};

// One fragment that added bytes to a datagram: where its bytes lie in the IP payload and a hash of them, so that
// the same fragment coming again is known once the datagram's bytes are gone; and how often it came.
struct FragmentPrint {
  uint32_t offset;
  uint32_t end;
  uint64_t hash;
  uint32_t seen;
};

struct ReassemblySlot {
  enum State : uint8_t {
    kFree = 0,        // no datagram in progress
    kCollecting = 1,  // fragments of `key` are being collected
  };
  // IP payload bytes in 8-byte blocks (block 0 is the UDP header), one bit a block held.
  static constexpr size_t kBlocks = (kMaxPacketSize + 8 + 7) / 8;
  static constexpr size_t kBlockWords = (kBlocks + 63) / 64;
  // A datagram of 65535 bytes in fragments of a 1500-byte link has 45.
  static constexpr size_t kMaxPrints = 48;

  DatagramKey key;         // the datagram being collected, or the one last made whole
  uint64_t used;           // when a frame last went to the slot (the frame's number)
  uint32_t expect_offset;  // end of the furthest fragment held (the next expected offset when they come in order)
  uint32_t length;         // payload bytes of the whole datagram, once made whole
  uint32_t total_end;      // the datagram's IP payload length, known from its last fragment (0 before)
  uint32_t held_blocks;    // blocks held
  uint64_t blocks[kBlockWords];
  uint8_t state;           // State
  bool completed;          // the datagram `key` was made whole: fragments of it that come again are ignored
  uint32_t completed_end;  // its IP payload length (its payload bytes stay in `payload` until the slot is reused)
  bool restarted;          // a first fragment of other bytes replaced the bytes of an earlier datagram `key`
  // The datagrams so replaced while this one is collected, by the hash of their first fragment: each is counted
  // as given up once the slot is done with, unless the datagram made whole is the one replaced.
  static constexpr size_t kMaxReplaced = 4;
  uint8_t replaced_count;
  uint64_t replaced[kMaxReplaced];
  uint8_t print_count;     // the fragments held, in prints
  bool prints_overflow;    // more fragments than kMaxPrints added bytes
  FragmentPrint prints[kMaxPrints];
  uint8_t udp_header[8];   // the first fragment's UDP header, to compare a repeated first fragment with
  uint8_t payload[kMaxPacketSize];
};

// Why a frame gave no payload (counted; the frame is logged once by add_frame).
enum class FrameVerdict {
  kPayload,       // a datagram is complete
  kPending,       // a fragment was stored; more are expected
  kMalformed,     // too short for its IPv4 header, not IPv4, not UDP, bad IHL or total length
  kPortMismatch,  // a datagram to another port
  kDiscarded,     // a fragment of a datagram given up, bytes that differ from those held, or above 65536 bytes
  kTruncated,     // captured short of its IPv4 total length (not logged here: the caller decides)
  kRepeated,      // a fragment whose bytes are held already, or of a datagram made whole: ignored
};

const char* to_string(FrameVerdict verdict);

class Ipv4UdpReassembler {
 public:
  static constexpr size_t kSlotCount = 64;
  // Datagrams made whole that are remembered (key and fragments), so that a fragment of one that comes again after
  // its slot was taken by another is still known for a repeat.
  static constexpr size_t kRecentWhole = 256;
  // Datagrams given up that are remembered, so that their later fragments are dropped; each for kGivenUpFrames
  // frames (a sender that reuses an identification does so much later).
  static constexpr size_t kGivenUp = 64;
  static constexpr uint64_t kGivenUpFrames = 4096;
  static constexpr size_t kEthernetHeaderSize = 14;
  static constexpr size_t kIpv4MinHeaderSize = 20;
  static constexpr size_t kUdpHeaderSize = 8;

  Ipv4UdpReassembler(uint16_t data_port, uint16_t message_port, uint16_t status_port);
  Ipv4UdpReassembler(const Ipv4UdpReassembler&) = delete;
  Ipv4UdpReassembler& operator=(const Ipv4UdpReassembler&) = delete;

  // One captured frame of captured_length bytes. With kPayload, *complete is the slot holding the whole UDP
  // payload (valid until release() or the next add_frame); otherwise *complete is null.
  FrameVerdict add_frame(const uint8_t* frame, size_t captured_length, ReassemblySlot** complete);
  // Done with a payload handed out: its slot forgets the datagram (expected offset and length 0).
  static void release(ReassemblySlot* slot);
  // Gives up every datagram still being collected (the end of a round); with `count` each counts in abandoned().
  // Every slot is free afterwards, and nothing made whole or given up is remembered.
  void finish(bool count = true);

  uint64_t count(FrameVerdict verdict) const { return counts_[static_cast<int>(verdict)]; }
  // Fragmented datagrams given up so far (see above).
  uint64_t abandoned() const { return abandoned_; }
  // Copies of fragmented datagrams made whole that came again, every fragment of them (see above).
  uint64_t duplicates() const { return duplicates_; }
  // The last frame added was a fragment of a datagram still being collected: the next frame may be its next one.
  bool awaits_fragment() const;

 private:
  // A datagram made whole: its key, the prints of its fragments and the copies of it counted.
  struct RecentWhole {
    DatagramKey key;
    uint8_t print_count;
    bool prints_overflow;
    uint32_t duplicates;
    FragmentPrint prints[ReassemblySlot::kMaxPrints];
  };
  // A datagram given up; a frame cut inside its addresses names it by the first `known` of their 8 bytes.
  struct GivenUp {
    DatagramKey key;
    uint8_t known;
    uint64_t frame;  // the frame's number when it was given up
  };

  FrameVerdict add_fragment(const uint8_t* data, uint32_t length, const DatagramKey& key, uint32_t offset, bool more,
                            ReassemblySlot** complete);
  // The held bytes of [offset, end) of the IP payload equal those of `ip` (the fragment's IP payload).
  static bool same_as_held(const ReassemblySlot& slot, const uint8_t* ip, uint32_t offset, uint32_t end);
  // Stores the fragment's bytes; the blocks newly held.
  static uint32_t hold(ReassemblySlot* slot, const uint8_t* ip, uint32_t offset, uint32_t end);
  // Forgets every byte held (the slot keeps its key and state).
  static void forget_bytes(ReassemblySlot* slot);
  // The print of the slot's first fragment (offset 0), or null.
  static const FragmentPrint* first_print(const ReassemblySlot& slot);
  // Counts the datagrams the slot's datagram replaced as given up, but the one whose first fragment hash is
  // *whole_first (the datagram made whole; null: none was).
  void settle_replaced(ReassemblySlot* slot, const uint64_t* whole_first);
  // The slot that holds `key` (collecting it, or the one that made it whole last), or null.
  ReassemblySlot* slot_of(const DatagramKey& key);
  const ReassemblySlot* slot_of(const DatagramKey& key) const;
  // The slot of `key`, taken for it when none holds it: a free slot, else the one used longest ago (a datagram
  // still being collected there is given up).
  ReassemblySlot* slot_for(const DatagramKey& key);
  // Gives up the datagram of the slot: its other fragments, also late ones, are dropped; the slot is free.
  void drop_rest(ReassemblySlot* slot);
  // Gives up the datagram `key` (the first `known` bytes of its addresses) for a fragment of it that cannot be
  // used: its other fragments are dropped. A datagram of another key keeps its slot.
  void give_up(const DatagramKey& key, uint8_t known = 8);
  // The datagram `key` was given up (counted already): its fragments are dropped.
  bool given_up(const DatagramKey& key, uint8_t known = 8) const;
  // The datagram `key` is the one its slot last made whole.
  bool made_whole(const DatagramKey& key) const;
  // The newest of the last kRecentWhole datagrams made whole under `key`, or null.
  RecentWhole* recently_whole(const DatagramKey& key);
  // The fragment [offset, end) of IP payload `ip` is one that made a datagram `key` of the last kRecentWhole whole,
  // the same bytes (a datagram of more fragments than kMaxPrints: any fragment of that key). Counts it as seen.
  bool repeats_recent(const DatagramKey& key, const uint8_t* ip, uint32_t offset, uint32_t end);
  // The fragment (as add_fragment takes it) repeats bytes of the datagram its slot last made whole.
  bool repeats_whole(const ReassemblySlot& slot, const uint8_t* data, uint32_t length, uint32_t offset,
                     bool more) const;
  // A fragment [offset, end) of the datagram `whole` came again; once every one did, the datagram counts as a
  // duplicate.
  void count_repeat(RecentWhole* whole, uint32_t offset, uint32_t end);
  static void count_copies(RecentWhole* whole, uint64_t* duplicates);

  const uint16_t ports_[3];
  std::unique_ptr<ReassemblySlot[]> slots_;  // kSlotCount fragment slots, then the slot of unfragmented datagrams
  uint64_t counts_[7] = {};
  uint64_t abandoned_ = 0;
  uint64_t duplicates_ = 0;
  // Frames added, numbering them for the slots' use and the given-up ring.
  uint64_t frames_ = 0;
  // The slot of the last frame added, when that was a fragment stored.
  const ReassemblySlot* pending_ = nullptr;
  // A ring of kRecentWhole datagrams made whole, the next at recent_next_.
  std::unique_ptr<RecentWhole[]> recent_whole_;
  size_t recent_count_ = 0;
  size_t recent_next_ = 0;
  std::unique_ptr<GivenUp[]> given_up_;  // a ring of kGivenUp datagrams given up, the next at given_up_next_
  size_t given_up_count_ = 0;
  size_t given_up_next_ = 0;
};

}  // namespace zelvar
