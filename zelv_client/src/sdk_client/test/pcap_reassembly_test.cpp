// UDP payloads out of captured frames: bounds of every header, port test and fragment reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ipv4_udp_reassembler.h"
#include "test_log_capture.h"
#include "zelv_lidar_sim/capture_writer.h"

namespace zelvar {
namespace {

using zelv_sim::Frame;
using zelv_sim::kEthernetHeaderSize;

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

std::vector<Frame> frames_of(const std::vector<uint8_t>& payload, uint16_t port, uint16_t id, size_t mtu,
                             const std::string& destination = "127.0.0.1") {
  zelv_sim::UdpDatagramSpec spec;
  spec.dst_ip = destination;
  spec.dst_port = port;
  spec.ip_id = id;
  spec.mtu = mtu;
  std::vector<Frame> frames;
  std::string error;
  EXPECT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
  return frames;
}

class ReassemblerTest : public testing::LogCaptureTest {
 protected:
  FrameVerdict add(const Frame& frame, size_t captured = SIZE_MAX) {
    complete_ = nullptr;
    return reassembler_.add_frame(frame.data(), captured < frame.size() ? captured : frame.size(), &complete_);
  }
  std::vector<uint8_t> payload() const {
    return complete_ == nullptr ? std::vector<uint8_t>()
                                : std::vector<uint8_t>(complete_->payload, complete_->payload + complete_->length);
  }
  std::string logs() { return out_.drain() + err_.drain(); }

  Ipv4UdpReassembler reassembler_{8010, 8011, 8012};
  ReassemblySlot* complete_ = nullptr;
};

TEST_F(ReassemblerTest, WholeDatagramsToTheThreePorts) {
  for (uint16_t port : {8010, 8011, 8012}) {
    const auto bytes = pattern(300, static_cast<uint8_t>(port));
    const auto frames = frames_of(bytes, port, 5, 0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(add(frames[0]), FrameVerdict::kPayload);
    EXPECT_EQ(payload(), bytes);
  }
  const auto other = frames_of(pattern(10, 1), 9999, 6, 0);
  EXPECT_EQ(add(other[0]), FrameVerdict::kPortMismatch);
  EXPECT_NE(logs().find("udp packet port does not match (9999), data is discarded"), std::string::npos);
}

TEST_F(ReassemblerTest, ThreeFragmentsInOrderMakeOnePayload) {
  const auto bytes = pattern(2500, 3);
  const auto frames = frames_of(bytes, 8010, 77, 1000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(add(frames[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[1]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[2]), FrameVerdict::kPayload);
  EXPECT_EQ(payload(), bytes);
  Ipv4UdpReassembler::release(complete_);

  // The slot is free for the next datagram with the same identification.
  const auto again = pattern(2500, 9);
  const auto frames2 = frames_of(again, 8010, 77, 1000);
  for (size_t i = 0; i + 1 < frames2.size(); ++i) EXPECT_EQ(add(frames2[i]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames2.back()), FrameVerdict::kPayload);
  EXPECT_EQ(payload(), again);
}

TEST_F(ReassemblerTest, AMissingMiddleFragmentCostsTheDatagramALateOneNothing) {
  const auto frames = frames_of(pattern(2500, 3), 8010, 78, 1000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(add(frames[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[2]), FrameVerdict::kPending) << "the middle one may still come";
  EXPECT_EQ(add(frames[1]), FrameVerdict::kPayload);
  EXPECT_EQ(payload(), pattern(2500, 3));
  Ipv4UdpReassembler::release(complete_);
  EXPECT_EQ(reassembler_.abandoned(), 0u);

  // Never: the datagram is given up at the end, counted once.
  const auto other = frames_of(pattern(2500, 4), 8010, 79, 1000);
  EXPECT_EQ(add(other[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(other[2]), FrameVerdict::kPending);
  reassembler_.finish();
  EXPECT_NE(logs().find("id 79 incomplete at the end of the capture, data is discarded"), std::string::npos);
  EXPECT_EQ(reassembler_.abandoned(), 1u) << "one datagram, counted once";
}

// Fragments that come twice cost nothing when their bytes are those held; bytes that differ cost the datagram.
TEST_F(ReassemblerTest, RepeatedFragmentsAreIgnoredConflictingOnesCost) {
  struct Case {
    const char* name;
    std::vector<int> order;  // fragment numbers; -2 is fragment 1 with a byte changed
    std::vector<FrameVerdict> verdicts;
    bool whole;
    uint64_t abandoned;
  };
  using V = FrameVerdict;
  const Case cases[] = {
      {"middle fragment twice", {0, 1, 1, 2}, {V::kPending, V::kPending, V::kRepeated, V::kPayload}, true, 0},
      {"first fragment twice", {0, 0, 1, 2}, {V::kPending, V::kRepeated, V::kPending, V::kPayload}, true, 0},
      {"last fragment again after the datagram was whole",
       {0, 1, 2, 2},
       {V::kPending, V::kPending, V::kPayload, V::kRepeated},
       true,
       0},
      {"the whole datagram again",
       {0, 1, 2, 0, 1, 2},
       {V::kPending, V::kPending, V::kPayload, V::kRepeated, V::kRepeated, V::kRepeated},
       true,
       0},
      {"middle fragment again with other bytes",
       {0, 1, -2, 2},
       {V::kPending, V::kPending, V::kDiscarded, V::kDiscarded},
       false,
       1},
  };
  for (const Case& c : cases) {
    Ipv4UdpReassembler reassembler{8010, 8011, 8012};
    const auto bytes = pattern(2500, 5);
    const auto frames = frames_of(bytes, 8010, 90, 1000);
    ASSERT_EQ(frames.size(), 3u);
    Frame changed = frames[1];
    changed[changed.size() - 1] ^= 0x40;  // payload bytes; the IPv4 header is untouched
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.order.size(); ++i) {
      const Frame& frame = c.order[i] == -2 ? changed : frames[static_cast<size_t>(c.order[i])];
      ReassemblySlot* slot = nullptr;
      EXPECT_EQ(reassembler.add_frame(frame.data(), frame.size(), &slot), c.verdicts[i]) << c.name << ", frame " << i;
      if (slot != nullptr) {
        got.assign(slot->payload, slot->payload + slot->length);
        Ipv4UdpReassembler::release(slot);
      }
    }
    EXPECT_EQ(got == bytes, c.whole) << c.name;
    reassembler.finish();
    EXPECT_EQ(reassembler.abandoned(), c.abandoned) << c.name;
  }
  logs();
}

// After a datagram's slot went to another identification, a fragment of it that comes again is still ignored, and a
// new datagram under the same identification (a sender that started its identifications again) is made whole.
TEST_F(ReassemblerTest, AReusedIdentificationIsANewDatagramOnceItsSlotWasTaken) {
  const auto first = pattern(2500, 3);
  const auto again = pattern(2500, 8);
  const auto frames = frames_of(first, 8010, 90, 1000);
  const auto reused = frames_of(again, 8010, 90, 1000);
  const auto other = frames_of(pattern(2500, 4), 8010, 90 + Ipv4UdpReassembler::kSlotCount, 1000);
  for (const auto* datagram : {&frames, &other}) {
    for (size_t i = 0; i + 1 < datagram->size(); ++i) EXPECT_EQ(add((*datagram)[i]), FrameVerdict::kPending);
    EXPECT_EQ(add(datagram->back()), FrameVerdict::kPayload);
    Ipv4UdpReassembler::release(complete_);
  }
  EXPECT_EQ(add(frames[1]), FrameVerdict::kRepeated) << "a copy of a fragment delivered";
  for (size_t i = 0; i + 1 < reused.size(); ++i) EXPECT_EQ(add(reused[i]), FrameVerdict::kPending) << i;
  EXPECT_EQ(add(reused.back()), FrameVerdict::kPayload);
  EXPECT_EQ(payload(), again);
  Ipv4UdpReassembler::release(complete_);
  reassembler_.finish();
  EXPECT_EQ(reassembler_.abandoned(), 0u);
  logs();
}

// A fragment with more to follow that ends inside an 8-byte block leaves bytes that no fragment holds: the datagram
// is lost, never made whole with what the slot held before.
TEST_F(ReassemblerTest, AFragmentEndingInsideABlockCostsTheDatagram) {
  auto frames = frames_of(pattern(2500, 3), 8010, 91, 1000);
  ASSERT_EQ(frames.size(), 3u);
  Frame& first = frames[0];
  first.resize(first.size() - 4);
  const size_t total = first.size() - kEthernetHeaderSize;
  first[kEthernetHeaderSize + 2] = static_cast<uint8_t>(total >> 8);
  first[kEthernetHeaderSize + 3] = static_cast<uint8_t>(total);
  for (const Frame& frame : frames) EXPECT_EQ(add(frame), FrameVerdict::kDiscarded);
  EXPECT_NE(logs().find("ends inside an 8-byte block"), std::string::npos);
  reassembler_.finish();
  EXPECT_EQ(reassembler_.abandoned(), 1u);
}

// Datagrams are told apart by source, destination, protocol and identification: the LiDAR's datagram to us and its
// copy to another host under the same identification, fragments interleaved, are two datagrams, each made whole;
// so are datagrams whose identifications share their low bits.
TEST_F(ReassemblerTest, InterleavedDatagramsOfOneIdentificationToTwoHostsAreBothMadeWhole) {
  struct Case {
    const char* name;
    uint16_t other_id;
    const char* other_host;
  } cases[] = {{"another host, the same identification", 10, "127.0.0.2"},
               {"this host, an identification 64 higher", 10 + 64, "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4UdpReassembler reassembler{8010, 8011, 8012};
    const auto ours = frames_of(pattern(2000, 1), 8010, 10, 1000);
    const auto other = frames_of(pattern(2000, 2), 8010, c.other_id, 1000, c.other_host);
    ASSERT_EQ(ours.size(), 3u);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < ours.size(); ++i) {
      for (const Frame* frame : {&ours[i], &other[i]}) {
        ReassemblySlot* slot = nullptr;
        const FrameVerdict verdict = reassembler.add_frame(frame->data(), frame->size(), &slot);
        EXPECT_EQ(verdict, i + 1 < ours.size() ? FrameVerdict::kPending : FrameVerdict::kPayload) << i;
        if (slot == nullptr) continue;
        payloads.emplace_back(slot->payload, slot->payload + slot->length);
        Ipv4UdpReassembler::release(slot);
      }
    }
    EXPECT_EQ(payloads, (std::vector<std::vector<uint8_t>>{pattern(2000, 1), pattern(2000, 2)}));
    reassembler.finish();
    EXPECT_EQ(reassembler.abandoned(), 0u);
    EXPECT_EQ(reassembler.duplicates(), 0u);
  }
  logs();
}

// More datagrams in progress at once than there are slots: the one added to longest ago is given up, counted
// once, and the rest of it is dropped.
TEST_F(ReassemblerTest, ADatagramBeyondTheSlotsGivesUpTheOneAddedToLongestAgo) {
  std::vector<std::vector<Frame>> datagrams;
  for (uint16_t id = 100; id < 100 + Ipv4UdpReassembler::kSlotCount + 1; ++id) {
    datagrams.push_back(frames_of(pattern(2000, static_cast<uint8_t>(id)), 8010, id, 1000));
  }
  for (const auto& frames : datagrams) EXPECT_EQ(add(frames[0]), FrameVerdict::kPending);
  EXPECT_NE(logs().find("id 164 != expect_id 100, data is discarded"), std::string::npos);
  EXPECT_EQ(reassembler_.abandoned(), 1u);
  EXPECT_EQ(add(datagrams[0][1]), FrameVerdict::kDiscarded) << "the rest of the datagram given up";
  EXPECT_EQ(add(datagrams[0][2]), FrameVerdict::kDiscarded);
  for (size_t d = 1; d < datagrams.size(); ++d) {
    EXPECT_EQ(add(datagrams[d][1]), FrameVerdict::kPending) << d;
    EXPECT_EQ(add(datagrams[d][2]), FrameVerdict::kPayload) << d;
    EXPECT_EQ(payload(), pattern(2000, static_cast<uint8_t>(100 + d))) << d;
    Ipv4UdpReassembler::release(complete_);
  }
  EXPECT_EQ(reassembler_.abandoned(), 1u);
  // What is still being collected at the end counts too.
  EXPECT_EQ(add(frames_of(pattern(2000, 3), 8010, 11, 1000)[0]), FrameVerdict::kPending);
  reassembler_.finish();
  EXPECT_EQ(reassembler_.abandoned(), 2u);
}

// A fragmented datagram that comes again, every fragment of it (a capture of both ends of a link merged, a mirror
// port), is a duplicate, counted once a copy; a fragment alone that comes again is not. A copy cut by the capture
// counts as a copy; so does one whose datagram's slot went to other datagrams since.
TEST_F(ReassemblerTest, ARepeatedFragmentedDatagramIsCountedAsADuplicate) {
  struct Case {
    const char* name;
    std::vector<int> order;  // fragments of the datagram; 10 + n: fragment n captured cut short; -1: 64 others
    uint64_t duplicates;
  };
  const Case cases[] = {
      {"the whole datagram again", {0, 1, 2, 0, 1, 2}, 1},
      {"two copies interleaved", {0, 0, 1, 1, 2, 2}, 1},
      {"two copies, the second one's last fragment first", {0, 2, 1, 2, 0, 1}, 1},
      {"three copies", {0, 1, 2, 1, 0, 2, 2, 1, 0}, 2},
      {"one fragment again", {0, 1, 2, 1}, 0},
      {"one fragment again, and its first once more", {0, 1, 0, 2, 1}, 0},
      {"a copy whose middle fragment was cut by the capture", {0, 1, 2, 0, 11, 2}, 1},
      {"a copy after the slot went to 64 other datagrams", {0, 1, 2, -1, 2, 0, 1}, 1},
  };
  const auto bytes = pattern(2500, 5);
  const auto frames = frames_of(bytes, 8010, 90, 1000);
  ASSERT_EQ(frames.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv4UdpReassembler reassembler{8010, 8011, 8012};
    uint64_t payloads = 0;
    const auto feed = [&](const Frame& frame, size_t captured) {
      ReassemblySlot* slot = nullptr;
      const FrameVerdict verdict = reassembler.add_frame(frame.data(), std::min(captured, frame.size()), &slot);
      if (slot != nullptr) {
        ++payloads;
        Ipv4UdpReassembler::release(slot);
      }
      return verdict;
    };
    for (const int n : c.order) {
      if (n == -1) {
        for (uint16_t id = 200; id < 200 + Ipv4UdpReassembler::kSlotCount; ++id) {
          for (const Frame& frame : frames_of(pattern(1500, 1), 8010, id, 1000)) feed(frame, SIZE_MAX);
        }
        continue;
      }
      const Frame& frame = frames[static_cast<size_t>(n % 10)];
      const FrameVerdict verdict = feed(frame, n >= 10 ? frame.size() - 100 : SIZE_MAX);
      EXPECT_NE(verdict, FrameVerdict::kTruncated) << "a cut copy of a fragment delivered is not cut short";
    }
    EXPECT_EQ(payloads, 1u + (std::find(c.order.begin(), c.order.end(), -1) != c.order.end() ? 64u : 0u));
    EXPECT_EQ(reassembler.duplicates(), c.duplicates);
    reassembler.finish();
    EXPECT_EQ(reassembler.abandoned(), 0u);
  }
  logs();
}

// A fragmented datagram that is given up by its own frame (to another port, or cut short) while another one is
// being collected in the same slot costs only itself: its other fragments are dropped, the other datagram is
// made whole.
TEST_F(ReassemblerTest, AGivenUpDatagramLeavesTheOneCollectedInItsSlotAlone) {
  struct Case {
    const char* name;
    uint16_t port;
    size_t captured;  // of the given-up datagram's first fragment
    FrameVerdict verdict;
  } cases[] = {{"to another port", 9999, SIZE_MAX, FrameVerdict::kPortMismatch},
               {"its first fragment cut short", 8010, 500, FrameVerdict::kTruncated},
               {"its first fragment cut below its IPv4 header", 8010, 30, FrameVerdict::kMalformed}};
  uint16_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = frames_of(pattern(2000, 1), 8010, id, 1000);
    const auto other = frames_of(pattern(2000, 2), c.port, static_cast<uint16_t>(id + 64), 1000);
    ASSERT_EQ(other.size(), 3u);
    const uint64_t abandoned = reassembler_.abandoned();
    EXPECT_EQ(add(ours[0]), FrameVerdict::kPending);
    EXPECT_EQ(add(other[0], c.captured), c.verdict);
    EXPECT_EQ(add(ours[1]), FrameVerdict::kPending);
    EXPECT_EQ(add(other[1]), FrameVerdict::kDiscarded);
    EXPECT_EQ(add(other[2], c.captured), FrameVerdict::kDiscarded) << "lost already: not lost again";
    EXPECT_EQ(add(ours[2]), FrameVerdict::kPayload);
    EXPECT_EQ(payload(), pattern(2000, 1));
    Ipv4UdpReassembler::release(complete_);
    EXPECT_EQ(reassembler_.abandoned(), abandoned) << "the given-up datagram is its frame's to count";
    id = static_cast<uint16_t>(id + 1);
  }
}

TEST_F(ReassemblerTest, RestartedFirstFragmentReassemblesNewData) {
  const auto frames = frames_of(pattern(2500, 4), 8010, 90, 1000);
  const auto other = frames_of(pattern(2500, 6), 8010, 90, 1000);
  EXPECT_EQ(add(frames[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[1]), FrameVerdict::kPending);
  // The same first fragment again changes nothing; one of other bytes starts the datagram again.
  EXPECT_EQ(add(frames[0]), FrameVerdict::kRepeated);
  EXPECT_EQ(reassembler_.abandoned(), 0u);
  EXPECT_EQ(add(other[0]), FrameVerdict::kPending);
  EXPECT_NE(logs().find("offset 0 != expect_offset 1952, reassemble new data"), std::string::npos);
  EXPECT_EQ(add(other[1]), FrameVerdict::kPending);
  EXPECT_EQ(add(other[2]), FrameVerdict::kPayload);
  EXPECT_EQ(payload(), pattern(2500, 6));
  EXPECT_EQ(reassembler_.abandoned(), 1u) << "the datagram whose two fragments it replaced is lost";
  Ipv4UdpReassembler::release(complete_);
  EXPECT_EQ(add(frames[2]), FrameVerdict::kDiscarded) << "the rest of the datagram replaced, counted already";
  reassembler_.finish();
  EXPECT_EQ(reassembler_.abandoned(), 1u);
}

// A first fragment stored twice, with the first fragment of another datagram under the same identification
// between the two (a lone fragment whose datagram lost the rest): the datagram replaced is collected again and made
// whole, and only the other one is lost.
TEST_F(ReassemblerTest, AFirstFragmentStoredAgainAfterAnotherOfItsIdentificationCostsOnlyTheOther) {
  const auto frames = frames_of(pattern(2500, 4), 8010, 91, 1000);
  const auto lone = frames_of(pattern(2500, 9), 8010, 91, 1000);
  EXPECT_EQ(add(frames[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(lone[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[1]), FrameVerdict::kPending);
  EXPECT_EQ(add(frames[2]), FrameVerdict::kPayload);
  EXPECT_EQ(payload(), pattern(2500, 4));
  Ipv4UdpReassembler::release(complete_);
  EXPECT_EQ(reassembler_.abandoned(), 1u) << "the lone fragment's datagram only";
  reassembler_.finish();
  EXPECT_EQ(reassembler_.abandoned(), 1u);
}

// Fragments may add up to more than one slot holds: the datagram is dropped, the slot cleared.
TEST_F(ReassemblerTest, ReassembledPayloadAbove65536IsDiscarded) {
  const auto head = frames_of(pattern(65000, 5), 8010, 33, 40028);
  ASSERT_EQ(head.size(), 2u);
  Frame middle = head[1];
  middle[kEthernetHeaderSize + 6] |= 0x20;  // more fragments follow
  const size_t next_offset = 40008 + (middle.size() - kEthernetHeaderSize - 20);
  Frame tail = head[1];
  tail.resize(kEthernetHeaderSize + 20 + 1600);
  tail[kEthernetHeaderSize + 2] = static_cast<uint8_t>((20 + 1600) >> 8);
  tail[kEthernetHeaderSize + 3] = static_cast<uint8_t>(20 + 1600);
  tail[kEthernetHeaderSize + 6] = static_cast<uint8_t>((next_offset / 8) >> 8);
  tail[kEthernetHeaderSize + 7] = static_cast<uint8_t>(next_offset / 8);
  EXPECT_EQ(add(head[0]), FrameVerdict::kPending);
  EXPECT_EQ(add(middle), FrameVerdict::kPending);
  EXPECT_EQ(add(tail), FrameVerdict::kDiscarded);
  EXPECT_NE(logs().find("packet buffer does not have enough space, 65000 + 1600 > 65536"), std::string::npos);
  EXPECT_EQ(reassembler_.abandoned(), 1u);
  EXPECT_EQ(add(head[0]), FrameVerdict::kDiscarded) << "what comes of that datagram is dropped, not counted again";
  EXPECT_EQ(reassembler_.abandoned(), 1u);
  EXPECT_EQ(add(frames_of(pattern(65000, 5), 8010, 33 + 64, 40028)[0]), FrameVerdict::kPending)
      << "another datagram takes the slot";
}

// Frames are read only within their captured bytes (run under the sanitizers).
TEST_F(ReassemblerTest, ShortAndMalformedFramesAreSkipped) {
  const Frame whole = frames_of(pattern(200, 6), 8010, 40, 0)[0];
  const Frame fragment = frames_of(pattern(2500, 6), 8010, 41, 1000)[1];
  auto changed = [](Frame frame, size_t at, uint8_t value) {
    frame[at] = value;
    return frame;
  };
  const size_t ip = kEthernetHeaderSize;
  struct Case {
    const char* name;
    Frame frame;
    size_t captured;
    FrameVerdict verdict;
  } cases[] = {
      {"empty", Frame{}, 0, FrameVerdict::kMalformed},
      {"ethernet only", whole, 14, FrameVerdict::kMalformed},
      {"one byte short of the IPv4 header", whole, 33, FrameVerdict::kMalformed},
      {"cut inside the UDP header", whole, 41, FrameVerdict::kTruncated},
      {"ARP", changed(whole, 13, 0x06), SIZE_MAX, FrameVerdict::kMalformed},
      {"IPv6 version nibble", changed(whole, ip, 0x65), SIZE_MAX, FrameVerdict::kMalformed},
      {"IHL 4", changed(whole, ip, 0x44), SIZE_MAX, FrameVerdict::kMalformed},
      {"IHL 15 beyond the frame", changed(changed(whole, ip, 0x4F), ip + 2, 0), 60, FrameVerdict::kTruncated},
      {"TCP", changed(whole, ip + 9, 6), SIZE_MAX, FrameVerdict::kMalformed},
      {"total length below the headers", changed(changed(whole, ip + 2, 0), ip + 3, 27), SIZE_MAX,
       FrameVerdict::kMalformed},
      {"later fragment of header only", fragment, 34, FrameVerdict::kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the captured bytes, so that the sanitizers catch any read beyond them.
    const size_t n = c.captured < c.frame.size() ? c.captured : c.frame.size();
    std::vector<uint8_t> captured(c.frame.begin(), c.frame.begin() + static_cast<long>(n));
    ReassemblySlot* slot = nullptr;
    EXPECT_EQ(reassembler_.add_frame(captured.empty() ? nullptr : captured.data(), captured.size(), &slot), c.verdict);
    EXPECT_EQ(slot, nullptr);
  }
  EXPECT_EQ(reassembler_.count(FrameVerdict::kMalformed), 8u);
  EXPECT_EQ(reassembler_.count(FrameVerdict::kTruncated), 3u);
}

// A datagram carries whole packets: a frame the capture cut short of its IPv4 length gives no payload at all.
TEST_F(ReassemblerTest, FrameCutShortOfItsIpv4LengthIsTruncated) {
  const auto bytes = pattern(500, 8);
  const Frame frame = frames_of(bytes, 8010, 50, 0)[0];
  ReassemblySlot* slot = nullptr;
  for (const size_t captured : {frame.size() - 1, size_t{14 + 20 + 8 + 123}}) {
    SCOPED_TRACE(captured);
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(captured));
    EXPECT_EQ(reassembler_.add_frame(cut.data(), cut.size(), &slot), FrameVerdict::kTruncated);
    EXPECT_EQ(slot, nullptr);
  }
  EXPECT_EQ(reassembler_.add_frame(frame.data(), frame.size(), &slot), FrameVerdict::kPayload) << "whole again";

  // A cut first fragment loses its datagram: the later fragments do not continue a slot.
  const std::vector<Frame> fragments = frames_of(pattern(2500, 3), 8010, 52, 1000);
  ASSERT_EQ(fragments.size(), 3u);
  std::vector<uint8_t> cut_first(fragments[0].begin(), fragments[0].end() - 1);
  EXPECT_EQ(reassembler_.add_frame(cut_first.data(), cut_first.size(), &slot), FrameVerdict::kTruncated);
  EXPECT_EQ(add(fragments[1]), FrameVerdict::kDiscarded);
  EXPECT_EQ(add(fragments[2]), FrameVerdict::kDiscarded);
  EXPECT_EQ(reassembler_.count(FrameVerdict::kTruncated), 3u);

  // A cut frame to another port is only that.
  const Frame other = frames_of(bytes, 9999, 53, 0)[0];
  EXPECT_EQ(reassembler_.add_frame(other.data(), 14 + 20 + 8 + 10, &slot), FrameVerdict::kPortMismatch);

  // Ethernet padding behind a small datagram is not payload.
  Frame padded = frames_of(pattern(4, 1), 8010, 51, 0)[0];
  padded.resize(60, 0);
  ASSERT_EQ(reassembler_.add_frame(padded.data(), padded.size(), &slot), FrameVerdict::kPayload);
  EXPECT_EQ(slot->length, 4u);
}

}  // namespace
}  // namespace zelvar
