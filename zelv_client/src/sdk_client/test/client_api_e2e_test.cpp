// The library as a program uses it, through the public API only: open (live UDP and TCP against the LiDAR
// emulator on loopback, a pcap capture, a stream file), callbacks, start, every packet of the scan received,
// stop, close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client_api_test_support.h"
#include "zelv_lidar_client.h"  // the state behind a handle, the retry limit
#include "test_support/free_port.h"
#include "test_support/wait_until.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelv_lidar_sim/tcp_stream_server.h"
#include "zelv_lidar_sim/udp_stream_sender.h"
#include "zelvar/zelv_lidar_api.h"

namespace zelvar {
namespace {

using client_test::CallbackRecorder;
using client_test::LogLines;
using client_test::ReceivedData;
using test_support::ScratchDir;
using test_support::FreeUdpPort;

constexpr uint32_t kFrames = 3;
constexpr uint32_t kSubFrames = 4;
constexpr int32_t kMessageCodeSim = 100;  // code of the emulator's message packets

zelv_sim::ScanOptions scan_options() {
  zelv_sim::ScanOptions scan;
  scan.type = kZelvItemTypeSphere;
  scan.sub_frames = kSubFrames;
  scan.blocks_per_packet = 8;
  return scan;
}

// The scan's packets: per frame its data packets, one message and one status packet.
std::vector<zelv_sim::PacketBytes> recording() {
  zelv_sim::SyntheticScan scan(scan_options());
  return scan.recording(kFrames);
}

// Data packets in arrival order: frames 1.. with their sub-frames 0.., `rounds` times over.
void expect_whole_scan(const std::vector<ReceivedData>& data, int32_t handle, uint32_t rounds) {
  ASSERT_EQ(data.size(), static_cast<size_t>(rounds * kFrames * kSubFrames));
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t n = i % (kFrames * kSubFrames);
    EXPECT_EQ(data[i].handle, handle);
    EXPECT_EQ(data[i].idx, 1 + n / kSubFrames);
    EXPECT_EQ(data[i].sub_idx, n % kSubFrames);
    EXPECT_EQ(data[i].type, kZelvItemTypeSphere);
  }
}

// The open record of a capture sent by the LiDAR at lidar_ip to the given ports.
ZelvInputParam capture_param(const std::string& file, const char* lidar_ip, const zelv_sim::CapturePorts& ports) {
  ZelvInputParam param;
  param.source = kZelvSourcePcap;
  EXPECT_TRUE(param.set_lidar_ip(lidar_ip));
  EXPECT_TRUE(param.set_file_name(file));
  param.data_port = ports.data;
  param.message_port = ports.message;
  param.status_port = ports.status;
  return param;
}

void close_twice(int32_t handle) {
  EXPECT_EQ(zelv_lidar_close(handle), 0);
  EXPECT_EQ(zelv_lidar_close(handle), 1);
  EXPECT_EQ(zelv_lidar_get_lidar(handle), nullptr);
}

TEST(ClientApiEndToEnd, PcapCaptureIsReplayedWholeThenReportsItsEnd) {
  ScratchDir dir;
  zelv_sim::CapturePorts ports;
  ports.data = 8010;
  ports.message = 8011;
  ports.status = 8012;
  std::string error;
  ASSERT_TRUE(zelv_sim::write_packets_pcap(dir.File("scan.pcap"), recording(), ports, "127.0.41.10", 0, &error))
      << error;

  const ZelvInputParam param = capture_param(dir.File("scan.pcap"), "127.0.41.10", ports);
  const int handle = zelv_lidar_open_pcap("pcap", &param);
  ASSERT_GT(handle, 0);

  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  ASSERT_TRUE(recorder.wait_for_message_code(kZelvMessageCodeInputEnd));
  ASSERT_TRUE(recorder.wait_for_data(kFrames * kSubFrames));
  EXPECT_EQ(zelv_lidar_stop(handle), 0);

  expect_whole_scan(recorder.data(), handle, 1);
  EXPECT_EQ(recorder.status_count(), kFrames);
  EXPECT_EQ(recorder.count_code(kMessageCodeSim), kFrames);
  EXPECT_EQ(recorder.count_code(kZelvMessageCodeInputEnd), 1u);
  close_twice(handle);
}

// A capture with one datagram stored cut short: the replay goes on past it to the end of the capture (code 7),
// every other packet arrives, and the client counts the skipped datagram.
TEST(ClientApiEndToEnd, PcapCaptureWithACutDatagramSkipsOnlyThatDatagram) {
  ScratchDir dir;
  zelv_sim::CapturePorts ports;
  std::string error;
  // Frame 8: the second data packet of the second scan (4 data packets, a message and a status per scan).
  ASSERT_TRUE(zelv_sim::write_packets_pcap(dir.File("cut.pcap"), recording(), ports, "127.0.41.11", 0, &error,
                                           zelv_sim::CaptureCut{8, 100}))
      << error;
  const ZelvInputParam param = capture_param(dir.File("cut.pcap"), "127.0.41.11", ports);
  const int handle = zelv_lidar_open_pcap("cut", &param);
  ASSERT_GT(handle, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  ASSERT_TRUE(recorder.wait_for_message_code(kZelvMessageCodeInputEnd));
  ASSERT_TRUE(recorder.wait_for_data(kFrames * kSubFrames - 1));
  EXPECT_EQ(zelv_lidar_stop(handle), 0);
  const std::vector<ReceivedData> data = recorder.data();
  ASSERT_EQ(data.size(), static_cast<size_t>(kFrames * kSubFrames - 1));
  EXPECT_EQ(data[kSubFrames].idx, 2u);
  EXPECT_EQ(data[kSubFrames].sub_idx, 0u);
  EXPECT_EQ(data[kSubFrames + 1].sub_idx, 2u) << "sub-frame 1 was in the cut datagram";
  EXPECT_EQ(recorder.count_code(kZelvMessageCodeInputError), 0u);
  uint64_t skipped = 0;
  EXPECT_EQ(zelv_lidar_get_skipped_datagrams(handle, &skipped), 0);
  EXPECT_EQ(skipped, 1u);
  close_twice(handle);
  EXPECT_EQ(zelv_lidar_get_skipped_datagrams(handle, &skipped), 1) << "closed";
}

TEST(ClientApiEndToEnd, StreamFileIsPlayedOncePerRoundThenReportsItsEnd) {
  ScratchDir dir;
  std::string error;
  ASSERT_TRUE(zelv_sim::write_stream_file(dir.File("scan.zelv_pc"), recording(), &error)) << error;
  const int handle = zelv_lidar_open_file("file", dir.File("scan.zelv_pc").c_str(), false, 0, 1, 0);
  ASSERT_GT(handle, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  ASSERT_TRUE(recorder.wait_for_message_code(kZelvMessageCodeInputEnd));
  ASSERT_TRUE(recorder.wait_for_data(2 * kFrames * kSubFrames));
  EXPECT_EQ(zelv_lidar_stop(handle), 0);
  expect_whole_scan(recorder.data(), handle, 2);  // play_round 1: two passes
  EXPECT_EQ(recorder.status_count(), 2 * kFrames);
  close_twice(handle);
}

TEST(ClientApiEndToEnd, ReplayCanBeStartedAgainAfterStop) {
  ScratchDir dir;
  std::string error;
  ASSERT_TRUE(zelv_sim::write_stream_file(dir.File("scan.zelv_pc"), recording(), &error)) << error;
  const int handle = zelv_lidar_open_file("again", dir.File("scan.zelv_pc").c_str(), false, 0, 0, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  for (uint32_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(zelv_lidar_start(handle), 0);
    ASSERT_TRUE(recorder.wait_for_message_code(kZelvMessageCodeInputEnd, run));
    ASSERT_TRUE(recorder.wait_for_data(run * kFrames * kSubFrames));
    EXPECT_EQ(zelv_lidar_stop(handle), 0);
  }
  // Every start plays the file again from its first round.
  expect_whole_scan(recorder.data(), handle, 2);
  close_twice(handle);
}

TEST(ClientApiEndToEnd, LiveUdpLidarDeliversEveryPacketOfTheScan) {
  zelv_sim::LidarSimOptions options;
  options.address = "127.0.41.2";
  options.http_port = 0;
  options.service_enabled = false;
  zelv_sim::LidarSim sim(options);
  zelv_sim::UdpStreamOptions udp;
  udp.scan = scan_options();
  udp.automatic = false;  // sent below, once the client listens on the port it gave the LiDAR
  auto sender = std::make_unique<zelv_sim::UdpStreamSender>(udp);
  zelv_sim::UdpStreamSender* stream = sender.get();
  sim.add_module(std::move(sender));
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;

  const uint16_t udp_port = FreeUdpPort();
  const int handle = zelv_lidar_open_live("udp", "127.0.41.2", sim.http_port(), kZelvProtocolPcsUdp, udp_port);
  ASSERT_GT(handle, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  // Status packets until one arrives: then the client has set the LiDAR's ports and receives.
  size_t probes = 0;
  while (recorder.status_count() == 0 && probes < 2000) {
    stream->send_status();
    ++probes;
    usleep(5000);
  }
  ASSERT_GE(recorder.status_count(), 1u);
  const size_t status_before = recorder.status_count();
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    for (uint32_t sub = 0; sub < kSubFrames; ++sub) ASSERT_TRUE(stream->send_data());
    ASSERT_TRUE(stream->send_message());
    ASSERT_TRUE(stream->send_status());
  }
  ASSERT_TRUE(recorder.wait_for_data(kFrames * kSubFrames));
  ASSERT_TRUE(recorder.wait_for_status(status_before + kFrames));
  ASSERT_TRUE(recorder.wait_for_message_code(kMessageCodeSim, kFrames));
  EXPECT_EQ(zelv_lidar_stop(handle), 0);
  sim.stop();

  expect_whole_scan(recorder.data(), handle, 1);
  EXPECT_EQ(recorder.count_code(kMessageCodeSim), kFrames);
  for (const auto& m : recorder.messages()) {
    if (m.code == kMessageCodeSim) {
      EXPECT_EQ(m.from_remote, 1u);
    }
  }
  EXPECT_EQ(sim.store().get("udp_ports_ip").value_or("").rfind(std::to_string(udp_port) + ",", 0), 0u);
  close_twice(handle);
}

TEST(ClientApiEndToEnd, LiveTcpStreamDeliversEveryPacketOfTheScan) {
  zelv_sim::LidarSimOptions options;
  options.address = "127.0.41.3";
  options.http_port = 0;
  options.service_enabled = false;
  zelv_sim::LidarSim sim(options);
  zelv_sim::TcpStreamOptions tcp;
  tcp.scan = scan_options();
  tcp.count = kFrames * kSubFrames;
  tcp.rate_pps = 2000;
  tcp.message_every = kSubFrames;
  tcp.status_every = kSubFrames;
  auto stream = std::make_unique<zelv_sim::TcpStreamServer>(tcp);
  zelv_sim::TcpStreamServer* server = stream.get();
  sim.add_module(std::move(stream));
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;

  // The stream is served where the LiDAR serves its commands.
  const int handle = zelv_lidar_open_live("tcp", "127.0.41.3", server->port(), kZelvProtocolPcsTcp, 0);
  ASSERT_GT(handle, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  ASSERT_TRUE(recorder.wait_for_data(kFrames * kSubFrames));
  ASSERT_TRUE(recorder.wait_for_status(kFrames));
  EXPECT_EQ(zelv_lidar_stop(handle), 0);
  sim.stop();

  expect_whole_scan(recorder.data(), handle, 1);
  EXPECT_EQ(recorder.count_code(kMessageCodeSim), kFrames);
  EXPECT_GE(server->connections(), 1u);
  close_twice(handle);
}

TEST(ClientApiEndToEnd, LiveLidarThatCannotBeReachedReportsItThroughTheMessageCallback) {
  // Nothing listens on this address: the UDP input cannot read the LiDAR's ports.
  const int handle = zelv_lidar_open_live("absent", "127.0.41.4", 1, kZelvProtocolPcsUdp, FreeUdpPort());
  ASSERT_GT(handle, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  ASSERT_TRUE(recorder.wait_for_message_code(kZelvMessageCodeInputError));
  EXPECT_EQ(zelv_lidar_stop(handle), 0);
  EXPECT_TRUE(recorder.data().empty());
  for (const auto& m : recorder.messages()) {
    if (m.code == kZelvMessageCodeInputError) {
      EXPECT_EQ(m.level, kZelvMessageLevelInputError);
    }
  }
  close_twice(handle);
}

// A stream file whose first packet has a bad magic, played without end: each corrupt round waits like a file that
// cannot be opened, and after the same few attempts reading gives up with "cannot read" (code 3) and the stopped
// state. The log holds a handful of lines, not a loop's worth.
TEST(ClientApiEndToEnd, CorruptFilePlayedWithoutEndGivesUpAfterAFewRounds) {
  ScratchDir dir;
  std::vector<zelv_sim::PacketBytes> packets = recording();
  packets.front()[0] ^= 0xFF;  // the magic's low byte
  std::string error;
  ASSERT_TRUE(zelv_sim::write_stream_file(dir.File("corrupt.zelv_pc"), packets, &error)) << error;
  LogLines log;
  const int handle = zelv_lidar_open_file("corrupt", dir.File("corrupt.zelv_pc").c_str(), false, 0, -1, 0);
  ASSERT_GT(handle, 0);
  CallbackRecorder recorder;
  recorder.install(handle);
  ASSERT_EQ(zelv_lidar_start(handle), 0);
  const bool gave_up = recorder.wait_for_message_code(kZelvMessageCodeInputError);
  // The message comes just before the reader's last state change.
  const bool stopped =
      test_support::WaitUntil([&] { return zelv_lidar_get_lidar(handle)->get_state() == STATE_STOPPED; });
  EXPECT_EQ(zelv_lidar_stop(handle), 0);
  ASSERT_TRUE(gave_up) << log.count("data is corrupted") << " corrupt rounds and no end";
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(recorder.data().empty());
  EXPECT_EQ(recorder.count_code(kZelvMessageCodeInputEnd), 0u);
  EXPECT_EQ(log.count("data is corrupted"), 1u + StageClientRead::kRoundRetries);
  EXPECT_LT(log.size(), 100u);
  close_twice(handle);
}

}  // namespace
}  // namespace zelvar
