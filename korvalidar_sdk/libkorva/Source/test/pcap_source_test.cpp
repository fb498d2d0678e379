// PcapSource against captures written by the emulator's capture writer (independent of PcapRecorder).
#include "korva/lidar/pcap_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korva_lidar_sim/capture_writer.h"
#include "korva_lidar_sim/datagrams.h"
#include "test_support/scratch_dir.h"

namespace korva::lidar {
namespace {

using korva_sim::BuildFrame;
using korva_sim::FrameKind;
using korva_sim::FrameOptions;
using korva_sim::PatternDatagram;
using Bytes = std::vector<std::uint8_t>;

// BuildFrame adds the link, IP and UDP headers around the payload. The default protocol 17 is UDP;
// the table passes 6 (TCP) to get a frame that PcapSource has to skip.
Bytes Frame(FrameKind kind, const Bytes& payload, std::uint8_t protocol = 17) {
  FrameOptions options;
  options.kind = kind;
  options.protocol = protocol;
  return BuildFrame(options, payload.data(), payload.size());
}

// Checks with EXPECT, as ASSERT cannot be used in a function that returns a value. The writer is
// closed before the path is returned, so a test opens a finished file. Frame i is stamped i * 100,
// which keeps the times in file order.
std::string WriteCapture(const test_support::ScratchDir& dir, const std::string& name,
                         const std::vector<Bytes>& frames) {
  const std::string path = dir.File(name);
  korva_sim::CaptureWriter writer;
  std::string error;
  EXPECT_TRUE(writer.Open(path, &error)) << error;
  for (std::size_t i = 0; i < frames.size(); ++i) writer.WriteFrame(frames[i], i * 100);
  EXPECT_TRUE(writer.Close());
  return path;
}

// What one Receive gives: a payload, a skipped record or nothing.
struct Expected {
  int result;     // payload length, kReceiveSkipped or kReceiveNothing
  Bytes payload;  // for a payload
};
// The expected result is the payload length, as Receive returns the byte count on success.
Expected Payload(const Bytes& bytes) { return {static_cast<int>(bytes.size()), bytes}; }
const Expected kSkipped{kReceiveSkipped, {}};
const Expected kNothing{kReceiveNothing, {}};

// One capture file and what reading it from start to end must give, one Expected for each record.
struct CaptureCase {
  const char* name;
  std::vector<Bytes> frames;
  std::vector<Expected> expected;  // followed by two kNothing (the end, for ever)
  std::string printed;             // standard output expected while reading
};

// The frame is taken by value, so the caller's copy stays intact and can serve as the good frame
// that follows. `at` must lie inside the frame; nothing checks it.
Bytes Patched(Bytes frame, std::size_t at, std::uint8_t value) {
  frame[at] = value;
  return frame;
}
// `size` must be below the frame's size: resize would otherwise append zeros instead of cutting.
Bytes Cut(Bytes frame, std::size_t size) {
  frame.resize(size);
  return frame;
}
// Adds zeros after the datagram without touching its length fields, as Ethernet does to fill up
// short frames.
Bytes Padded(Bytes frame, std::size_t extra) {
  frame.insert(frame.end(), extra, 0);
  return frame;
}

TEST(PcapSourceTest, CaptureTable) {
  const Bytes p100 = PatternDatagram(100, 0);
  const Bytes p1262 = PatternDatagram(1262, 1);
  const Bytes p10 = PatternDatagram(10, 2);
  const Bytes ipv4 = Frame(FrameKind::kIpv4, p100);
  // A frame of exactly 1501 captured bytes: IPv4 + UDP + 1459 payload bytes.
  const Bytes long_frame = Frame(FrameKind::kIpv4, PatternDatagram(1501 - 42, 3));
  // Guards the boundary case: 1501 is one byte over the largest capture read. Its 1459 payload
  // bytes would fit the 1500 bytes of room given below, so it is the captured length that gets it
  // skipped.
  ASSERT_EQ(long_frame.size(), 1501u);
  // The UDP header starts at 14 + 20 = 34 and its length field is at 38 and 39, high byte first. A
  // length of 4 is less than the 8 bytes of the header itself.
  Bytes udp_length_4 = ipv4;
  udp_length_4[38] = 0;
  udp_length_4[39] = 4;

  // Many cases end with a good frame, to show that a skipped record does not stop the reading.
  // Bytes 12 and 13 hold the EtherType, moved to 16 and 17 by a VLAN tag; patching 16 to 0x88
  // turns 0x0800 into 0x8800. Each short frame lacks one byte of a complete header: 14 for
  // Ethernet, 14 + 20 + 8 = 42 for IPv4, 62 for IPv6, 18 with the tag, then 46 and 66. The padded
  // frame has 30 bytes after its headers, but its UDP length of 18 leaves 10.
  const std::vector<CaptureCase> cases = {
      {"ipv4", {ipv4, Frame(FrameKind::kIpv4, p1262)}, {Payload(p100), Payload(p1262)}, ""},
      {"ipv6", {Frame(FrameKind::kIpv6, p100)}, {Payload(p100)}, ""},
      {"vlan ipv4", {Frame(FrameKind::kVlanIpv4, p100)}, {Payload(p100)}, ""},
      {"vlan ipv6", {Frame(FrameKind::kVlanIpv6, p1262)}, {Payload(p1262)}, ""},
      {"tcp skipped", {Frame(FrameKind::kIpv4, p100, 6), Frame(FrameKind::kIpv6, p100, 6), ipv4},
       {kSkipped, kSkipped, Payload(p100)}, ""},
      {"unknown ethertype", {Patched(Patched(ipv4, 12, 0x08), 13, 0x06), ipv4}, {kSkipped, Payload(p100)},
       "can not parser Ethernet data, type = 806 \n"},
      {"vlan with unknown inner type", {Patched(Frame(FrameKind::kVlanIpv4, p100), 16, 0x88)}, {kSkipped},
       "can not parser Ethernet data, type = 8800 \n"},
      {"1501 captured bytes skipped, next read", {long_frame, ipv4}, {kSkipped, Payload(p100)}, ""},
      {"short frames", {Bytes(13, 0), Cut(ipv4, 41), Cut(Frame(FrameKind::kIpv6, p100), 61),
                        Cut(Frame(FrameKind::kVlanIpv4, p100), 17), Cut(Frame(FrameKind::kVlanIpv4, p100), 45),
                        Cut(Frame(FrameKind::kVlanIpv6, p100), 65), ipv4},
       {kSkipped, kSkipped, kSkipped, kSkipped, kSkipped, kSkipped, Payload(p100)}, ""},
      {"ipv4 header with options (IHL 6)", {Patched(ipv4, 14, 0x46), ipv4}, {kSkipped, Payload(p100)}, ""},
      {"ethernet padding cut by the UDP length", {Padded(Frame(FrameKind::kIpv4, p10), 20)}, {Payload(p10)}, ""},
      {"UDP length below its header", {udp_length_4}, {kSkipped}, ""},
      {"empty payload", {Frame(FrameKind::kIpv4, {})}, {kSkipped}, ""},
      {"no records", {}, {}, ""},
  };
  test_support::ScratchDir dir("korva_pcap");
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same file name anew; the source of the case before is already
    // destroyed.
    PcapSource source(WriteCapture(dir, "case.pcap", c.frames));
    ASSERT_TRUE(source.Open());
    // Starts after Open, so that the comparison covers just what Receive prints.
    testing::internal::CaptureStdout();
    std::vector<Expected> expected = c.expected;
    expected.push_back(kNothing);
    expected.push_back(kNothing);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      UdpPacket packet;
      const int result = source.Receive(packet, 1500, 0, 1000);
      ASSERT_EQ(result, expected[i].result) << "receive " << i;
      // A skipped record or the end leaves nothing in the packet to compare.
      if (result > 0) {
        EXPECT_EQ(packet.packet_len, result);
        EXPECT_EQ(Bytes(packet.buffer, packet.buffer + result), expected[i].payload);
        EXPECT_EQ(source.last_udp_header().source_port, 10000);
        EXPECT_EQ(source.last_udp_header().destination_port, 2368);
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

// A recording stopped hard: the file ends inside its last record (in its frame, or in its header). The capture
// ends there for ever, the record's datagram counted as cut short with one line; an intact file counts none.
TEST(PcapSourceTest, ARecordCutByTheEndOfTheFileEndsTheCaptureCountedAsCutShort) {
  // Each record takes 158 bytes. Taking off 60 leaves the last one its header and 82 of 142 frame
  // bytes; taking off 150 leaves 8 of the 16 header bytes.
  const struct {
    const char* name;
    std::uintmax_t cut;  // bytes taken off the end; each record is 16 + 142 bytes
    std::uint64_t cut_short;
  } cases[] = {{"intact", 0, 0}, {"in the frame, 16 bytes after its header", 60, 1}, {"in the header", 150, 1}};
  const Bytes p100 = PatternDatagram(100, 0);
  test_support::ScratchDir dir("korva_pcap");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteCapture(dir, "cut.pcap", {Frame(FrameKind::kIpv4, p100),
                                                            Frame(FrameKind::kIpv4, p100), Frame(FrameKind::kIpv4, p100)});
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.cut);
    PcapSource source(path);
    ASSERT_TRUE(source.Open());
    // The capture spans the repeated reads at the end, so the exact comparison also shows that the
    // line is printed once.
    testing::internal::CaptureStdout();
    UdpPacket packet;
    EXPECT_EQ(source.Receive(packet, 1500, 0, 0), 100);
    EXPECT_EQ(source.Receive(packet, 1500, 0, 0), 100);
    // The third record is whole just in the intact file; in the others this read already finds the
    // end.
    if (c.cut == 0) {
      EXPECT_EQ(source.Receive(packet, 1500, 0, 0), 100);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(source.Receive(packet, 1500, 0, 0), kReceiveNothing);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              c.cut_short == 0 ? ""
                               : "capture " + path + ": the file ends inside record 3, its datagram is cut short\n");
    // Still 1 after three reads at the end: the cut record is not counted again.
    EXPECT_EQ(source.Counts().cut_short, c.cut_short);
  }
}

// The room is the second argument of Receive. 512 bytes do not fit in 100, so the record is
// skipped; a room far above the payload does not change the length returned.
TEST(PcapSourceTest, ReceiveNeverWritesMoreThanTheRoomGiven) {
  test_support::ScratchDir dir("korva_pcap");
  const Bytes p512 = PatternDatagram(512, 0);
  PcapSource source(WriteCapture(dir, "room.pcap", {Frame(FrameKind::kIpv4, p512), Frame(FrameKind::kIpv4, p512)}));
  ASSERT_TRUE(source.Open());
  UdpPacket packet;
  EXPECT_EQ(source.Receive(packet, 100, 0, 0), kReceiveSkipped);  // never cut short
  EXPECT_EQ(source.Receive(packet, 65535, 0, 0), 512);
}

TEST(PcapSourceTest, ReopenStartsFromTheFirstRecord) {
  test_support::ScratchDir dir("korva_pcap");
  const Bytes p100 = PatternDatagram(100, 0);
  PcapSource source(WriteCapture(dir, "again.pcap", {Frame(FrameKind::kIpv4, p100)}));
  ASSERT_TRUE(source.Open());
  UdpPacket packet;
  EXPECT_EQ(source.Receive(packet, 1500, 0, 0), 100);
  EXPECT_EQ(source.Receive(packet, 1500, 0, 0), kReceiveNothing);
  // Open is called without a Close, on a source that has reached its end, and has to rewind it.
  ASSERT_TRUE(source.Open());
  EXPECT_EQ(source.Receive(packet, 1500, 0, 0), 100);
  source.Close();
  EXPECT_FALSE(source.IsOpened());
  // A closed PcapSource stays closed: Receive does not open the file again, as SocketSource does
  // with its port.
  EXPECT_EQ(source.Receive(packet, 1500, 0, 0), kReceiveNothing);
}

TEST(PcapSourceTest, FilesThatAreNotCapturesAreRefused) {
  test_support::ScratchDir dir("korva_pcap");
  const Bytes p100 = PatternDatagram(100, 0);
  // Starts from a valid capture and replaces its first four bytes, so the magic number is the one
  // possible reason for a refusal.
  const auto with_magic = [&](const std::string& name, std::uint32_t magic) {
    const std::string path = WriteCapture(dir, name, {Frame(FrameKind::kIpv4, p100)});
    // Both in and out are needed: out alone would empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Low byte first, the order of a little-endian capture: 0xd4c3b2a1 is stored as a1 b2 c3 d4,
    // which is how a big-endian file begins.
    const char bytes[4] = {static_cast<char>(magic), static_cast<char>(magic >> 8), static_cast<char>(magic >> 16),
                           static_cast<char>(magic >> 24)};
    file.write(bytes, 4);
    return path;
  };
  const std::string fifo = dir.File("fifo.pcap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  // Two messages are told apart: a file with content but no usable header is not valid, while an
  // empty file, a directory, a missing path and a FIFO count as failures to open. short.pcap has
  // the right magic but 6 of the 24 header bytes; its length is given explicitly because the text
  // contains a zero byte.
  const std::vector<Case> cases = {
      {with_magic("big_endian.pcap", 0xd4c3b2a1), "Not a valid .pcap file: "},
      {with_magic("nanosecond.pcap", 0xa1b23c4d), "Not a valid .pcap file: "},
      {dir.Write("short.pcap", std::string("\xd4\xc3\xb2\xa1\x02\x00", 6)), "Not a valid .pcap file: "},
      {dir.Write("empty.pcap", ""), "Fail to open .pcap file: "},
      {dir.path(), "Fail to open .pcap file: "},
      {dir.File("missing.pcap"), "Fail to open .pcap file: "},
      {fifo, "Fail to open .pcap file: "},  // a FIFO would block the open
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PcapSource source(c.path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(source.Open());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\"" + c.path + "\"\n");
    EXPECT_FALSE(source.IsOpened());
    UdpPacket packet;
    // Receive must stay callable after a failed Open and report nothing.
    EXPECT_EQ(source.Receive(packet, 1500, 0, 0), kReceiveNothing);
  }
}

// The source is never opened and its file does not exist. Send still reports all 3 bytes as sent,
// and setting the buffer size succeeds, where a SocketSource that is not open returns -1.
TEST(PcapSourceTest, SendAndReceiveBufferDoNothing) {
  PcapSource source("unused.pcap");
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(source.Send(bytes, 3, 0), 3);
  EXPECT_EQ(source.SetReceiveBufferSize(262144000), 0);
}

}  // namespace
}  // namespace korva::lidar
