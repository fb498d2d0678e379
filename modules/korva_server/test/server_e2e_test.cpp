// The real servers over the real library, each in its own process on the test's own DDS domain: korva_lidar_sim
// answers KTC and streams 4.3 scans over loopback UDP to the server's bound port; a subscriber here gets one
// sample per frame, holding the frame's points from the third on, computed with the correction the server loaded
// (over KTC, or from its file when KTC refuses or stays silent).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "calder_process.h"
#include "korva_ktc_testing/ktc_emulator.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/scan_builder.h"
#include "scan_publishing.h"
#include "test_support/udp_drops.h"
#include "vexa/ap/korvaleftlidarservice/korvaleftlidarservice_proxy.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_proxy.h"

namespace korva_server_test {
namespace {

using RightProxy = vexa::ap::korvarightlidarservice::proxy::KorvaRightLiDARServiceProxy;
using LeftProxy = vexa::ap::korvaleftlidarservice::proxy::KorvaLeftLiDARServiceProxy;

constexpr std::int64_t kFine = 25600;  // 4.x angle steps per degree

// A 4.3 correction with channel ch at the elevation `elevation(ch)` degrees, no azimuth offsets or curves, and
// one mirror frame for the whole circle from 278 degrees. Two more, of a single fine azimuth each, start at 38 and
// 158 degrees. A timeout marker closes a frame when the last azimuth lies within 2 degrees of a first-three start
// + 76.25 degrees: at 354.25, 114.25 and 234.25 degrees that is always in
// a gap between the scan's frames, so a scheduling pause of the emulator never cuts a frame.
tp::Bytes MirrorCorrection(int (*elevation)(int)) {
  tp::MirrorCorrectionSpec spec;
  spec.channels = 64;
  spec.mirror_frames = 3;
  spec.start_frames = {278 * kFine, 38 * kFine, 158 * kFine};
  spec.end_frames = {278 * kFine - 1, 38 * kFine, 158 * kFine};
  for (int ch = 0; ch < spec.channels; ++ch) spec.elevation_offsets.push_back(static_cast<std::int32_t>(elevation(ch) * kFine));
  return tp::BuildMirrorCorrection(spec);
}
constexpr double kMirrorStart = 278.0;
int KtcElevation(int ch) { return ch % 5; }
int FileElevation(int ch) { return -1 - ch % 3; }

// 64 lasers, 2 blocks, 55 datagrams a frame: frames 0 to 2 are closed by the next, frame 3 stays open. The
// 32-laser warm-up frames are half as large.
tp::ScanSpec MirrorScan() {
  tp::ScanSpec spec;
  spec.layout = tp::ScanLayout::k4_3;
  spec.frames = 3;
  spec.lasers = 64;
  spec.blocks = 2;
  spec.azimuth_step = 100;
  return spec;
}

void ExpectMirrorScanPublished(RunResult (*publish)(const ScanRun&), const std::string& program,
                               const std::string& scenario, bool correction_from_ktc,
                               const std::string& config_extra = "") {
  const tp::ScanSpec spec = MirrorScan();
  const std::vector<tp::ScanPacket> scan_packets = tp::BuildScan(spec);
  const auto frames = Frames(scan_packets);
  ASSERT_EQ(frames.size(), 4u);
  ScanRun run;
  run.program = program;
  run.scan = {"--layout", "4.3", "--frames", "3", "--lasers", "64", "--blocks", "2", "--step", "100", "--rate", "2000"};
  run.warm_up = {"--layout", "4.3", "--frames", "1", "--lasers", "32", "--blocks", "2", "--step", "100", "--rate",
                 "5000"};
  run.ktc_correction = MirrorCorrection(KtcElevation);
  run.ktc_scenarios = {scenario};
  run.file_correction = MirrorCorrection(FileElevation);
  const std::size_t size = PointCount(frames[0]) - 2;
  run.under_test = [size](const LidarPointCloudNew& sample) { return sample.points.size() == size; };
  run.expected_samples = 3;
  run.config_extra = config_extra;
  const RunResult result = publish(run);
  EXPECT_EQ(result.server_output.find("---Failed to obtain correction file from lidar!---") == std::string::npos,
            correction_from_ktc)
      << result.server_output;
  ASSERT_EQ(result.samples.size(), 3u);  // one per closed frame, none twice
  int (*elevation)(int) = correction_from_ktc ? KtcElevation : FileElevation;
  for (std::size_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(testing::Message() << "frame " << f);
    // The mirror frame doubles the azimuth from its start.
    ExpectFramePoints(
        result.samples[f], frames[f],
        [&](const tp::ExpectedPoint& e) { return Direction{2 * (e.azimuth - kMirrorStart), double(elevation(e.ring))}; },
        Millimetre);
  }
}

TEST(CalderEndToEnd, TheKtcCorrectionShapesEveryFramesPoints) {
  ExpectMirrorScanPublished(&PublishScan<RightProxy>, CALDER_RIGHT, "good", true);
}

// Points computed by worker threads (as many as the machine allows) land where the parser thread puts them.
TEST(CalderEndToEnd, FourComputingThreadsGiveTheSamePoints) {
  ExpectMirrorScanPublished(&PublishScan<RightProxy>, CALDER_RIGHT, "good", true, R"(, "thread_num": 4)");
}

TEST(CalderEndToEnd, AKtcRefusalFallsBackToTheCorrectionFile) {
  ExpectMirrorScanPublished(&PublishScan<RightProxy>, CALDER_RIGHT, "rc1", false);
}

TEST(CalderEndToEnd, ASilentKtcServerFallsBackToTheFileAtTheQueryDeadline) {
  ExpectMirrorScanPublished(&PublishScan<RightProxy>, CALDER_RIGHT, "silent", false);
}

TEST(CalderEndToEnd, CalderLeftOffersItsOwnService) {
  ExpectMirrorScanPublished(&PublishScan<LeftProxy>, CALDER_LEFT, "good", true);
}

// A consumer already running gets every frame the server queued before its offer: the server waits for the
// reader's match before its first send. Frames queued while KTC stays silent (the query's 5 s deadline), and
// the first frame of a normal start; frame 0 lacks the datagram that chose the layout.
TEST(CalderEndToEnd, FramesQueuedBeforeTheOfferReachAReaderThatWasThereFirst) {
  const struct {
    const char* scenario;
    std::size_t frames;  // closed frames sent (one more stays open)
    bool correction_from_ktc;
  } cases[] = {{"silent", 10, false}, {"good", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    test_support::ScratchDir scratch("calder_e2e");
    const tp::Bytes served = MirrorCorrection(KtcElevation);
    const tp::Bytes file = MirrorCorrection(FileElevation);
    korva_ktc_testing::KtcEmulator ktc(
        KORVA_LIDAR_SIM, {"--payload", scratch.Write("ktc.dat", std::string(served.begin(), served.end())),
                          "--scenario", c.scenario});
    ASSERT_NE(ktc.port(), 0) << ktc.Output();
    test_support::PointCloudSubscriber<RightProxy> subscriber;  // there before the server
    CalderProcess calder(CALDER_RIGHT, scratch,
                         CalderConfig("127.0.0.1", ktc.port(), scratch.Write("file.dat", std::string(file.begin(), file.end())),
                                      R"(, "subscriber_wait_ms": 600000)"));
    const std::uint16_t port = calder.BoundUdpPort();
    ASSERT_NE(port, 0) << calder.child().Output();
    tp::ScanSpec spec = MirrorScan();
    spec.frames = c.frames;
    const std::vector<tp::ScanPacket> scan_packets = tp::BuildScan(spec);
    auto frames = Frames(scan_packets);
    ASSERT_EQ(frames.size(), c.frames + 1);
    frames[0].erase(frames[0].begin());  // chose the layout
    test_support::ChildProcess sim({KORVA_LIDAR_SIM, "scan", "--port", std::to_string(port), "--layout", "4.3",
                                    "--frames", std::to_string(c.frames), "--lasers", "64", "--blocks", "2", "--step",
                                    "100", "--rate", "2000"},
                                   {}, test_support::ErrorStream::kWithOutput);
    EXPECT_EQ(sim.Wait(), 0) << sim.Output();
    EXPECT_TRUE(subscriber.WaitForSamples(c.frames, kSamplesGuard)) << calder.child().Output();
    EXPECT_EQ(calder.child().Terminate(), 0) << calder.child().Output();
    const std::string output = calder.child().Output();
    EXPECT_EQ(output.find("---Failed to obtain correction file from lidar!---") == std::string::npos,
              c.correction_from_ktc)
        << output;
    EXPECT_NE(output.find("Reader matched after "), std::string::npos) << output;
    EXPECT_NE(output.find("Published " + std::to_string(c.frames) + " point-cloud samples"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("no reader was matched"), std::string::npos) << output;
    const std::vector<LidarPointCloudNew> samples = subscriber.Samples();
    ASSERT_EQ(samples.size(), c.frames);
    int (*elevation)(int) = c.correction_from_ktc ? KtcElevation : FileElevation;
    for (std::size_t f = 0; f < c.frames; ++f) {
      SCOPED_TRACE(testing::Message() << "frame " << f);
      ExpectFramePoints(
          samples[f], frames[f],
          [&](const tp::ExpectedPoint& e) { return Direction{2 * (e.azimuth - kMirrorStart), double(elevation(e.ring))}; },
          Millimetre);
    }
  }
}

// The number in a "... sent N datagrams ..." line of korva_lidar_sim, 0 without one.
std::uint64_t SentDatagrams(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("sent ([0-9]+) datagrams"))) return 0;
  return std::stoull(match[1].str());
}

TEST(CalderEndToEnd, DatagramsFromAnotherSenderThanTheLidarAreDroppedSaidWhileWaitingAndCounted) {
  test_support::ScratchDir scratch("calder_e2e");
  CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", 9, scratch.File("none.dat")));
  const std::uint16_t port = calder.BoundUdpPort();
  ASSERT_NE(port, 0) << calder.child().Output();
  test_support::ChildProcess sim({KORVA_LIDAR_SIM, "scan", "--layout", "4.3", "--port", std::to_string(port),
                                  "--from", "127.0.0.2", "--frames", "1", "--rate", "2000"},
                                 {}, test_support::ErrorStream::kWithOutput);
  EXPECT_TRUE(calder.WaitForLine("dropping datagrams from 127.0.0.2 (only 127.0.0.1 is accepted)"));
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();
  const std::uint64_t sent = SentDatagrams(sim.Output());
  ASSERT_GT(sent, 0u) << sim.Output();
  // The next notices (every 5 s) say where the server waits, for whom, and whom it refused meanwhile.
  std::string notice;
  EXPECT_TRUE(calder.WaitForLine("127.0.0.2 (", &notice)) << calder.child().Output();
  EXPECT_NE(notice.find("waiting for first LiDAR packet on UDP port " + std::to_string(port) +
                        " from 127.0.0.1; since the last notice: datagrams refused: "),
            std::string::npos)
      << notice;
  EXPECT_EQ(calder.child().Terminate(), 0);
  const std::string output = calder.child().Output();
  // Still waiting for a first packet of its LiDAR when stopped: the service was never offered.
  EXPECT_NE(output.find("stopped while waiting for first LiDAR packet"), std::string::npos);
  // Every datagram sent is in the last line.
  const std::string last = "\nNot delivered: " + std::to_string(sent) +
                           " datagrams from other senders @ calder_right/calder_right/CalderRightPPort\n";
  EXPECT_EQ(output.rfind(last), output.size() - last.size()) << output;
}

// 4.3 scans with pauses between their mirror frames, 16 or 32 lasers (frames of 1248 or 2496 points), each pause
// 100 ms, with the correction whose mirror frames end where the scan pauses. The emulator sends at `rate`
// datagrams a second: held up a millisecond between two datagrams of a frame, it makes a silence that ends it.
std::vector<std::string> PauseScan(std::uint16_t port, const char* lasers, const char* frames,
                                   const char* from = "127.0.0.1", const char* rate = "2000") {
  return {
      KORVA_LIDAR_SIM, "scan",   "--layout", "4.3",  "--pauses", "--pause-ms", "100",    "--port", std::to_string(port),
      "--from",        from,     "--lasers", lasers, "--blocks", "2",          "--step", "100",    "--frames",
      frames,          "--rate", rate};
}
constexpr std::size_t kPauseFramePoints = 39 * 2 * 32;  // the 32-laser frames

// Scans of 16 lasers until one reaches the subscriber (samples are volatile: the reader must be matched before
// the scan under test). The datagrams sent.
std::uint64_t WarmUp(std::uint16_t port, test_support::PointCloudSubscriber<RightProxy>& subscriber) {
  std::uint64_t sent = 0;
  for (int round = 0; round < kWarmUpRounds && subscriber.Count() == 0; ++round) {
    test_support::ChildProcess sim(PauseScan(port, "16", "1"), {}, test_support::ErrorStream::kWithOutput);
    EXPECT_EQ(sim.Wait(), 0) << sim.Output();
    sent += SentDatagrams(sim.Output());
    (void)subscriber.WaitForSamples(1, std::chrono::seconds(1));
  }
  EXPECT_GT(subscriber.Count(), 0u);
  return sent;
}

std::size_t SamplesOf(test_support::PointCloudSubscriber<RightProxy>& subscriber, std::size_t points) {
  const std::vector<std::size_t> counts = subscriber.PointCounts();
  return static_cast<std::size_t>(std::count(counts.begin(), counts.end(), points));
}

// The pause that ends a mirror frame is the LiDAR's own silence: another host sending to the port more often than
// once a millisecond neither holds a frame back until the next one begins nor keeps the last frame, which only its
// pause ends, from being published.
TEST(CalderEndToEnd, AnotherSenderFloodingThePortHoldsUpNoPauseFrameAndTheLastOneIsPublished) {
  test_support::ScratchDir scratch("calder_e2e");
  const tp::Bytes correction = tp::PauseScanCorrection();
  const std::string served = scratch.Write("pauses.dat", std::string(correction.begin(), correction.end()));
  korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, {"--payload", served});
  ASSERT_NE(ktc.port(), 0) << ktc.Output();
  test_support::PointCloudSubscriber<RightProxy> subscriber;
  CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", ktc.port(), served));
  const std::uint16_t port = calder.BoundUdpPort();
  ASSERT_NE(port, 0) << calder.child().Output();
  WarmUp(port, subscriber);
  ASSERT_GT(subscriber.Count(), 0u) << calder.child().Output();
  // 5000 datagrams a second from 127.0.0.2 (one every 200 us) for as long as the test needs them (60 s at most).
  test_support::ChildProcess flood({KORVA_LIDAR_SIM, "send", "--port", std::to_string(port), "--from", "127.0.0.2",
                                    "--pattern", "100", "--count", "300000", "--rate", "5000"},
                                   {}, test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(calder.WaitForLine("dropping datagrams from 127.0.0.2 (only 127.0.0.1 is accepted)"))
      << calder.child().Output();
  // Each frame sent within 4 ms, so that a busy machine seldom holds the emulator up inside one.
  test_support::ChildProcess sim(PauseScan(port, "32", "3", "127.0.0.1", "10000"), {},
                                 test_support::ErrorStream::kWithOutput);
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();
  // Four frames, the last ended by the pause after it alone, while the other host goes on sending.
  EXPECT_TRUE(test_support::WaitUntil([&] { return SamplesOf(subscriber, kPauseFramePoints - 2) == 4; }, kSamplesGuard))
      << SamplesOf(subscriber, kPauseFramePoints - 2) << " of 4 frames published";
  flood.Kill();
  EXPECT_EQ(calder.child().Terminate(), 0);
  const std::string output = calder.child().Output();
  EXPECT_EQ(SamplesOf(subscriber, kPauseFramePoints - 2), 4u) << output;
  EXPECT_NE(output.find(" datagrams from other senders"), std::string::npos) << output;
}

// With accept_any_sender two hosts' datagrams reach the library alike; the last line says how many each sent.
TEST(CalderEndToEnd, WithAnySenderAcceptedTheLastLineGivesTheDatagramsTakenFromEachSender) {
  test_support::ScratchDir scratch("calder_e2e");
  const tp::Bytes correction = tp::PauseScanCorrection();
  const std::string served = scratch.Write("pauses.dat", std::string(correction.begin(), correction.end()));
  korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, {"--payload", served});
  ASSERT_NE(ktc.port(), 0) << ktc.Output();
  test_support::PointCloudSubscriber<RightProxy> subscriber;
  CalderProcess calder(CALDER_RIGHT, scratch,
                       CalderConfig("127.0.0.1", ktc.port(), served, ", \"accept_any_sender\": true"));
  const std::uint16_t port = calder.BoundUdpPort();
  ASSERT_NE(port, 0) << calder.child().Output();
  const std::uint64_t first = WarmUp(port, subscriber);
  ASSERT_GT(subscriber.Count(), 0u) << calder.child().Output();
  test_support::ChildProcess sim(PauseScan(port, "32", "1", "127.0.0.2"), {}, test_support::ErrorStream::kWithOutput);
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();
  const std::uint64_t second = SentDatagrams(sim.Output());
  EXPECT_TRUE(test_support::WaitUntil([&] { return SamplesOf(subscriber, kPauseFramePoints - 2) == 2; }, kSamplesGuard))
      << calder.child().Output();
  EXPECT_TRUE(test_support::WaitUntil([&] { return test_support::UdpReceiveQueued(port) == 0; }, kSamplesGuard));
  EXPECT_EQ(calder.child().Terminate(), 0);
  const std::string output = calder.child().Output();
  const std::string last = "\nDatagrams taken per sender: 127.0.0.1 (" + std::to_string(first) + "), 127.0.0.2 (" +
                           std::to_string(second) + ") @ calder_right/calder_right/CalderRightPPort\n";
  EXPECT_EQ(output.rfind(last), output.size() - last.size())
      << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
}

// No correction over KTC and none from the file: the server does not publish points without one; it stops with
// one line naming both sources and why each failed. A correction that parses but describes none of the LiDAR's
// channels (another layout's, or lines whose ids miss laser 1), or fewer than its datagrams carry (up to an angle
// that is no number), is none.
TEST(CalderEndToEnd, WithoutACorrectionFromKtcOrTheFileTheServerStopsAndSaysWhy) {
  std::vector<tp::AngleRow> rows;
  for (int laser = 1; laser <= 40; ++laser) rows.push_back({laser, 0.25 * laser, 0.0});
  const std::string forty_rows = tp::BuildAngleCorrectionCsv(rows);
  // 128 lines, but of the ids 2 to 129: laser 1 has no line, and no laser after it counts.
  rows.clear();
  for (int laser = 1; laser <= 128; ++laser) rows.push_back({laser + 1, 0.25 * laser, 0.0});
  const std::string shifted_ids = tp::BuildAngleCorrectionCsv(rows);
  // A 7.2 text of 128 channels, of the ids 2 to 129.
  std::vector<tp::ColumnRow> column_rows;
  for (long long channel = 1; channel <= 128; ++channel) column_rows.push_back({channel + 1, 1, 0.1, 0.2});
  const std::string shifted_channels = tp::BuildColumnCorrectionText(column_rows);
  // A 2.4 CSV of alpha, beta, gamma and 64 channels, channel 9's elevation no number.
  std::string not_a_number = "id,elevation,azimuth\n";
  for (int row = 0; row < 67; ++row) not_a_number += std::to_string(row) + (row == 12 ? ",nan,0\n" : ",0.5,0.1\n");
  const tp::Bytes mirror = MirrorCorrection(KtcElevation);
  struct Case {
    const char* scenario;
    const char* layout;
    const char* model;
    std::string served;
    std::string ktc_failure;
    const char* file_name;  // nullptr: no file
    std::string file_text;
    const char* file_failure;
  };
  const char* kNoFile = nullptr;
  const std::vector<Case> cases = {
      {"rc1", "4.3", "SorrelM128", "x", "a reply with return code 1 to command 5", kNoFile, "",
       "No such file or directory"},
      {"empty", "4.3", "SorrelM128", "x", "an empty reply", "correction.dat", "not a correction\n",
       "no correction the SorrelM128 parser takes"},
      {"good", "3.2", "SorrelQ128", std::string(mirror.begin(), mirror.end()),
       "a reply of " + std::to_string(mirror.size()) + " bytes that is no correction the SorrelQ128 parser takes",
       kNoFile, "", "No such file or directory"},
      {"good", "3.2", "SorrelQ128", forty_rows, "a correction of 40 channels, the SorrelQ128 datagrams have 128",
       kNoFile, "", "No such file or directory"},
      {"good", "3.2", "SorrelQ128", shifted_ids,
       "a reply of " + std::to_string(shifted_ids.size()) + " bytes that is no correction the SorrelQ128 parser takes",
       kNoFile, "", "No such file or directory"},
      {"good", "7.2", "SorrelF120", shifted_channels,
       "a reply of " + std::to_string(shifted_channels.size()) +
           " bytes that is no correction the SorrelF120 parser takes",
       kNoFile, "", "No such file or directory"},
      {"rc1", "2.4", "SorrelE25-E1X", "x", "a reply with return code 1 to command 5", "correction.csv", not_a_number,
       "a correction of 9 channels, the SorrelE25-E1X datagrams have 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + ", " + c.layout);
    test_support::ScratchDir scratch("calder_e2e");
    const std::string payload = scratch.Write("served.dat", c.served);
    korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, {"--payload", payload, "--scenario", c.scenario});
    ASSERT_NE(ktc.port(), 0) << ktc.Output();
    const std::string file =
        c.file_name != nullptr ? scratch.Write(c.file_name, c.file_text) : scratch.File("none.dat");
    CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", ktc.port(), file));
    const std::uint16_t port = calder.BoundUdpPort();
    ASSERT_NE(port, 0) << calder.child().Output();
    test_support::ChildProcess sim(
        {KORVA_LIDAR_SIM, "scan", "--layout", c.layout, "--port", std::to_string(port), "--frames", "1", "--rate",
         "2000"},
        {}, test_support::ErrorStream::kWithOutput);
    // The line that says which correction is used, or that none could be.
    std::string said;
    EXPECT_TRUE(calder.WaitForLine("angle correction", &said)) << calder.child().Output();
    EXPECT_EQ(said, std::string("no angle correction for the ") + c.model + " points: KTC at 127.0.0.1:" +
                        std::to_string(ktc.port()) + ": " + c.ktc_failure + "; the file " + file + ": " +
                        c.file_failure);
    const bool refused = said.rfind("no angle correction", 0) == 0;
    EXPECT_EQ(refused ? calder.child().Wait() : calder.child().Terminate(), 1);
    EXPECT_EQ(sim.Wait(), 0) << sim.Output();
    const std::string output = calder.child().Output();
    EXPECT_EQ(output.find("[SUCCESS]"), std::string::npos) << output;  // no point was published
    const std::string last =
        "The Korva library did not start (Init failed) @ calder_right/calder_right/CalderRightPPort\n";
    EXPECT_EQ(output.rfind(last), output.size() - last.size()) << output;
  }
}

}  // namespace
}  // namespace korva_server_test
