// The real server programs over the real client library, fed by the LiDAR emulator, each in its own process,
// with a subscriber here: a live UDP stream and the replay of a capture the emulator wrote.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "isolated_at_start.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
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

std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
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

// The emulator on the address, streaming 500 scans a second for up to 60 s once the server has set it up; udp
// are further options of its stream (where it sends).
std::vector<std::string> LiveEmulator(const std::string& address, const std::vector<std::string>& udp = {}) {
  std::vector<std::string> argv = {ZELV_LIDAR_SIM, "--address", address, "--http-port", "0", "--no-service",
                                   "--udp-stream", "--udp-after-set"};
  argv.insert(argv.end(), udp.begin(), udp.end());
  argv.insert(argv.end(), {"--udp-rate", "500", "--udp-duration", "60"});
  return argv;
}

// The emulator's HTTP port once it says it listens (bounded); 0 when it did not within 20 s.
unsigned HttpPortOf(test_support::ChildProcess& sim) {
  std::smatch match;
  std::string output;
  const std::regex listening("listening http=[0-9.]+:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::regex_search(output = sim.Output(), match, listening) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return match.empty() ? 0u : static_cast<unsigned>(std::stoul(match[1].str()));
}

TEST(ServerEndToEndLive, UdpStreamFromTheEmulatorIsPublishedScanByScan) {
  const std::string address = OwnLoopbackAddress();
  test_support::ChildProcess sim(LiveEmulator(address), {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(sim.Started());
  const unsigned http_port = HttpPortOf(sim);
  ASSERT_NE(http_port, 0u) << sim.Output();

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
  // A live server runs until it is stopped: SIGTERM ends it cleanly.
  const int status = server.Terminate();
  const std::string server_output = server.Output();
  EXPECT_EQ(status, 0) << server_output;
  EXPECT_NE(server_output.find("kTerminating"), std::string::npos) << server_output;
  // The server's last line says what its input lost: datagrams the kernel dropped before it read them (a full
  // socket buffer on a loaded machine) and packets a full queue dropped. Only then may a scan lack packets.
  const std::string last = LastLine(server_output);
  EXPECT_NE(last.find("LiDAR input LiDAR " + address + ":" + std::to_string(http_port) + " on UDP port " +
                      std::to_string(data_port) + ": "),
            std::string::npos)
      << server_output;
  EXPECT_NE(last.find(" delivered"), std::string::npos) << server_output;
  const bool losses = last.find("dropped by the kernel") != std::string::npos ||
                      last.find("dropped by the library's full queue") != std::string::npos ||
                      last.find("dropped by the full packet queue") != std::string::npos;
  ExpectFullScans(subscriber, losses, server_output);
}

// A second server with the same configuration finds the LiDAR's data port taken by the first: it ends its start
// with one line naming the port and exit status 1, and the first goes on receiving.
TEST(ServerEndToEndLive, ASecondServerOnTheSameDataPortFailsNamingThePort) {
  const std::string address = OwnLoopbackAddress();
  test_support::ChildProcess sim(LiveEmulator(address), {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(sim.Started());
  const unsigned http_port = HttpPortOf(sim);
  ASSERT_NE(http_port, 0u) << sim.Output();

  ScratchDir dir;
  const std::uint16_t data_port = FreeUdpPort();
  const std::string config = dir.Write("config.json", Config(address, http_port, data_port, 0, "", 0));
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
  test_support::ChildProcess first({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(subscriber.WaitForSamples(2)) << first.Output();
  test_support::ChildProcess second({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 1) << second.Output();
  const std::string output = second.Output();
  EXPECT_NE(output.find("cannot receive on UDP port " + std::to_string(data_port) + ": Address already in use"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Done."), std::string::npos) << output;
  const std::size_t before = subscriber.Count();
  EXPECT_TRUE(subscriber.WaitForSamples(before + 5)) << "the first server no longer receives:\n" << first.Output();
  sim.Terminate();
  EXPECT_EQ(first.Terminate(), 0) << first.Output();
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

// Writes a capture of `frames` scans (12 datagrams each: 10 data packets, a message, a status) to the one port
// with the extra writer options; its path, or "" (a test failure with the writer's output).
std::string WriteDamagedCapture(ScratchDir& dir, int frames, std::uint16_t udp_port, const std::string& option,
                                const std::string& value) {
  const std::string capture = dir.File("damaged.pcap");
  const std::string port = std::to_string(udp_port);
  test_support::ChildProcess writer({ZELV_LIDAR_SIM, "--write-pcap", capture, "--frames", std::to_string(frames),
                                     "--pcap-ports", port + "," + port + "," + port, option, value},
                                    {}, test_support::ErrorStream::kWithOutput);
  const int status = writer.Wait();
  if (status == 0) return capture;
  ADD_FAILURE() << "the capture writer ended with " << status << ":\n" << writer.Output();
  return std::string();
}

// Of the closed scans (the first is dropped as the joined one, the last is never closed) every one arrives whole
// but the one that held the damaged datagram, which lacks that datagram's packet.
template <typename Subscriber>
void ExpectOneScanShortOfOnePacket(Subscriber& subscriber, int frames, const std::string& output) {
  ASSERT_TRUE(subscriber.WaitForSamples(static_cast<std::size_t>(frames - 2), std::chrono::seconds(10))) << output;
  std::size_t whole = 0;
  std::size_t damaged = 0;
  for (const auto& sample : subscriber.Samples()) {
    whole += sample.points.size() == kScanPoints ? 1 : 0;
    damaged += sample.points.size() == kScanPoints / 10 * 9 ? 1 : 0;
  }
  EXPECT_EQ(whole, static_cast<std::size_t>(frames - 3)) << "every closed scan but the damaged one, whole";
  EXPECT_EQ(damaged, 1u) << "the damaged scan without its lost packet";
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
  const std::uint16_t udp_port = FreeUdpPort();
  const std::string capture = WriteDamagedCapture(dir, kFrames, udp_port, "--pcap-cut", cut);
  ASSERT_FALSE(capture.empty());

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
  // The scan that lacks the packet says so.
  EXPECT_NE(LastLine(output).find(": 95 delivered, 1 cut short, 1 missing from its scan @ oriel/oriel/OrielPPort"),
            std::string::npos)
      << output;
  // The capture's cut is said once, at the record, with the file's snap length.
  EXPECT_NE(output.find("LiDAR input: capture " + capture +
                        " stores the LiDAR's datagrams cut short: record 41 holds "
                        "142 of its"),
            std::string::npos)
      << output;
  ExpectOneScanShortOfOnePacket(subscriber, kFrames, output);
}

// The same with a datagram whose packet fails its checksum: it alone is lost, and counted.
TEST(ServerEndToEndPcap, ADatagramWithABadChecksumCostsOnlyItself) {
  constexpr int kFrames = 8;
  ScratchDir dir;
  const std::uint16_t udp_port = FreeUdpPort();
  const std::string capture = WriteDamagedCapture(dir, kFrames, udp_port, "--pcap-damage", "41:checksum");
  ASSERT_FALSE(capture.empty());
  const std::string config = dir.Write("config.json", Config("127.0.0.1", 8001, udp_port, 1, capture, 5000));
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
  test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  ASSERT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.Output();
  const std::string output = server.Output();
  EXPECT_NE(output.find("Published " + std::to_string(kFrames - 2) + " point-cloud samples @ oriel/oriel/OrielPPort"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Done."), std::string::npos) << output;
  EXPECT_NE(LastLine(output).find("LiDAR input capture " + capture +
                                  ": 95 delivered, 1 bad checksum, 1 missing from its scan @ oriel/oriel/OrielPPort"),
            std::string::npos)
      << output;
  ExpectOneScanShortOfOnePacket(subscriber, kFrames, output);
}

// A record header broken in the middle of the capture: the rest of the file cannot be read, so the replay did
// not play the file; the server says why, where and how far it got, and exits 1.
TEST(ServerEndToEndPcap, ABrokenRecordHeaderInTheMiddleIsAFailure) {
  constexpr int kFrames = 8;
  ScratchDir dir;
  const std::uint16_t udp_port = FreeUdpPort();
  const std::string capture = WriteDamagedCapture(dir, kFrames, udp_port, "--pcap-damage", "41:record-header");
  ASSERT_FALSE(capture.empty());
  const std::string config = dir.Write("config.json", Config("127.0.0.1", 8001, udp_port, 1, capture, 5000));
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
  test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  ASSERT_EQ(server.Wait(std::chrono::seconds(60)), 1) << server.Output();
  const std::string output = server.Output();
  EXPECT_EQ(output.find("Done."), std::string::npos) << output;
  EXPECT_NE(output.find("The LiDAR input cannot be read (cannot read from lidar pcap): capture " + capture +
                        ": record 41 at byte "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("; the 40 records before it were read, the rest of the file is not, stopping @ "
                        "oriel/oriel/OrielPPort"),
            std::string::npos)
      << output;
  EXPECT_NE(LastLine(output).find(": 40 delivered @ oriel/oriel/OrielPPort"), std::string::npos) << output;
}

// An input that cannot be read ends the server with exit status 1 and one error line that gives the library's
// reason and the file, or the address and port: a capture that does not exist, a capture of another link type
// (Linux cooked frames, as capturing on "any" writes), a LiDAR that does not answer.
TEST(ServerEndToEndInput, AnInputThatCannotBeReadIsNamedWithItsReason) {
  ScratchDir dir;
  const std::string missing = dir.File("missing.pcap");
  const std::string cooked = dir.File("cooked.pcap");
  {
    // A capture file header of link type 113 and no record.
    const std::uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 113};
    std::ofstream out(cooked, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), sizeof(header));
  }
  const unsigned closed = test_support::FreeTcpPort();
  const std::string lidar = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    std::string config;
    std::string reason;
  };
  const std::string no_wait = ", \"subscriber_wait_ms\": 0}";
  auto with_no_wait = [&](std::string config) { return config.substr(0, config.size() - 1) + no_wait; };
  const Case cases[] = {
      {"missing capture", with_no_wait(Config("127.0.0.1", 8001, FreeUdpPort(), 1, missing, 0)),
       "(cannot read from lidar pcap): capture " + missing + " cannot be opened: " + missing +
           ": No such file or directory, stopping @ oriel/oriel/OrielPPort"},
      {"Linux cooked capture", with_no_wait(Config("127.0.0.1", 8001, FreeUdpPort(), 1, cooked, 0)),
       "(cannot read from lidar pcap): capture " + cooked +
           " has link type 113 (LINUX_SLL), not Ethernet: it cannot be read, stopping @ oriel/oriel/OrielPPort"},
      {"unreachable LiDAR", Config("127.0.0.1", closed, FreeUdpPort(), 0, "", 0),
       "(cannot read from lidar live): cannot get the UDP ports from the LiDAR at " + lidar + ": cannot connect to " +
           lidar + ": connection refused, stopping @ oriel/oriel/OrielPPort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.Write("config.json", c.config);
    test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 1) << server.Output();
    const std::string output = server.Output();
    EXPECT_NE(output.find("The LiDAR input cannot be read " + c.reason), std::string::npos) << output;
    EXPECT_EQ(output.find("Done."), std::string::npos) << output;
  }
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

// A UDP relay between the emulator and the server, on loopback: it forwards every datagram from its own port to
// the server's, sent from the LiDAR's address, and once armed damages the next whole frame it sees: its packet 3
// goes twice, and its last packet goes behind the next frame's first.
class DamagingRelay {
 public:
  DamagingRelay(const std::string& lidar_address, std::uint16_t server_port, std::uint16_t last_sub_idx)
      : last_sub_idx_(last_sub_idx) {
    in_ = Bound("127.0.0.1", 0);
    out_ = Bound(lidar_address, 0);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(in_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    ::inet_pton(AF_INET, "127.0.0.1", &server_.sin_addr);
    thread_ = std::thread([this] { Run(); });
  }
  ~DamagingRelay() {
    stop_.store(true);
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  std::uint16_t Port() const { return port_; }
  void Arm() { armed_.store(true); }
  bool Damaged() const { return damaged_.load(); }
  bool Usable() const { return in_ >= 0 && out_ >= 0; }

 private:
  static int Bound(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    const int size = 4 << 20;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
  }
  void Send(const std::vector<std::uint8_t>& datagram) {
    ::sendto(out_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_));
  }
  void Run() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> held;
    std::uint64_t target = 0;  // the frame damaged, once armed
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{in_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(in_, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      const std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + n);
      // A data packet: magic 0x176A, a point type at byte 38; idx at 26, sub_idx at 34 (little-endian).
      const bool data = n >= 70 && datagram[0] == 0x6A && datagram[1] == 0x17 &&
                        (datagram[38] == 1 || (datagram[38] >= 4 && datagram[38] <= 10));
      if (!data || damaged_.load()) {
        Send(datagram);
        continue;
      }
      std::uint64_t idx = 0;
      std::uint16_t sub_idx = 0;
      std::memcpy(&idx, &datagram[26], sizeof(idx));
      std::memcpy(&sub_idx, &datagram[34], sizeof(sub_idx));
      if (target == 0 && armed_.load()) target = idx + 1;
      if (target != 0 && idx == target && sub_idx == last_sub_idx_) {
        held = datagram;
        continue;
      }
      Send(datagram);
      if (target != 0 && idx == target && sub_idx == 3) Send(datagram);
      if (target != 0 && idx == target + 1 && !held.empty()) {
        Send(held);
        damaged_.store(true);
      }
    }
  }

  const std::uint16_t last_sub_idx_;
  int in_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> damaged_{false};
  std::thread thread_;
};

// A live stream with one datagram twice and one behind the next frame's first: every scan holds its own packets
// once, the late one is left out of its scan, and the last line counts both.
TEST(ServerEndToEndLive, ARepeatedAndALateDatagramNeverReachAScanTwiceOrAnother) {
  const std::string address = OwnLoopbackAddress();
  ScratchDir dir;
  const std::uint16_t data_port = FreeUdpPort();
  DamagingRelay relay(address, data_port, 9);
  ASSERT_TRUE(relay.Usable());
  const std::string relay_port = std::to_string(relay.Port());
  test_support::ChildProcess sim(
      LiveEmulator(address, {"--udp-dest", "127.0.0.1", "--udp-ports", relay_port + "," + relay_port + "," + relay_port}),
      {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(sim.Started());
  const unsigned http_port = HttpPortOf(sim);
  ASSERT_NE(http_port, 0u) << sim.Output();

  const std::string config = dir.Write("config.json", Config(address, http_port, data_port, 0, "", 0));
  test_support::PointCloudSubscriber<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy> subscriber;
  test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  // Scans arrive: the subscription is matched. The next whole frame is damaged; two more scans close it for sure.
  ASSERT_TRUE(subscriber.WaitForSamples(2)) << server.Output();
  relay.Arm();
  const std::size_t before = subscriber.Count();
  for (int i = 0; i < 3000 && !relay.Damaged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(relay.Damaged()) << server.Output();
  ASSERT_TRUE(subscriber.WaitForSamples(before + 4)) << server.Output();
  sim.Terminate();
  EXPECT_EQ(server.Terminate(), 0);
  const std::string server_output = server.Output();
  const std::string last = LastLine(server_output);
  const bool losses = last.find("dropped by the kernel") != std::string::npos ||
                      last.find("dropped by the library's full queue") != std::string::npos ||
                      last.find("dropped by the full packet queue") != std::string::npos;
  std::size_t whole = 0;
  std::size_t short_of_one = 0;
  for (const auto& sample : subscriber.Samples()) {
    EXPECT_LE(sample.points.size(), kScanPoints) << "no packet twice in a scan";
    whole += sample.points.size() == kScanPoints ? 1 : 0;
    short_of_one += sample.points.size() == kScanPoints / 10 * 9 ? 1 : 0;
  }
  if (!losses) {
    EXPECT_EQ(short_of_one, 1u) << "the damaged frame without its late packet\n" << server_output;
    EXPECT_EQ(whole + short_of_one, subscriber.Count()) << server_output;
    // The late packet's scan lacks it.
    EXPECT_NE(
        last.find(", 1 dropped as duplicate, 1 dropped as late, 1 missing from its scan @ oriel/oriel/OrielPPort"),
        std::string::npos)
        << server_output;
  }
}

// The emulator's captures of every scan type: the spherical ones publish every closed scan; of a Cartesian one
// nothing can be converted, said once, and every packet is counted as refused.
TEST(ServerEndToEndPcap, EveryScanTypeOfTheEmulatorReplays) {
  constexpr int kFrames = 6;
  for (const int type : {1, 4, 5, 7, 9}) {
    SCOPED_TRACE("type " + std::to_string(type));
    ScratchDir dir;
    const std::string capture = dir.File("scan.pcap");
    const std::uint16_t udp_port = FreeUdpPort();
    const std::string ports =
        std::to_string(udp_port) + "," + std::to_string(udp_port) + "," + std::to_string(udp_port);
    test_support::ChildProcess writer({ZELV_LIDAR_SIM, "--write-pcap", capture, "--frames", std::to_string(kFrames),
                                       "--pcap-ports", ports, "--scan-type", std::to_string(type)},
                                      {}, test_support::ErrorStream::kWithOutput);
    ASSERT_EQ(writer.Wait(), 0) << writer.Output();
    std::string text = Config("127.0.0.1", 8001, udp_port, 1, capture, 0);
    text.insert(text.size() - 1, ", \"subscriber_wait_ms\": 0");  // nobody reads: no wait
    const std::string config = dir.Write("config.json", text);
    test_support::ChildProcess server({ORIEL_PROGRAM, config}, {}, test_support::ErrorStream::kWithOutput);
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.Output();
    const std::string output = server.Output();
    const bool cartesian = type == 4;
    const int published = cartesian ? 0 : kFrames - 2;
    EXPECT_NE(output.find("Published " + std::to_string(published) + " point-cloud samples @ oriel/oriel/OrielPPort"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("refused by the conversion") != std::string::npos, cartesian) << output;
    if (cartesian) {
      EXPECT_NE(output.find("LiDAR data packets of type 4 carry Cartesian points"), std::string::npos) << output;
      // The joined frame's packets are dropped before any conversion; the others are refused, each.
      EXPECT_NE(LastLine(output).find(std::to_string((kFrames - 1) * 10) +
                                      " refused by the conversion: not a spherical type"),
                std::string::npos)
          << output;
    }
  }
}

}  // namespace
