// Replay of pcap captures written with libpcap: filter, ports, fragments, packets straddling datagrams.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input_test_client.h"
#include "file_input.h"
#include "pcap_input.h"
#include "stage_client_read.h"
#include "test_log_capture.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/stream_options.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using test_packets::Bytes;
using testing::InputTestClient;

constexpr uint16_t kDataPort = 7010;
constexpr uint16_t kMessagePort = 7011;
constexpr uint16_t kStatusPort = 7012;

ZelvInputParam capture_param(const std::string& path, const char* lidar_ip = "127.0.0.1", int32_t play_round = 0) {
  ZelvInputParam param;
  param.source = kZelvSourcePcap;
  param.set_lidar_ip(lidar_ip);
  param.set_file_name(path);
  param.play_round = play_round;
  param.data_port = kDataPort;
  param.message_port = kMessagePort;
  param.status_port = kStatusPort;
  return param;
}

std::vector<Bytes> frame_packets(uint64_t idx, uint32_t sub_frames, uint32_t blocks = 4) {
  return test_packets::make_frame(kZelvItemTypeSphere, idx, sub_frames, blocks);
}

uint16_t sub_idx_of(const Bytes& packet) { return reinterpret_cast<const ZelvDataPacket*>(packet.data())->sub_idx; }

class PcapInputTest : public testing::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    std::string error;
    ASSERT_TRUE(writer_.open(capture_path(), &error)) << error;
  }
  std::string capture_path() const { return dir_.File("capture.pcap"); }
  void datagram(const Bytes& payload, uint16_t port = kDataPort, const char* src = "127.0.0.1", size_t mtu = 0) {
    zelv_sim::UdpDatagramSpec spec;
    spec.src_ip = src;
    spec.dst_port = port;
    spec.ip_id = next_id_++;
    spec.mtu = mtu;
    std::string error;
    ASSERT_TRUE(writer_.write_datagram(spec, payload.data(), payload.size(), &error)) << error;
  }
  std::vector<zelv_sim::Frame> fragments(const Bytes& payload, size_t mtu) {
    zelv_sim::UdpDatagramSpec spec;
    spec.dst_port = kDataPort;
    spec.ip_id = next_id_++;
    spec.mtu = mtu;
    std::vector<zelv_sim::Frame> frames;
    std::string error;
    EXPECT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
    return frames;
  }
  // Closes the capture and plays it once; returns the round's result (and the datagrams it skipped).
  int replay(InputTestClient* client, const ZelvInputParam& param, uint32_t misorder = 0,
             uint64_t* skipped = nullptr) {
    std::string error;
    EXPECT_TRUE(writer_.close(&error)) << error;
    PcapInput input(client, param);
    client->attach(input);
    input.misorder_correct = misorder;
    input.set_running();
    const int ret = input.read();
    if (skipped != nullptr) *skipped = input.skipped_datagrams();
    return ret;
  }
  // The datagram of one packet as the capture stores it: only its first `captured` bytes.
  void cut_datagram(const Bytes& payload, size_t captured) {
    zelv_sim::UdpDatagramSpec spec;
    spec.dst_port = kDataPort;
    spec.ip_id = next_id_++;
    std::vector<zelv_sim::Frame> frames;
    std::string error;
    ASSERT_TRUE(zelv_sim::build_udp_frames(spec, payload.data(), payload.size(), &frames, &error)) << error;
    ASSERT_EQ(frames.size(), 1u);
    writer_.write_frame(frames[0], captured);
  }
  std::string logs() { return out_.drain() + err_.drain(); }

  test_support::ScratchDir dir_;
  zelv_sim::PcapCaptureWriter writer_;
  uint16_t next_id_ = 1;
};

TEST_F(PcapInputTest, WholeDatagramsReplayInCaptureOrder) {
  const std::vector<Bytes> packets = frame_packets(3, 5);
  for (const Bytes& p : packets) datagram(p);
  const Bytes message = test_packets::make_message_packet(6, 5, "ok");
  const Bytes status = test_packets::make_status_packet();
  datagram(message, kMessagePort);
  datagram(status, kStatusPort);
  datagram(test_packets::to_protocol_v1(packets[0]));
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].bytes, packets[i]);
  EXPECT_EQ(got[5].bytes, message);
  EXPECT_EQ(got[6].bytes, status);
  EXPECT_EQ(got[7].bytes.size(), packets[0].size()) << "protocol 1 adapted";
  EXPECT_EQ(client.free_units(), client.total_units());
  EXPECT_NE(logs().find("pcap set filter str: src host 127.0.0.1 and udp"), std::string::npos);
}

TEST_F(PcapInputTest, OnlyTheLidarsDatagramsToTheConfiguredPorts) {
  const std::vector<Bytes> packets = frame_packets(4, 3);
  datagram(packets[0]);
  datagram(packets[1], 9999);                  // another port
  datagram(packets[1], kDataPort, "127.0.0.9");  // another sender: the capture filter drops it
  datagram(packets[2]);
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(sub_idx_of(got[0].bytes), 0);
  EXPECT_EQ(sub_idx_of(got[1].bytes), 2);
  EXPECT_NE(logs().find("udp packet port does not match (9999), data is discarded"), std::string::npos);
}

TEST_F(PcapInputTest, FragmentsAreReassembledAndAMissingMiddleLosesTheDatagram) {
  const std::vector<Bytes> big = frame_packets(5, 3, 60);  // about 2 KiB each
  ASSERT_GT(big[0].size(), 1500u);
  const auto first = fragments(big[0], 800);
  ASSERT_EQ(first.size(), 3u);
  for (const auto& f : first) writer_.write_frame(f);
  const auto second = fragments(big[1], 800);
  ASSERT_EQ(second.size(), 3u);
  writer_.write_frame(second[0]);
  writer_.write_frame(second[2]);  // its middle fragment is missing
  datagram(big[2]);                // fits one frame without an MTU
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, big[0]);
  EXPECT_EQ(got[1].bytes, big[2]);
  EXPECT_NE(logs().find("!= expect_offset"), std::string::npos);
}

// The payloads form one byte stream: a packet cut across two datagrams, two packets in one.
TEST_F(PcapInputTest, PacketsStraddleDatagrams) {
  const std::vector<Bytes> packets = frame_packets(6, 4);
  const Bytes stream = test_packets::concat(packets);
  const size_t cut1 = packets[0].size() / 2;
  const size_t cut2 = packets[0].size() + packets[1].size() + packets[2].size();
  datagram(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut1)));
  datagram(Bytes(stream.begin() + static_cast<long>(cut1), stream.begin() + static_cast<long>(cut2)));
  datagram(Bytes(stream.begin() + static_cast<long>(cut2), stream.end()));
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].bytes, packets[i]);
}

TEST_F(PcapInputTest, TruncatedAndShortFramesUnderTheSanitizers) {
  const std::vector<Bytes> packets = frame_packets(7, 3);
  datagram(packets[0]);
  cut_datagram(packets[1], 38);  // passes the filter, cut inside the UDP header
  datagram(packets[1]);
  cut_datagram(packets[2], 14 + 20 + 8 + 100);  // cut inside the packet: the last frame of the capture
  InputTestClient client;
  uint64_t skipped = 0;
  EXPECT_EQ(replay(&client, capture_param(capture_path()), 0, &skipped), kInputOk) << "the capture ended whole";
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, packets[0]);
  EXPECT_EQ(got[1].bytes, packets[1]);
  EXPECT_EQ(skipped, 2u);
  const std::string text = logs();
  EXPECT_NE(text.find("datagram skipped, a frame captured 38 of its"), std::string::npos) << text;
  EXPECT_NE(text.find("datagram skipped, a frame captured 142 of its"), std::string::npos) << text;
  EXPECT_EQ(client.free_units(), client.total_units());
}

// A capture file cut inside its last record (a recording stopped hard): that record is a skipped datagram, and
// the round ends with everything before it.
TEST_F(PcapInputTest, AFileCutInsideItsLastRecordCountsThatRecordAsSkipped) {
  const std::vector<Bytes> packets = frame_packets(10, 3);
  for (const Bytes& p : packets) datagram(p);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  const std::uintmax_t size = std::filesystem::file_size(capture_path());
  std::filesystem::resize_file(capture_path(), size - 40);
  InputTestClient client;
  uint64_t skipped = 0;
  EXPECT_EQ(replay(&client, capture_param(capture_path()), 0, &skipped), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, packets[0]);
  EXPECT_EQ(got[1].bytes, packets[1]);
  EXPECT_EQ(skipped, 1u);
  const std::string text = logs();
  EXPECT_NE(text.find("pcap read failed: truncated dump file"), std::string::npos) << text;
  EXPECT_NE(text.find("datagram skipped, the capture cannot be read past it"), std::string::npos) << text;
  EXPECT_EQ(client.free_units(), client.total_units());
}

// A damaged datagram in the middle costs that datagram only: frames the capture cut short are skipped, a datagram
// holding something that is no packet loses its rest, and the replay goes on to the real end of the capture. One
// warning per run of skipped datagrams, and the count at the end of the round.
TEST_F(PcapInputTest, CaptureCutInTheMiddleCostsOnlyTheDamagedDatagrams) {
  const std::vector<Bytes> packets = frame_packets(9, 7);
  datagram(packets[0]);
  datagram(packets[1]);
  cut_datagram(packets[2], 142);  // as a capture with a small snap length stores it
  cut_datagram(packets[3], 142);
  datagram(packets[4]);
  Bytes garbage(30, 0x5A);
  garbage.insert(garbage.end(), packets[5].begin(), packets[5].end());
  datagram(garbage);  // bad magic: the packet behind it in the same datagram is lost with it
  datagram(packets[6]);
  InputTestClient client;
  uint64_t skipped = 0;
  EXPECT_EQ(replay(&client, capture_param(capture_path()), 0, &skipped), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].bytes, packets[0]);
  EXPECT_EQ(got[1].bytes, packets[1]);
  EXPECT_EQ(got[2].bytes, packets[4]);
  EXPECT_EQ(got[3].bytes, packets[6]);
  EXPECT_EQ(skipped, 3u);
  const std::string text = logs();
  size_t warnings = 0;
  for (size_t at = text.find("datagram skipped, "); at != std::string::npos; at = text.find("datagram skipped, ", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << "the two cut frames in a row are one run\n" << text;
  EXPECT_NE(text.find("a packet that cannot be read (ret=-2)"), std::string::npos) << text;
  EXPECT_NE(text.find("3 damaged datagrams skipped in this round"), std::string::npos) << text;
  EXPECT_EQ(text.find("data is corrupted"), std::string::npos) << text;
  EXPECT_EQ(client.free_units(), client.total_units());
}

TEST_F(PcapInputTest, MisorderCorrectionTakesDataPacketsOfACapture) {
  const std::vector<Bytes> packets = frame_packets(8, 2);
  datagram(packets[0]);
  datagram(test_packets::make_message_packet(6, 5, "ok"), kMessagePort);
  datagram(packets[1]);
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path()), 1), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].via_data_callback);
  EXPECT_FALSE(got[1].via_data_callback) << "messages never";
  EXPECT_TRUE(got[2].via_data_callback);
}

TEST_F(PcapInputTest, RoundsReplayTheCaptureAgain) {
  for (const Bytes& p : frame_packets(9, 2)) datagram(p);
  std::string error;
  ASSERT_TRUE(writer_.close(&error));
  InputTestClient client;
  PcapInput input(&client, capture_param(capture_path(), "127.0.0.1", 1));
  client.attach(input);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);  // every start plays the rounds from the first again
    input.set_running();
    EXPECT_EQ(input.read(), kInputOk);
    EXPECT_EQ(input.read(), kInputOk);
    EXPECT_EQ(input.read(), kInputRoundsPlayed);
    input.request_stop();
  }
  EXPECT_EQ(client.packets().size(), 8u);
}

// The address becomes part of the filter program: only a dotted IPv4 address is taken.
TEST_F(PcapInputTest, AnAddressThatIsNoIpv4AddressOpensNothing) {
  datagram(frame_packets(1, 1)[0]);
  for (const char* address : {"127.0.0.1 or 1", "localhost", ""}) {
    SCOPED_TRACE(address);
    InputTestClient client;
    std::string error;
    writer_.close(&error);
    PcapInput input(&client, capture_param(capture_path(), address));
    EXPECT_TRUE(input.filter().empty());
    client.attach(input);
    input.set_running();
    EXPECT_EQ(input.read(), kInputCannotOpen);
    EXPECT_TRUE(client.packets().empty());
  }
}

// The emulator's own recording of a scan, as a fragmented capture and as a stream file, replays packet for packet.
TEST_F(PcapInputTest, EmulatorRecordingReplaysAsCaptureAndAsStreamFile) {
  zelv_sim::StreamOptions options;
  options.frames = 3;
  options.scan.sub_frames = 4;
  options.scan.blocks_per_packet = 50;
  options.pcap_file = dir_.File("emulator.pcap");
  options.stream_file = dir_.File("emulator.zv");
  options.pcap_mtu = 1000;
  options.pcap_ports = zelv_sim::CapturePorts{kDataPort, kMessagePort, kStatusPort};
  std::string error;
  ASSERT_TRUE(zelv_sim::write_stream_files(options, &error)) << error;
  zelv_sim::SyntheticScan scan(options.scan);
  const std::vector<zelv_sim::PacketBytes> expected = scan.recording(options.frames);

  InputTestClient capture_client;
  PcapInput capture(&capture_client, capture_param(options.pcap_file));
  capture_client.attach(capture);
  capture.set_running();
  EXPECT_EQ(capture.read(), kInputOk);
  ASSERT_EQ(capture_client.packets().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(capture_client.packets()[i].bytes, expected[i]) << i;
  EXPECT_EQ(capture.reassembler().count(FrameVerdict::kDiscarded), 0u);
  EXPECT_GT(capture.reassembler().count(FrameVerdict::kPending), 0u) << "the capture was fragmented";

  InputTestClient file_client;
  ZelvInputParam file = capture_param(options.stream_file);
  file.source = kZelvSourceFile;
  FileInput stream(&file_client, file);
  file_client.attach(stream);
  stream.set_running();
  EXPECT_EQ(stream.read(), kInputOk);
  ASSERT_EQ(file_client.packets().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(file_client.packets()[i].bytes, expected[i]) << i;
}

// A capture whose link type has no IPv4: the filter cannot be compiled, and that fails the round (no abort).
TEST_F(PcapInputTest, FilterThatCannotBeCompiledFailsTheRound) {
  const std::string path = dir_.File("user0.pcap");
  pcap_t* dead = pcap_open_dead(DLT_USER0, 65535);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr);
  const uint8_t frame[64] = {};
  struct pcap_pkthdr header {};
  header.caplen = header.len = sizeof(frame);
  pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame);
  pcap_dump_close(dumper);
  pcap_close(dead);

  InputTestClient client;
  PcapInput input(&client, capture_param(path));
  client.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputCannotOpen);
  EXPECT_EQ(input.get_rounds_done(), 0u);
  EXPECT_NE(logs().find("pcap compile filter src host 127.0.0.1 and udp failed"), std::string::npos);
}

double thread_cpu_seconds() {
  struct timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A capture that does not exist: a few spaced attempts, then "cannot read" (level 1, code 3); no busy loop.
TEST_F(PcapInputTest, MissingCaptureReportsCode3WithoutSpinning) {
  InputTestClient client;
  StageClientRead stage(&client, nullptr, capture_param(dir_.File("missing.pcap"), "127.0.0.1", -1), create_input);
  const double cpu_before = thread_cpu_seconds();
  const double wall_before = wall_seconds();
  EXPECT_NE(stage.read_loop(), 0);
  const double cpu = thread_cpu_seconds() - cpu_before;
  const double wall = wall_seconds() - wall_before;
  EXPECT_EQ(stage.get_state(), STATE_STOPPED);
  const auto messages = client.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().level, 1);
  EXPECT_EQ(messages.back().code, 3);
  EXPECT_EQ(messages.back().text, "cannot read from lidar test_lidar");
  const std::string text = logs();
  size_t attempts = 0;
  for (size_t at = text.find("pcap_open_offline failed"); at != std::string::npos;
       at = text.find("pcap_open_offline failed", at + 1)) {
    ++attempts;
  }
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, static_cast<size_t>(StageClientRead::kRoundRetries + 1));
  EXPECT_LT(cpu, wall * 0.5) << "the retries wait instead of spinning";
  stage.reset_state();
}

}  // namespace
}  // namespace zelvar
