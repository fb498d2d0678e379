// PcapRecorder: what it writes, read back by PcapSource and checked byte by byte.
#include "korva/lidar/pcap_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korva/lidar/pcap_source.h"
#include "korva_lidar_sim/datagrams.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva::lidar {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PcapRecorderTest, RoundTripThroughPcapSource) {
  test_support::ScratchDir dir("korva_recorder");
  const std::string path = dir.File("recorded.pcap");
  const std::vector<std::pair<Bytes, std::uint16_t>> datagrams = {
      {korva_sim::PatternDatagram(1, 0), 2368},
      {korva_sim::PatternDatagram(512, 1), 2369},
      {korva_sim::PatternDatagram(1458, 2), 65535},  // 1500 captured bytes: the largest the source reads
      {korva_sim::PatternDatagram(1500, 3), 2368},   // 1542 captured bytes: recorded, skipped by the source
  };
  {
    PcapRecorder recorder(path, 8);
    ASSERT_EQ(recorder.Start(), 0);
    for (const auto& [bytes, port] : datagrams) {
      // From a buffer of exactly the datagram's size: the recorder must not read 1500 bytes of it.
      const auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), exact.get());
      ASSERT_TRUE(recorder.Record(exact.get(), static_cast<std::uint32_t>(bytes.size()), port));
    }
    recorder.Stop();
    EXPECT_EQ(recorder.written(), 4u);
  }

  // The global header and the first record's synthetic headers, byte by byte.
  std::ifstream file(path, std::ios::binary);
  const Bytes raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const Bytes global = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0};
  ASSERT_GE(raw.size(), 24u + 16u + 42u);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 24), global);
  const Bytes lengths = {43, 0, 0, 0, 43, 0, 0, 0};  // 1 + 42, captured and original
  EXPECT_EQ(Bytes(raw.begin() + 32, raw.begin() + 40), lengths);
  const Bytes frame_header = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x0a, 0x35, 0x00, 0x1e, 0x53, 0x08, 0x00,  // Ethernet
      0x45, 0x00, 0x00, 29, 0x7a, 0xf1, 0x40, 0x00, 64, 17, 0xf8, 0x80,                    // IPv4 ...
      192, 168, 1, 201, 255, 255, 255, 255,                                                // addresses
      0x27, 0x10, 0x09, 0x40, 0x00, 9, 0x00, 0x00};                                        // UDP 10000 -> 2368
  EXPECT_EQ(Bytes(raw.begin() + 40, raw.begin() + 82), frame_header);

  PcapSource source(path);
  ASSERT_TRUE(source.Open());
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [bytes, port] = datagrams[i];
    UdpPacket packet;
    ASSERT_EQ(source.Receive(packet, 1500, 0, 0), static_cast<int>(bytes.size()));
    EXPECT_EQ(Bytes(packet.buffer, packet.buffer + packet.packet_len), bytes);
    EXPECT_EQ(source.last_udp_header().source_port, 10000);
    EXPECT_EQ(source.last_udp_header().destination_port, port);
    EXPECT_EQ(source.last_udp_header().length, bytes.size() + 8);
    EXPECT_EQ(source.last_record_header().captured_length, bytes.size() + 42);
    EXPECT_EQ(source.last_record_header().original_length, bytes.size() + 42);
    EXPECT_LT(source.last_record_header().seconds, 86400u);  // time of day
  }
  UdpPacket packet;
  EXPECT_EQ(source.Receive(packet, 1500, 0, 0), kReceiveSkipped);
  EXPECT_EQ(source.last_record_header().captured_length, 1542u);
  EXPECT_EQ(source.Receive(packet, 1500, 0, 0), kReceiveNothing);
}

TEST(PcapRecorderTest, RefusesWhatItCannotRecord) {
  test_support::ScratchDir dir("korva_recorder");
  PcapRecorder recorder(dir.File("refused.pcap"), 4);
  const Bytes bytes(1501, 1);
  EXPECT_FALSE(recorder.Record(bytes.data(), 10, 2368));  // not started
  ASSERT_EQ(recorder.Start(), 0);
  EXPECT_FALSE(recorder.Record(bytes.data(), 1501, 2368));
  EXPECT_TRUE(recorder.Record(bytes.data(), 1500, 2368));
  recorder.Stop();
  EXPECT_FALSE(recorder.Record(bytes.data(), 10, 2368));  // stopped
  EXPECT_EQ(recorder.written(), 1u);
  EXPECT_EQ(recorder.refused(), 3u);
}

TEST(PcapRecorderTest, StartOnAPathThatCannotBeWrittenFails) {
  test_support::ScratchDir dir("korva_recorder");
  PcapRecorder recorder(dir.path());
  testing::internal::CaptureStderr();
  EXPECT_EQ(recorder.Start(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fail to open .pcap file: \"" + dir.path() + "\"\n");
}

TEST(PcapRecorderTest, StopEndsARecordBlockedOnAFullQueue) {
  test_support::ScratchDir dir("korva_recorder");
  PcapRecorder recorder(dir.File("blocked.pcap"), 1);
  recorder.SetPaused(true);  // the writer holds back: the queue stays full
  ASSERT_EQ(recorder.Start(), 0);
  const Bytes bytes(100, 7);
  ASSERT_TRUE(recorder.Record(bytes.data(), 100, 2368));
  std::atomic<bool> started{false};
  std::atomic<int> result{-1};
  std::thread producer([&] {
    started = true;
    result = recorder.Record(bytes.data(), 100, 2368) ? 1 : 0;
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
  EXPECT_EQ(result.load(), -1);  // a full queue cannot have taken it
  recorder.Stop();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(recorder.written(), 1u);  // what was queued is written at the stop, even while paused
}

}  // namespace
}  // namespace korva::lidar
