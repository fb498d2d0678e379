// Replay of pcap captures written with libpcap: filter, ports, fragments, packets straddling datagrams.
#include "pcap_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file_input.h"
#include "input_test_client.h"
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

// Writes another snap length into a little-endian pcap file's header (bytes 16 to 19).
void set_header_snap_length(const std::string& path, uint32_t snap) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(16);
  file.write(reinterpret_cast<const char*>(&snap), sizeof(snap));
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
  int replay(InputTestClient* client, const ZelvInputParam& param, uint32_t misorder = 0, uint64_t* skipped = nullptr) {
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
  datagram(packets[1], 9999);                    // another port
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
  EXPECT_NE(logs().find("incomplete at the end of the capture, data is discarded"), std::string::npos);
  EXPECT_EQ(client.ledger().snapshot().incomplete_fragments, 1u);
}

// Fragments in any order make their datagram whole, in the capture's order of completion.
TEST_F(PcapInputTest, FragmentsInAnyOrderAreReassembled) {
  const std::vector<Bytes> big = frame_packets(8, 3, 60);
  const std::vector<std::vector<size_t>> orders = {{2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
  for (size_t i = 0; i < big.size(); ++i) {
    const auto frames = fragments(big[i], 800);
    ASSERT_EQ(frames.size(), 3u);
    for (const size_t f : orders[i]) writer_.write_frame(frames[f]);
  }
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), big.size());
  for (size_t i = 0; i < big.size(); ++i) EXPECT_EQ(got[i].bytes, big[i]) << "packet " << i;
  const ZelvInputLedger ledger = client.ledger().snapshot();
  EXPECT_EQ(ledger.delivered, big.size());
  EXPECT_EQ(ledger.lost(), 0u);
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
  EXPECT_NE(text.find("datagram skipped (cut short), a frame captured 38 of its"), std::string::npos) << text;
  EXPECT_NE(text.find("datagram skipped (cut short), a frame captured 142 of its"), std::string::npos) << text;
  EXPECT_EQ(client.ledger().count(InputOutcome::kCutShort), 2u);
  EXPECT_EQ(client.ledger().count(InputOutcome::kHandedOn), 2u);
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
  EXPECT_NE(text.find("the file ends inside record 3: truncated dump file"), std::string::npos) << text;
  EXPECT_NE(text.find("datagram skipped (cut short), a frame captured "), std::string::npos) << text;
  EXPECT_EQ(client.ledger().count(InputOutcome::kCutShort), 1u);
  EXPECT_EQ(client.ledger().error(), "") << "played to its end";
  EXPECT_EQ(client.free_units(), client.total_units());
  // Said as what it is: the file ends inside the record, no snap length cut it.
  std::vector<std::string> said;
  for (const auto& message : client.messages()) {
    if (message.code == kZelvMessageCodeCaptureCut) said.push_back(message.text);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("capture " + capture_path() + " ends inside its last record: record 3 holds "),
            std::string::npos)
      << said[0];
  EXPECT_EQ(said[0].find("snap length"), std::string::npos) << said[0];
}

// A fragmented datagram stored twice (a capture of both ends of a link merged: the same frames, the same
// identification) is delivered once and its copy counted as a duplicate; one in one piece stored twice is
// delivered twice (the application tells the copy by its packet).
TEST_F(PcapInputTest, ADatagramStoredTwiceIsDeliveredOnceOrCountedAsDuplicate) {
  const std::vector<Bytes> packets = frame_packets(12, 3, 60);  // about 3 KiB each: fragmented at 800
  const std::vector<zelv_sim::Frame> first = fragments(packets[0], 800);
  ASSERT_GT(first.size(), 2u);
  for (size_t i = 0; i < first.size(); ++i) {  // the two copies' fragments interleaved
    writer_.write_frame(first[i]);
    writer_.write_frame(first[i]);
  }
  datagram(packets[1]);
  datagram(packets[1]);
  for (const zelv_sim::Frame& f : fragments(packets[2], 800)) writer_.write_frame(f);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].bytes, packets[0]);
  EXPECT_EQ(got[1].bytes, packets[1]);
  EXPECT_EQ(got[2].bytes, packets[1]);
  EXPECT_EQ(got[3].bytes, packets[2]);
  const ZelvInputLedger ledger = client.ledger().snapshot();
  EXPECT_EQ(ledger.delivered, 4u);
  EXPECT_EQ(ledger.duplicate, 1u);
  EXPECT_EQ(ledger.lost(), 0u) << "a copy is no loss";
  EXPECT_EQ(client.free_units(), client.total_units());
}

// A file that ends inside the header of its last record holds nothing of that record's frame: it counts as a
// datagram of its own unless the frame before it was a fragment whose datagram goes on, also when an earlier
// datagram still waits for a fragment that was lost.
TEST_F(PcapInputTest, AFileCutInsideItsLastRecordHeaderCountsThatRecord) {
  const std::vector<Bytes> packets = frame_packets(16, 3, 60);  // about 3 KiB each: fragmented at 800
  std::vector<zelv_sim::Frame> first = fragments(packets[0], 800);
  first.pop_back();  // its last fragment never came
  for (const zelv_sim::Frame& f : first) writer_.write_frame(f);
  datagram(packets[1]);
  datagram(packets[2]);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  const std::uintmax_t size = std::filesystem::file_size(capture_path());
  // 8 bytes of the last record's header are left.
  std::filesystem::resize_file(capture_path(), size - (16 + 14 + 20 + 8 + packets[2].size()) + 8);
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  ASSERT_EQ(client.packets().size(), 1u);
  EXPECT_EQ(client.packets()[0].bytes, packets[1]);
  const ZelvInputLedger ledger = client.ledger().snapshot();
  EXPECT_EQ(ledger.delivered, 1u);
  EXPECT_EQ(ledger.incomplete_fragments, 1u);
  EXPECT_EQ(ledger.cut_short, 1u) << "the record the end of the file cut";
  EXPECT_EQ(ledger.lost(), 2u);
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
  for (size_t at = text.find("datagram skipped ("); at != std::string::npos;
       at = text.find("datagram skipped (", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << "the two cut frames in a row are one run\n" << text;
  EXPECT_NE(text.find("a packet that cannot be read (ret=-2)"), std::string::npos) << text;
  EXPECT_NE(text.find("3 damaged datagrams skipped in this round"), std::string::npos) << text;
  EXPECT_EQ(text.find("data is corrupted"), std::string::npos) << text;
  EXPECT_EQ(client.ledger().count(InputOutcome::kCutShort), 2u);
  EXPECT_EQ(client.ledger().count(InputOutcome::kBadHeader), 1u);
  EXPECT_EQ(client.ledger().count(InputOutcome::kHandedOn), 4u);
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
    EXPECT_EQ(input.read(), kInputRefused);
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

// Only Ethernet captures are read: another link type (Linux cooked frames, as capturing on "any" writes them, or
// a user type) is refused at once with a reason naming the type, and no round is tried again.
TEST_F(PcapInputTest, ACaptureOfAnotherLinkTypeIsRefused) {
  const std::vector<Bytes> packets = frame_packets(3, 2);
  struct Case {
    int link_type;
    const char* named;
  } cases[] = {{DLT_LINUX_SLL, "link type 113 (LINUX_SLL), not Ethernet"}, {DLT_USER0, "link type 147 ("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_type);
    const std::string path = dir_.File("other_link.pcap");
    pcap_t* dead = pcap_open_dead(c.link_type, 65535);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr);
    for (const Bytes& packet : packets) {
      // The same datagram behind a 16-byte cooked header instead of the 14-byte Ethernet one.
      std::vector<zelv_sim::Frame> frames = fragments(packet, 0);
      zelv_sim::Frame cooked(16, 0);
      cooked[14] = 0x08;  // protocol IPv4
      cooked.insert(cooked.end(), frames[0].begin() + 14, frames[0].end());
      struct pcap_pkthdr header {};
      header.caplen = header.len = static_cast<bpf_u_int32>(cooked.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &header, cooked.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);

    InputTestClient client;
    StageClientRead stage(&client, nullptr, capture_param(path, "127.0.0.1", -1), create_input);
    logs();
    EXPECT_EQ(stage.read_loop(), kInputRefused);
    stage.reset_state();
    EXPECT_TRUE(client.packets().empty());
    ASSERT_FALSE(client.messages().empty());
    EXPECT_EQ(client.messages().back().code, kZelvMessageCodeInputError);
    const std::string error = client.ledger().error();
    EXPECT_NE(error.find("capture " + path + " has " + c.named), std::string::npos) << error;
    const std::string text = logs();
    size_t refusals = 0;
    for (size_t at = text.find("refuses its input"); at != std::string::npos;
         at = text.find("refuses its input", at + 1)) {
      ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << "opened once, never retried\n" << text;
  }
}

// Offsets of the records of a capture file, each at its 16-byte header.
std::vector<long> record_offsets(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<long> offsets;
  size_t at = 24;
  while (at + 16 <= bytes.size()) {
    offsets.push_back(static_cast<long>(at));
    uint32_t captured = 0;
    std::memcpy(&captured, bytes.data() + at + 8, sizeof(captured));
    at += 16 + captured;
  }
  return offsets;
}

void patch_u32(const std::string& path, long offset, uint32_t value) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(offset);
  file.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

uint32_t read_u32(const std::string& path, long offset) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(offset);
  uint32_t value = 0;
  file.read(reinterpret_cast<char*>(&value), sizeof(value));
  return value;
}

// A record header broken in the middle of the file (a captured length above the snap length, or one longer than
// the frame) leaves the rest of the file unreadable: the round fails, and the ledger's error names the record,
// where it is and how far reading got. Before it everything was delivered.
TEST_F(PcapInputTest, ABrokenRecordHeaderInTheMiddleFailsTheRound) {
  const std::vector<Bytes> packets = frame_packets(11, 6);
  for (const Bytes& p : packets) datagram(p);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  const std::string pristine = dir_.File("pristine.pcap");
  std::filesystem::copy_file(capture_path(), pristine);
  const std::vector<long> records = record_offsets(capture_path());
  ASSERT_EQ(records.size(), 6u);
  struct Case {
    const char* name;
    uint32_t captured_length;  // of record 3
  } cases[] = {{"above the snap length", 70000}, {"1000 bytes longer than the frame", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(pristine, capture_path(), std::filesystem::copy_options::overwrite_existing);
    const uint32_t captured =
        c.captured_length != 0 ? c.captured_length : read_u32(capture_path(), records[2] + 8) + 1000;
    patch_u32(capture_path(), records[2] + 8, captured);
    InputTestClient client;
    PcapInput input(&client, capture_param(capture_path()));
    client.attach(input);
    input.set_running();
    EXPECT_EQ(input.read(), kInputFailed);
    const auto got = client.packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, packets[0]);
    EXPECT_EQ(got[1].bytes, packets[1]);
    const std::string why = client.ledger().error();
    EXPECT_NE(why.find("capture " + capture_path() + ": record 3 at byte " + std::to_string(records[2]) + " of " +
                       std::to_string(std::filesystem::file_size(capture_path())) + " cannot be read ("),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("the 2 records before it were read, the rest of the file is not"), std::string::npos) << why;
    EXPECT_EQ(client.free_units(), client.total_units());
  }
}

// A packet that cannot be read costs the datagram it began in; when it ran into the next datagram, reading goes
// on at that datagram's start, so no undamaged datagram is lost. A datagram whose packet is followed by bytes
// that are no packet is delivered.
TEST_F(PcapInputTest, ResynchronisesAtTheRightDatagram) {
  const std::vector<Bytes> packets = frame_packets(12, 3, 8);
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> damage;  // applied to the middle packet's datagram
    size_t delivered;
    InputOutcome lost_as;
    uint64_t lost;
  };
  const Case cases[] = {
      {"20 bytes of junk behind the packet",
       [](const Bytes& p) {
         Bytes d = p;
         d.insert(d.end(), 20, 0xA5);
         return d;
       },
       3, InputOutcome::kBadHeader, 0},
      {"a size field 300 too large",
       [](const Bytes& p) {
         Bytes d = p;
         reinterpret_cast<ZelvCommonHeader*>(d.data())->size += 300;
         return d;
       },
       2, InputOutcome::kBadHeader, 1},
      {"a size field 300 too small",
       [](const Bytes& p) {
         Bytes d = p;
         reinterpret_cast<ZelvCommonHeader*>(d.data())->size -= 300;
         return d;
       },
       2, InputOutcome::kBadHeader, 1},
      {"a size field beyond the capture",
       [](const Bytes& p) {
         Bytes d = p;
         reinterpret_cast<ZelvCommonHeader*>(d.data())->size += 5000;
         return d;
       },
       2, InputOutcome::kCutShort, 1},
      {"a flipped point byte",
       [](const Bytes& p) {
         Bytes d = p;
         d[200] ^= 0x40;
         return d;
       },
       2, InputOutcome::kBadChecksum, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(writer_.open(capture_path(), &error)) << error;
    datagram(packets[0]);
    datagram(c.damage(packets[1]));
    datagram(packets[2]);
    InputTestClient client;
    EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
    const auto got = client.packets();
    ASSERT_EQ(got.size(), c.delivered);
    EXPECT_EQ(got.front().bytes, packets[0]);
    EXPECT_EQ(got.back().bytes, packets[2]) << "the datagram after the damaged one is delivered";
    const ZelvInputLedger ledger = client.ledger().snapshot();
    EXPECT_EQ(ledger.delivered, c.delivered);
    EXPECT_EQ(client.ledger().count(c.lost_as), c.lost);
    EXPECT_EQ(ledger.lost(), c.lost);
    EXPECT_EQ(client.free_units(), client.total_units());
  }
}

// Damage that used to be lost without a count: each costs its datagram, and the ledger says why.
TEST_F(PcapInputTest, EveryLostDatagramIsCounted) {
  const std::vector<Bytes> packets = frame_packets(13, 3, 60);  // about 3 KiB each: fragmented at 800
  struct Case {
    const char* name;
    InputOutcome lost_as;
  } cases[] = {{"a checksum that fails", InputOutcome::kBadChecksum},
               {"the middle fragment missing", InputOutcome::kIncompleteFragments},
               {"the last fragment missing at the end of the capture", InputOutcome::kIncompleteFragments},
               {"a fragment again with other bytes", InputOutcome::kIncompleteFragments},
               {"a frame cut below its IPv4 header", InputOutcome::kCutShort}};
  for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
    SCOPED_TRACE(cases[k].name);
    std::string error;
    ASSERT_TRUE(writer_.open(capture_path(), &error)) << error;
    for (size_t i = 0; i < packets.size(); ++i) {
      Bytes packet = packets[i];
      const bool damaged = k == 2 ? i == packets.size() - 1 : i == 1;
      if (damaged && k == 0) packet[300] ^= 0x01;
      std::vector<zelv_sim::Frame> frames = fragments(packet, 800);
      ASSERT_GE(frames.size(), 3u);
      if (damaged && k == 1) frames.erase(frames.begin() + 1);
      if (damaged && k == 2) frames.pop_back();
      if (damaged && k == 3) {
        zelv_sim::Frame changed = frames[1];
        changed.back() ^= 0x01;
        frames.insert(frames.begin() + 2, changed);
      }
      for (size_t f = 0; f < frames.size(); ++f)
        writer_.write_frame(frames[f], damaged && k == 4 && f == 0 ? 30 : SIZE_MAX);
    }
    InputTestClient client;
    EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
    EXPECT_EQ(client.packets().size(), 2u);
    const ZelvInputLedger ledger = client.ledger().snapshot();
    EXPECT_EQ(ledger.delivered, 2u);
    EXPECT_EQ(client.ledger().count(cases[k].lost_as), 1u);
    EXPECT_EQ(ledger.lost(), 1u) << "one datagram, counted once";
    EXPECT_EQ(client.free_units(), client.total_units());
  }
}

// The IPv4 header checksum of a frame set again after a field was changed.
void reseal_ipv4(zelv_sim::Frame& frame) {
  uint8_t* ip = frame.data() + 14;
  const size_t length = (ip[0] & 0x0Fu) * 4u;
  ip[10] = ip[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i += 2) sum += static_cast<uint32_t>((ip[i] << 8) | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
}

void set_ipv4_total_length(zelv_sim::Frame& frame, uint32_t length) {
  frame[14 + 2] = static_cast<uint8_t>(length >> 8);
  frame[14 + 3] = static_cast<uint8_t>(length);
  reseal_ipv4(frame);
}

uint32_t ipv4_total_length(const zelv_sim::Frame& frame) {
  return static_cast<uint32_t>((frame[14 + 2] << 8) | frame[14 + 3]);
}

// Damage to the frames of one datagram between two whole ones: it costs that datagram alone, counted once, and
// the replay goes on to the end of the capture.
TEST_F(PcapInputTest, ADamagedDatagramCostsItselfOnceAndNothingElse) {
  const std::vector<Bytes> packets = frame_packets(15, 3, 60);  // about 3 KiB each: fragmented at 800
  struct Case {
    const char* name;
    bool status;  // the middle datagram carries a status packet instead of a data packet
    size_t mtu;
    std::function<void(std::vector<zelv_sim::Frame>&, std::vector<size_t>&)> damage;  // frames, bytes stored
    InputOutcome lost_as;
  };
  const Case cases[] = {
      {"a status packet whose datagram lost its last 40 bytes (it runs into the next datagram)", true, 0,
       [](std::vector<zelv_sim::Frame>& frames, std::vector<size_t>&) {
         zelv_sim::Frame& f = frames[0];
         f.resize(f.size() - 40);
         set_ipv4_total_length(f, ipv4_total_length(f) - 40);
       },
       InputOutcome::kBadChecksum},
      {"an IPv4 total length 100 short under a right checksum (the frame is not a broken record)", false, 0,
       [](std::vector<zelv_sim::Frame>& frames, std::vector<size_t>&) {
         set_ipv4_total_length(frames[0], ipv4_total_length(frames[0]) - 100);
       },
       InputOutcome::kBadChecksum},
      {"every fragment stored cut by a snap length", false, 800,
       [](std::vector<zelv_sim::Frame>& frames, std::vector<size_t>& stored) {
         for (size_t i = 0; i < frames.size(); ++i) stored[i] = 100;
       },
       InputOutcome::kCutShort},
      {"every fragment stored cut below its IPv4 header", false, 800,
       [](std::vector<zelv_sim::Frame>& frames, std::vector<size_t>& stored) {
         for (size_t i = 0; i < frames.size(); ++i) stored[i] = 30;
       },
       InputOutcome::kCutShort},
      {"a middle fragment whose total length is shorter than its IPv4 header", false, 800,
       [](std::vector<zelv_sim::Frame>& frames, std::vector<size_t>&) { set_ipv4_total_length(frames[1], 10); },
       InputOutcome::kBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(writer_.open(capture_path(), &error)) << error;
    datagram(packets[0]);
    const Bytes middle = c.status ? test_packets::make_status_packet() : packets[1];
    std::vector<zelv_sim::Frame> frames = fragments(middle, c.mtu);
    std::vector<size_t> stored(frames.size(), SIZE_MAX);
    c.damage(frames, stored);
    for (size_t i = 0; i < frames.size(); ++i) writer_.write_frame(frames[i], stored[i]);
    datagram(packets[2]);
    InputTestClient client;
    EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk) << client.ledger().error();
    const auto got = client.packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, packets[0]);
    EXPECT_EQ(got[1].bytes, packets[2]) << "the datagram after the damaged one is delivered";
    const ZelvInputLedger ledger = client.ledger().snapshot();
    EXPECT_EQ(ledger.delivered, 2u);
    EXPECT_EQ(client.ledger().count(c.lost_as), 1u);
    EXPECT_EQ(ledger.lost(), 1u) << "one datagram, counted once";
    EXPECT_EQ(client.free_units(), client.total_units());
  }
}

// Frames that are not the LiDAR's datagrams to the configured ports are counted as such, and cost nothing.
TEST_F(PcapInputTest, FramesThatAreNotOursAreCountedAndCostNothing) {
  const std::vector<Bytes> packets = frame_packets(14, 2);
  datagram(packets[0]);
  datagram(packets[1], 9999);                    // another port
  datagram(packets[1], kDataPort, "127.0.0.9");  // another sender
  zelv_sim::Frame arp(60, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  writer_.write_frame(arp);  // another protocol
  datagram(packets[1]);
  InputTestClient client;
  EXPECT_EQ(replay(&client, capture_param(capture_path())), kInputOk);
  EXPECT_EQ(client.packets().size(), 2u);
  const ZelvInputLedger ledger = client.ledger().snapshot();
  EXPECT_EQ(ledger.delivered, 2u);
  EXPECT_EQ(ledger.not_for_us, 3u);
  EXPECT_EQ(ledger.lost(), 0u);
}

// A name that is no regular file (a FIFO without a writer, a device, a directory) is refused at once, as a
// capture and as a stream file: a FIFO must not hold the read worker in its open, where no stop reaches it, and a
// device never ends. The error names the file.
TEST_F(PcapInputTest, ANameThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  const std::string directory = dir_.File("directory");
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  for (const std::string& name : {fifo, std::string("/dev/zero"), directory}) {
    for (const bool capture : {true, false}) {
      SCOPED_TRACE(name + (capture ? " as a capture" : " as a stream file"));
      InputTestClient client;
      ZelvInputParam param = capture_param(name);
      if (!capture) param.source = kZelvSourceFile;
      std::unique_ptr<FileInput> input =
          capture ? std::make_unique<PcapInput>(&client, param) : std::make_unique<FileInput>(&client, param);
      client.attach(*input);
      input->set_running();
      auto round = std::async(std::launch::async, [&] { return input->read(); });
      const bool ended = round.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      if (!ended) {
        // An open blocked on the FIFO: a writer lets it go, so that the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      EXPECT_TRUE(ended) << "the round waits in its open";
      EXPECT_EQ(round.get(), kInputRefused);
      const std::string error = client.ledger().error();
      EXPECT_NE(error.find((capture ? "capture " : "stream file ") + name + " cannot be opened: "), std::string::npos)
          << error;
      EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
      EXPECT_TRUE(client.packets().empty());
    }
  }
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

// Captures of shapes real links and capture tools make: every datagram of the LiDAR is read whole.
TEST_F(PcapInputTest, TaggedFramesAndRecordsBeyondTheSnapLengthAreReadWhole) {
  struct Case {
    const char* name;
    std::vector<uint16_t> tags;  // ethertypes of the VLAN tags, outermost first
    uint32_t header_snap;        // the file header's snap length written over the writer's (0: kept)
  };
  const Case cases[] = {
      {"one 802.1Q tag", {0x8100}, 0},
      {"802.1ad and 802.1Q tags stacked", {0x88A8, 0x8100}, 0},
      {"a header snap length below the records'", {}, 200},
      {"tagged and beyond the snap length", {0x8100}, 128},
  };
  const std::vector<Bytes> packets = frame_packets(6, 4, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("shaped.pcap");
    zelv_sim::PcapCaptureWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, &error)) << error;
    for (size_t i = 0; i < packets.size(); ++i) {
      zelv_sim::UdpDatagramSpec spec;
      spec.dst_port = kDataPort;
      spec.ip_id = static_cast<uint16_t>(100 + i);
      spec.mtu = i == 1 ? 300 : 0;  // one datagram in fragments
      std::vector<zelv_sim::Frame> frames;
      ASSERT_TRUE(zelv_sim::build_udp_frames(spec, packets[i].data(), packets[i].size(), &frames, &error)) << error;
      for (zelv_sim::Frame& frame : frames) {
        for (size_t t = c.tags.size(); t-- > 0;) {
          const uint8_t tag[4] = {static_cast<uint8_t>(c.tags[t] >> 8), static_cast<uint8_t>(c.tags[t]), 0x00,
                                  static_cast<uint8_t>(5 + t)};
          frame.insert(frame.begin() + 12, tag, tag + 4);
        }
        writer.write_frame(frame);
      }
    }
    ASSERT_TRUE(writer.close(&error)) << error;
    if (c.header_snap != 0) set_header_snap_length(path, c.header_snap);
    InputTestClient client;
    PcapInput input(&client, capture_param(path));
    client.attach(input);
    input.set_running();
    EXPECT_EQ(input.read(), kInputOk);
    const auto got = client.packets();
    ASSERT_EQ(got.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(got[i].bytes, packets[i]) << "packet " << i;
    const ZelvInputLedger ledger = client.ledger().snapshot();
    EXPECT_EQ(ledger.delivered, packets.size());
    EXPECT_EQ(ledger.lost() + ledger.not_for_us, 0u);
    EXPECT_EQ(client.free_units(), client.total_units());
  }
  logs();
}

// A capture recorded with a small snap length costs every datagram it cut, and says so once, naming it.
TEST_F(PcapInputTest, ACaptureThatCutsTheDatagramsSaysSoOnce) {
  const std::vector<Bytes> packets = frame_packets(7, 3, 20);
  for (const Bytes& packet : packets) cut_datagram(packet, 200);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  set_header_snap_length(capture_path(), 200);
  InputTestClient client;
  PcapInput input(&client, capture_param(capture_path()));
  client.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputOk);
  EXPECT_TRUE(client.packets().empty());
  EXPECT_EQ(client.ledger().snapshot().cut_short, packets.size());
  size_t said = 0;
  for (const auto& message : client.messages()) {
    if (message.code != kZelvMessageCodeCaptureCut) continue;
    ++said;
    EXPECT_EQ(message.level, kZelvMessageLevelCaptureCut);
    EXPECT_NE(message.text.find("capture " + capture_path()), std::string::npos) << message.text;
    EXPECT_NE(message.text.find("record 1 holds 200 of its"), std::string::npos) << message.text;
    EXPECT_NE(message.text.find("snap length is 200"), std::string::npos) << message.text;
  }
  EXPECT_EQ(said, 1u);
  logs();
}

// The pcap file at `path` written again as a pcapng file (one Ethernet interface of snap length `snap`), each
// record's frame cut to `cut` bytes when it is longer.
void rewrite_as_pcapng(const std::string& path, uint32_t snap, size_t cut) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> pcap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::vector<uint8_t> out;
  auto put32 = [&out](uint32_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);  // little-endian, as the section says
    out.insert(out.end(), bytes, bytes + 4);
  };
  auto block = [&](uint32_t type, const std::vector<uint8_t>& body) {
    const uint32_t padded = static_cast<uint32_t>((body.size() + 3) / 4 * 4);
    put32(type);
    put32(12 + padded);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), padded - body.size(), 0);
    put32(12 + padded);
  };
  auto field32 = [](std::vector<uint8_t>* body, uint32_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    body->insert(body->end(), bytes, bytes + 4);
  };
  block(0x0A0D0D0A, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  std::vector<uint8_t> interface = {1, 0, 0, 0};  // Ethernet, reserved
  field32(&interface, snap);
  block(1, interface);
  for (size_t at = 24; at + 16 <= pcap.size();) {
    uint32_t fields[4];
    std::memcpy(fields, pcap.data() + at, sizeof(fields));
    const uint8_t* frame = pcap.data() + at + 16;
    at += 16 + fields[2];
    const uint64_t stamp = uint64_t{fields[0]} * 1000000 + fields[1];
    const uint32_t captured = static_cast<uint32_t>(std::min<size_t>(fields[2], cut));
    std::vector<uint8_t> body;
    field32(&body, 0);
    field32(&body, static_cast<uint32_t>(stamp >> 32));
    field32(&body, static_cast<uint32_t>(stamp));
    field32(&body, captured);
    field32(&body, fields[3]);
    body.insert(body.end(), frame, frame + captured);
    block(6, body);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

// A pcapng capture is read by libpcap's records alone: its blocks are no pcap record headers, so a record cut by
// the snap length is no frame to read again from the file, and its datagram is cut short (and said), not foreign.
TEST_F(PcapInputTest, APcapngCaptureIsReadRecordByRecord) {
  const std::vector<Bytes> packets = frame_packets(7, 3, 20);
  for (const Bytes& packet : packets) datagram(packet);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  const std::string whole = dir_.File("whole.pcapng");
  std::filesystem::copy_file(capture_path(), whole);
  rewrite_as_pcapng(whole, 262144, SIZE_MAX);
  rewrite_as_pcapng(capture_path(), 262144, 200);
  {
    InputTestClient client;
    PcapInput input(&client, capture_param(whole));
    client.attach(input);
    input.set_running();
    EXPECT_EQ(input.read(), kInputOk);
    EXPECT_EQ(client.packets().size(), packets.size());
    EXPECT_EQ(client.ledger().snapshot().delivered, packets.size());
    EXPECT_EQ(client.ledger().snapshot().lost(), 0u);
  }
  InputTestClient client;
  PcapInput input(&client, capture_param(capture_path()));
  client.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputOk);
  EXPECT_TRUE(client.packets().empty());
  const ZelvInputLedger ledger = client.ledger().snapshot();
  EXPECT_EQ(ledger.cut_short, packets.size());
  EXPECT_EQ(ledger.not_for_us, 0u);
  size_t said = 0;
  for (const auto& message : client.messages()) {
    if (message.code != kZelvMessageCodeCaptureCut) continue;
    ++said;
    EXPECT_NE(message.text.find("record 1 holds 200 of its"), std::string::npos) << message.text;
  }
  EXPECT_EQ(said, 1u);
  logs();
}

// A pcapng file that ends inside its last block (dumpcap or Wireshark stopped hard) is played to its end as a pcap
// file is: what it holds of that record counts as cut short, and is said so. A block whose length cannot be right
// still fails the round.
TEST_F(PcapInputTest, APcapngFileCutInsideItsLastBlockIsPlayedToItsEnd) {
  const std::vector<Bytes> packets = frame_packets(7, 3, 20);
  for (const Bytes& packet : packets) datagram(packet);
  std::string error;
  ASSERT_TRUE(writer_.close(&error)) << error;
  rewrite_as_pcapng(capture_path(), 262144, SIZE_MAX);
  std::ifstream in(capture_path(), std::ios::binary);
  const std::vector<uint8_t> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The blocks' offsets: the section header, the interface, then one enhanced packet block a datagram.
  std::vector<size_t> blocks;
  for (size_t at = 0; at + 8 <= whole.size();) {
    blocks.push_back(at);
    uint32_t total = 0;
    std::memcpy(&total, whole.data() + at + 4, sizeof(total));
    at += total;
  }
  ASSERT_EQ(blocks.size(), 2 + packets.size());
  const size_t last = blocks.back();
  auto first = [&](size_t bytes) { return std::vector<uint8_t>(whole.begin(), whole.begin() + bytes); };
  // Another interface description before the last block: libpcap reads it in the same call.
  std::vector<uint8_t> with_interface = first(last);
  with_interface.insert(with_interface.end(), whole.begin() + blocks[1], whole.begin() + blocks[2]);
  with_interface.insert(with_interface.end(), whole.begin() + last, whole.begin() + last + 28 + 30);
  // The last block claims far more than a frame and its options.
  std::vector<uint8_t> broken = whole;
  const uint32_t claimed = 0x00100000;
  std::memcpy(broken.data() + last + 4, &claimed, sizeof(claimed));
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int result;
    const char* said;  // in the cut-capture message
  };
  const Case cases[] = {
      {"inside its frame", first(last + 28 + 30), kInputOk, "ends inside its last record: record 3 holds 30 of its "},
      {"inside its fixed part", first(last + 20), kInputOk, "ends inside the header of its last record 3"},
      {"inside its type and length", first(last + 5), kInputOk, "ends inside the header of its last record 3"},
      {"behind an interface block", with_interface, kInputOk, "ends inside its last record: record 3 holds 30 of its "},
      {"a block whose length cannot be right", broken, kInputFailed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(capture_path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
    InputTestClient client;
    PcapInput input(&client, capture_param(capture_path()));
    client.attach(input);
    input.set_running();
    EXPECT_EQ(input.read(), c.result);
    const auto got = client.packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, packets[0]);
    EXPECT_EQ(got[1].bytes, packets[1]);
    const ZelvInputLedger ledger = client.ledger().snapshot();
    EXPECT_EQ(ledger.delivered, 2u);
    EXPECT_EQ(client.free_units(), client.total_units());
    std::vector<std::string> said;
    for (const auto& message : client.messages()) {
      if (message.code == kZelvMessageCodeCaptureCut) said.push_back(message.text);
    }
    if (c.said == nullptr) {
      EXPECT_NE(client.ledger().error(), "");
      EXPECT_TRUE(said.empty());
      continue;
    }
    EXPECT_EQ(client.ledger().error(), "") << "played to its end";
    EXPECT_EQ(ledger.cut_short, 1u);
    EXPECT_EQ(ledger.lost(), 1u);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
  }
  logs();
}

}  // namespace
}  // namespace zelvar
