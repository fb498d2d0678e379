// The model the capture property tests compare a replay with: from what each record of a capture is (which copy
// of which datagram, which fragment, cut or not), never from its bytes, which datagrams the client library
// delivers and counts, and what the callback processor makes of each data packet it delivers.
//
// The library: a datagram in one piece is delivered at each record of it. A fragmented one is collected per copy
// (records of one copy share their identification and addresses) and delivered at the fragment that makes it
// whole; the library remembers the last kRecentWhole datagrams made whole, and a fragment of one of them that
// comes again (also cut by the capture) is ignored: once each of its fragments came again, the datagram counts as
// a duplicate. A copy never made whole is incomplete. Records of another sender are not for us, and so is the first
// fragment of a datagram to another port (the rest of it is dropped with it).
//
// The processor, in the order the library delivers: the frame at which the stream is joined is noted and never
// published; a packet of the bytes of one taken in the current frame or a frame remembered (the last
// kClosedFrames closed) is a duplicate; a packet under a taken (idx, sub_idx) with other bytes, a silence of more
// than a second in the LiDAR's time (unless the packet is of the current frame above every sub_idx it took: the
// LiDAR's clock stepped), or three packets in order from a frame start behind every frame remembered
// of the run (duplicates and late packets among them aside) start a new run; a packet sent before the current run's
// first (when that came later than every one before it), of a frame remembered from an earlier run under a sub_idx that
// run did not take, is late; so is a packet of a frame closed of the run (not taken), or of a frame skipped over; a
// packet of a later frame opens it. A scan short of its frame lacks the packets up to its last sub-frame (or, when that
// never came, up to the length of the last frame whose last sub-frame came) that it does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capture_model {

using Bytes = std::vector<std::uint8_t>;

// Fragmented datagrams made whole that the library remembers.
constexpr std::size_t kRecentWhole = 256;

// One datagram as the LiDAR sent it.
struct Datagram {
  Bytes payload;
  bool data = false;  // a data packet (else a message or status packet)
  std::uint64_t idx = 0;
  std::uint16_t sub_idx = 0;
  bool last = false;   // the last sub-frame of its frame
  double time_us = 0;  // its start_time_us
  int run = 0;         // the LiDAR's run (a restart begins the next one)
};

enum class RecordKind : std::uint8_t {
  kOurs,       // a frame of a LiDAR datagram to our port
  kForeign,    // a frame of another sender, or of the LiDAR to another port in one piece
  kOtherPort,  // a fragment of a copy of a LiDAR datagram to another port
};

// One record of the capture: fragment `fragment` of `fragments` of copy `copy` of datagram `datagram`.
struct Record {
  Bytes frame;
  int datagram = -1;  // -1: another sender's frame
  int fragment = 0;
  int fragments = 1;
  int copy = 0;                     // records of one copy share their identification and addresses
  bool pinned = false;              // the generator's: repeated or swapped, it would join another datagram's fragments
  std::size_t captured = SIZE_MAX;  // bytes stored, when the capture cut the frame
  RecordKind kind = RecordKind::kOurs;
  bool Cut() const { return captured < frame.size(); }
};

// A scan the processor closes: its datagrams in order, and what it lacks.
struct Scan {
  std::vector<int> datagrams;
  std::uint64_t missing = 0;
  bool length_known = true;  // its last sub-frame, or the last one of an earlier frame, came
};

struct Expected {
  // The library.
  std::uint64_t delivered = 0;   // datagrams delivered
  std::uint64_t incomplete = 0;  // fragmented copies never made whole
  std::uint64_t not_for_us = 0;
  std::uint64_t duplicate = 0;  // fragmented datagrams that came again whole
  // The processor.
  std::uint64_t processor_duplicate = 0;
  std::uint64_t late = 0;
  std::uint64_t joined = 0;  // packets of the joined frame
  std::vector<Scan> scans;   // closed by a later frame: published
  std::vector<int> open;     // the last frame's packets, never closed
  std::uint64_t missing() const;
  std::string error;  // a record the model cannot tell (the generator must not make it)
};

Expected Model(const std::vector<Record>& records, const std::vector<Datagram>& datagrams);

}  // namespace capture_model
