// The real server programs over the real client library, fed by the LiDAR emulator, each in its own process,
// with a subscriber here: a live UDP stream and the replay of a capture the emulator wrote.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "isolated_at_start.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
#include "test_support/udp_drops.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv3lidarservice/zelv3lidarservice_proxy.h"
#include "vexa/ap/zelv4lidarservice/zelv4lidarservice_proxy.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"

namespace {

using test_support::FreeUdpPort;
using test_support::ScratchDir;

// The emulator's default scan: 10 packets of 16 blocks, one return, every slot filled.
constexpr std::size_t kScanPoints = 10 * 16 * 4;

// A loopback address of this test process's own, so parallel tests never share the emulator's ports.
std::string OwnLoopbackAddress() { return "127.0.0." + std::to_string(10 + ::getpid() % 200); }

std::string Config(const std::string& ip, unsigned port, unsigned udp_port, int use_pcap, const std::string& file,
                   int play_rate) {
  return "{\"input_filename\": \"" + file + "\", \"lidar_ip\": \"" + ip + "\", \"lidar_port\": " +
         std::to_string(port) + ", \"lidar_udp_port\": " + std::to_string(udp_port) +
         ", \"use_pcap\": " + std::to_string(use_pcap) + ", \"play_rate\": " + std::to_string(play_rate) + "}";
}

// Every scan whole; with `packet_losses_reported` (a live stream on an overloaded machine, whose losses to the
// library's bounded queues the server reports, or to a full socket buffer the kernel counts) a scan may lack whole
// packets of points.
template <typename Subscriber>
void ExpectFullScans(Subscriber& subscriber, bool packet_losses_reported = false, const std::string& output = "") {
  constexpr std::size_t kPacketPoints = 16 * 4;
  for (const auto& sample : subscriber.Samples()) {
    if (packet_losses_reported) {
      EXPECT_LE(sample.points.size(), kScanPoints);
      EXPECT_EQ(sample.points.size() % kPacketPoints, 0u);
    } else {
      EXPECT_EQ(sample.points.size(), kScanPoints) << output;
    }
    EXPECT_EQ(sample.header.frame_id, "zv_points");
    for (const LidarPoint& point : sample.points) {
      ASSERT_EQ(point.reserved, 0);
      ASSERT_EQ(point.ring, 0);
    }
  }
}

TEST(ServerEndToEndLive, UdpStreamFromTheEmulatorIsPublishedScanByScan) {
  const std::string address = OwnLoopbackAddress();
  test_support::ChildProcess sim({ZELV_LIDAR_SIM, "--address", address, "--http-port", "0", "--no-service",
                                  "--udp-stream", "--udp-after-set", "--udp-rate", "500", "--udp-duration", "60"},
                                 {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(sim.Started());
  std::smatch match;
  std::string output;
  const std::regex listening("listening http=[0-9.]+:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::regex_search(output = sim.Output(), match, listening) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(match.empty()) << output;
  const unsigned http_port = static_cast<unsigned>(std::stoul(match[1].str()));

  ScratchDir dir;
  const std::uint16_t data_port = FreeUdpPort();
  const std::string config = dir.Write("config.json", Config(address, http_port, data_port, 0, "", 0));
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
  test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  // 50 scans a second; the stream was joined mid-scan, whose partial scan is never published.
  ASSERT_TRUE(subscriber.WaitForSamples(10)) << server.Output();
  // The stream ends first, so that nothing keeps sending to the port once the server has closed it.
  sim.Terminate();
  // Packets the server lost: those the kernel dropped before it read them (a loaded machine), read while its socket
  // is open, and those it reported, read once it has exited and its output is complete.
  const bool kernel_drops = test_support::UdpReceiveDrops(data_port) > 0;
  // A live server runs until it is stopped: SIGTERM ends it cleanly.
  const int status = server.Terminate();
  const std::string server_output = server.Output();
  EXPECT_EQ(status, 0) << server_output;
  EXPECT_NE(server_output.find("kTerminating"), std::string::npos) << server_output;
  const bool losses = kernel_drops || server_output.find("dropping packets") != std::string::npos ||
                      server_output.find("packets dropped while it was full") != std::string::npos;
  ExpectFullScans(subscriber, losses, server_output);
}

template <typename Proxy>
void ExpectCaptureReplayed(const char* program, const char* port_name) {
  constexpr int kFrames = 8;
  ScratchDir dir;
  const std::string capture = dir.File("scan.pcap");
  const std::uint16_t udp_port = FreeUdpPort();
  const std::string ports = std::to_string(udp_port) + "," + std::to_string(udp_port) + "," + std::to_string(udp_port);
  test_support::ChildProcess writer(
      {ZELV_LIDAR_SIM, "--write-pcap", capture, "--frames", std::to_string(kFrames), "--pcap-ports", ports}, {},
      test_support::ErrorStream::kWithOutput);
  ASSERT_EQ(writer.Wait(), 0) << writer.Output();

  // Half real time: 200 ms a scan, ample for the subscription to be matched before the first scan is sent.
  const std::string config = dir.Write("config.json", Config("127.0.0.1", 8001, udp_port, 1, capture, 5000));
  test_support::PointCloudSubscriber<Proxy> subscriber;
  test_support::ChildProcess server({program, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  ASSERT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.Output();
  // The first scan is dropped as the joined one, the last is never closed.
  const std::string published =
      "Published " + std::to_string(kFrames - 2) + " point-cloud samples @ " + std::string(port_name);
  EXPECT_NE(server.Output().find(published), std::string::npos) << server.Output();
  EXPECT_NE(server.Output().find("Done."), std::string::npos);
  EXPECT_TRUE(subscriber.WaitForSamples(kFrames - 2, std::chrono::seconds(10)));
  EXPECT_EQ(subscriber.Count(), static_cast<std::size_t>(kFrames - 2));
  ExpectFullScans(subscriber);
}

std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A capture of 8 scans whose one datagram was stored cut short, in the middle of scan 4: it costs that datagram.
// Every closed scan but scan 4 arrives whole, scan 4 without the cut packet's points; the replay runs to the end
// of the file ("Done.") and the last line counts the skipped datagram.
TEST(ServerEndToEndPcap, ADatagramCutInTheMiddleCostsOnlyItself) {
  constexpr int kFrames = 8;
  constexpr int kDatagramsPerScan = 10 + 2;  // the data packets, one message, one status
  // Record 41: the fifth data packet of the fourth scan, cut to 142 bytes as a small snap length stores it.
  const std::string cut = std::to_string(3 * kDatagramsPerScan + 5) + ":142";
  ScratchDir dir;
  const std::string capture = dir.File("cut.pcap");
  const std::uint16_t udp_port = FreeUdpPort();
  const std::string ports = std::to_string(udp_port) + "," + std::to_string(udp_port) + "," + std::to_string(udp_port);
  test_support::ChildProcess writer({ZELV_LIDAR_SIM, "--write-pcap", capture, "--frames", std::to_string(kFrames),
                                     "--pcap-ports", ports, "--pcap-cut", cut},
                                    {}, test_support::ErrorStream::kWithOutput);
  ASSERT_EQ(writer.Wait(), 0) << writer.Output();

  const std::string config = dir.Write("config.json", Config("127.0.0.1", 8001, udp_port, 1, capture, 5000));
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
  test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  ASSERT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.Output();
  const std::string output = server.Output();
  // The first scan is dropped as the joined one, the last is never closed: six closed scans, all sent.
  EXPECT_NE(output.find("Published " + std::to_string(kFrames - 2) + " point-cloud samples @ oriel/oriel/OrielPPort"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Done."), std::string::npos) << output;
  EXPECT_NE(LastLine(output).find(", 1 damaged datagrams skipped @ oriel/oriel/OrielPPort"), std::string::npos)
      << output;
  ASSERT_TRUE(subscriber.WaitForSamples(kFrames - 2, std::chrono::seconds(10))) << output;
  std::size_t whole = 0;
  std::size_t damaged = 0;
  for (const auto& sample : subscriber.Samples()) {
    whole += sample.points.size() == kScanPoints ? 1 : 0;
    damaged += sample.points.size() == kScanPoints / 10 * 9 ? 1 : 0;
  }
  EXPECT_EQ(whole, static_cast<std::size_t>(kFrames - 3)) << "every closed scan but the damaged one, whole";
  EXPECT_EQ(damaged, 1u) << "the damaged scan without its cut packet";
}

TEST(ServerEndToEndPcap, OrielReplaysACaptureAndEnds) {
  ExpectCaptureReplayed<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy>(ORIEL_PROGRAM,
                                                                                  "oriel/oriel/OrielPPort");
}
TEST(ServerEndToEndPcap, Oriel2ReplaysOnItsOwnService) {
  ExpectCaptureReplayed<vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy>(ORIEL2_PROGRAM,
                                                                                    "oriel2/oriel2/Oriel2PPort");
}
TEST(ServerEndToEndPcap, Oriel3ReplaysOnItsOwnService) {
  ExpectCaptureReplayed<vexa::ap::zelv3lidarservice::proxy::Zelv3LiDARServiceProxy>(ORIEL3_PROGRAM,
                                                                                    "oriel3/oriel3/Oriel3PPort");
}
TEST(ServerEndToEndPcap, Oriel4ReplaysOnItsOwnService) {
  ExpectCaptureReplayed<vexa::ap::zelv4lidarservice::proxy::Zelv4LiDARServiceProxy>(ORIEL4_PROGRAM,
                                                                                    "oriel4/oriel4/Oriel4PPort");
}

}  // namespace
