// The real server program loses no scan, each process on its own: a capture replayed at the server's own pace to
// a subscriber that runs already, a replay with no subscriber, and a stop by SIGTERM in the middle of a replay.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>

#include "isolated_at_start.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/notify_socket.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"

namespace {

using namespace std::chrono_literals;
using Proxy = vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy;
using test_support::ChildProcess;
using test_support::ErrorStream;

constexpr const char* kPort = "oriel/oriel/OrielPPort";

// A capture of the emulator's synthetic scan: `frames` scans of sub_frames packets of `blocks` items, 4 points
// each (one return, every slot filled).
struct Capture {
  const char* name;
  int frames;
  int sub_frames;
  int blocks;
  std::size_t ScanPoints() const { return static_cast<std::size_t>(sub_frames) * static_cast<std::size_t>(blocks) * 4; }
};

void PrintTo(const Capture& capture, std::ostream* os) { *os << capture.name; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Writes the capture into dir; the path, or "" (a test failure with the emulator's output) when the emulator
// failed. The largest capture (70 MB) takes the unoptimised sanitizer build about a minute on a loaded machine.
std::string WriteCapture(const test_support::ScratchDir& dir, const Capture& capture, std::uint16_t udp_port) {
  const std::string file = dir.File("scan.pcap");
  const std::string port = std::to_string(udp_port);
  ChildProcess writer({ZELV_LIDAR_SIM, "--write-pcap", file, "--frames", std::to_string(capture.frames),
                       "--scan-sub-frames", std::to_string(capture.sub_frames), "--scan-blocks",
                       std::to_string(capture.blocks), "--pcap-ports", port + "," + port + "," + port},
                      {}, ErrorStream::kWithOutput);
  const int status = writer.Wait(240s);
  if (status == 0) return file;
  ADD_FAILURE() << "the capture writer ended with status " << status << ":\n" << writer.Output();
  return std::string();
}

// A replay configuration; `more` adds keys (",\"key\": value").
std::string ReplayConfig(const std::string& capture, std::uint16_t udp_port, const std::string& more = "") {
  return "{\"input_filename\": \"" + capture +
         "\", \"lidar_ip\": \"127.0.0.1\", \"lidar_port\": 8001, \"lidar_udp_port\": " + std::to_string(udp_port) +
         ", \"use_pcap\": 1" + more + "}";
}

// The number in the server's "Published N point-cloud samples" line, -1 without one.
long PublishedCount(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match,
                         std::regex("Published ([0-9]+) point-cloud samples @ oriel/oriel/OrielPPort"))) {
    return -1;
  }
  return std::stol(match[1].str());
}

class ServerEndToEndDelivery : public testing::TestWithParam<Capture> {};

// As fast as the server can (no play_rate), with the subscriber already running: every scan that a later one
// closes arrives, with its exact point count. The first scan is dropped as the joined one, the last is never
// closed.
TEST_P(ServerEndToEndDelivery, EveryClosedScanArrivesAtTheServersOwnPace) {
  const Capture& capture = GetParam();
  test_support::ScratchDir dir("oriel_delivery");
  const std::uint16_t udp_port = test_support::FreeUdpPort();
  const std::string file = WriteCapture(dir, capture, udp_port);
  ASSERT_FALSE(file.empty());
  const std::string config = dir.Write("config.json", ReplayConfig(file, udp_port));

  test_support::PointCloudSubscriber<Proxy> subscriber;
  ChildProcess server({ORIEL_PROGRAM, config}, {}, ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  ASSERT_EQ(server.Wait(300s), 0) << server.Output();
  const std::string output = server.Output();
  const std::size_t expected = static_cast<std::size_t>(capture.frames - 2);
  EXPECT_EQ(PublishedCount(output), static_cast<long>(expected)) << output;
  EXPECT_TRUE(Contains(output, "Subscriber matched after ")) << output;
  EXPECT_FALSE(Contains(output, "Not delivered")) << output;

  EXPECT_TRUE(subscriber.WaitForSamples(expected, 60s)) << output;
  const auto samples = subscriber.Samples();
  EXPECT_EQ(samples.size(), expected);
  for (const LidarPointCloudNew& sample : samples) {
    EXPECT_EQ(sample.points.size(), capture.ScanPoints());
    EXPECT_EQ(sample.header.frame_id, "zv_points");
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, ServerEndToEndDelivery,
                         testing::Values(Capture{"scans_of_640_points", 8, 10, 16},
                                         Capture{"scans_of_200000_points", 6, 125, 400},
                                         Capture{"scans_of_2100000_points", 4, 1000, 525}),
                         [](const testing::TestParamInfo<Capture>& info) { return info.param.name; });

// With nobody subscribed a replay waits subscriber_wait_ms, says so, then plays the whole capture and ends.
TEST(ServerEndToEndReplay, WithoutASubscriberItWaitsThenPlaysAndEnds) {
  test_support::ScratchDir dir("oriel_nowait");
  const std::uint16_t udp_port = test_support::FreeUdpPort();
  const std::string file = WriteCapture(dir, Capture{"small", 8, 10, 16}, udp_port);
  ASSERT_FALSE(file.empty());
  const std::string config = dir.Write("config.json", ReplayConfig(file, udp_port, ", \"subscriber_wait_ms\": 400"));
  const auto started = std::chrono::steady_clock::now();
  ChildProcess server({ORIEL_PROGRAM, config}, {}, ErrorStream::kWithOutput);
  ASSERT_EQ(server.Wait(120s), 0) << server.Output();
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string output = server.Output();
  const std::size_t waited = output.find("No subscriber within subscriber_wait_ms 400, starting the replay @ ");
  ASSERT_NE(waited, std::string::npos) << output;
  EXPECT_LT(waited, output.find("Done.")) << output;
  EXPECT_EQ(PublishedCount(output), 6) << output;
  // Nobody read them: each is counted as sent to no reader.
  EXPECT_TRUE(Contains(output, ", 6 sent while no reader was matched @ oriel/oriel/OrielPPort")) << output;
  EXPECT_GE(took, 400ms);  // the wait itself, whatever the load
}

TEST(ServerEndToEndReplay, SubscriberWaitOfZeroDoesNotWait) {
  test_support::ScratchDir dir("oriel_nowait");
  const std::uint16_t udp_port = test_support::FreeUdpPort();
  const std::string file = WriteCapture(dir, Capture{"small", 8, 10, 16}, udp_port);
  ASSERT_FALSE(file.empty());
  const std::string config = dir.Write("config.json", ReplayConfig(file, udp_port, ", \"subscriber_wait_ms\": 0"));
  ChildProcess server({ORIEL_PROGRAM, config}, {}, ErrorStream::kWithOutput);
  ASSERT_EQ(server.Wait(120s), 0) << server.Output();
  const std::string output = server.Output();
  EXPECT_TRUE(Contains(output, "subscriber_wait_ms 0: starting the replay without waiting for a subscriber @ "))
      << output;
  EXPECT_FALSE(Contains(output, "No subscriber within")) << output;
  EXPECT_TRUE(Contains(output, "Done.")) << output;
  EXPECT_EQ(PublishedCount(output), 6) << output;
  EXPECT_TRUE(Contains(output, ", 6 sent while no reader was matched @ oriel/oriel/OrielPPort")) << output;
}

// SIGTERM in the middle of a replay paced at 1 MB/s: exit status 0, kTerminating reported (STOPPING=1 on the
// service manager's socket), and the subscriber, matched before the first scan, has every sample the server
// counts as sent.
TEST(ServerEndToEndStop, SigtermInTheMiddleOfAReplayEndsItCleanly) {
  test_support::ScratchDir dir("oriel_stop");
  const std::uint16_t udp_port = test_support::FreeUdpPort();
  const std::string file = WriteCapture(dir, Capture{"long", 200, 100, 16}, udp_port);
  ASSERT_FALSE(file.empty());
  const std::string config = dir.Write("config.json", ReplayConfig(file, udp_port, ", \"play_rate\": 1"));
  test_support::NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.IsOpen());

  test_support::PointCloudSubscriber<Proxy> subscriber;
  ChildProcess server({ORIEL_PROGRAM, config}, {{"NOTIFY_SOCKET", notify.Path()}}, ErrorStream::kWithOutput);
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(notify.WaitFor("READY=1")) << server.Output();
  ASSERT_TRUE(subscriber.WaitForSamples(3, 60s)) << server.Output();

  const auto signalled = std::chrono::steady_clock::now();
  const int status = server.Terminate(30s);  // a safety limit against a hang, not the 3 s goal
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
  RecordProperty("sigterm_to_exit_ms", std::to_string(took));
  std::cout << "oriel: SIGTERM to exit " << took << " ms\n";
  const std::string output = server.Output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(Contains(output, "SIGTERM received, stopping @ oriel/oriel/OrielPPort")) << output;
  EXPECT_TRUE(Contains(output, "kTerminating")) << output;
  EXPECT_FALSE(Contains(output, "Done.")) << "the replay had not ended:\n" << output;
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5s));

  const long published = PublishedCount(output);
  ASSERT_GE(published, 3) << output;
  EXPECT_TRUE(subscriber.WaitForSamples(static_cast<std::size_t>(published), 20s));
  EXPECT_EQ(subscriber.Count(), static_cast<std::size_t>(published)) << output;
}

}  // namespace
