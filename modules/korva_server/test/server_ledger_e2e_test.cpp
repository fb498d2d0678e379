// calder_right's ledger end to end: a stream of known datagrams (3.2 scans from the LiDAR's address, scans from
// another sender, empty datagrams, datagrams the 3.2 decode refuses, and a burst sent while the server is held with
// SIGSTOP, larger than its socket buffer holds) reaches the server; the datagrams of the samples it published and
// the counts of its last line account for every datagram sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korva_test_packets/correction_builders.h"
#include "scan_publishing.h"
#include "test_support/udp_drops.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_proxy.h"

namespace korva_server_test {
namespace {

namespace tp = korva::lidar::test_packets;
using RightProxy = vexa::ap::korvarightlidarservice::proxy::KorvaRightLiDARServiceProxy;

constexpr const char* kPortName = "calder_right/calder_right/CalderRightPPort";
// The socket receive buffer the server asks for; the kernel gives at most twice net.core.rmem_max.
constexpr std::uint64_t kRequestedBuffer = 262144000;
// Above this limit the buffer holds more than the burst can overflow in seconds.
constexpr std::uint64_t kLargestLimitForTheBurst = 16u << 20;

tp::Bytes SpinningCorrection() {
  std::vector<tp::AngleRow> rows;
  for (int laser = 0; laser < 128; ++laser) rows.push_back({laser + 1, -15.0 + 0.25 * laser, 0.0});
  const std::string text = tp::BuildAngleCorrectionCsv(rows);
  return tp::Bytes(text.begin(), text.end());
}

std::uint64_t ReceiveBufferLimit() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  std::uint64_t limit = 0;
  file >> limit;
  return limit;
}

// The datagram count of a korva_lidar_sim run's "sent N datagrams" line (0 without one).
std::uint64_t SentBy(test_support::ChildProcess& sim) {
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();
  std::smatch match;
  const std::string output = sim.Output();
  if (!std::regex_search(output, match, std::regex("sent ([0-9]+) datagrams"))) return 0;
  return std::stoull(match[1].str());
}

// The server's last two lines: the datagrams of the published samples, and every count of what was not delivered
// (in datagrams; "up to N samples unacknowledged" counts samples already among the published).
struct Totals {
  std::uint64_t published_datagrams = 0;
  std::uint64_t not_delivered = 0;
  std::string not_delivered_line;
  bool found = false;
};

Totals ReadTotals(const std::string& output) {
  Totals totals;
  std::smatch match;
  const std::regex published("Published [0-9]+ point-cloud samples \\(([0-9]+) datagrams?\\) @ ");
  if (!std::regex_search(output, match, published)) return totals;
  totals.found = true;
  totals.published_datagrams = std::stoull(match[1].str());
  const std::string prefix = "Not delivered: ";
  const std::size_t at = output.rfind(prefix);
  if (at == std::string::npos) return totals;
  const std::size_t end = output.find(" @ " + std::string(kPortName), at);
  totals.not_delivered_line = output.substr(at + prefix.size(), end - at - prefix.size());
  std::stringstream items(totals.not_delivered_line);
  std::string item;
  const std::regex in_datagrams("\\(([0-9]+) datagrams?\\)");
  while (std::getline(items, item, ',')) {
    if (item.find("unacknowledged") != std::string::npos) continue;
    if (std::regex_search(item, match, in_datagrams)) {
      totals.not_delivered += std::stoull(match[1].str());
    } else {
      totals.not_delivered += std::stoull(item);  // "<count> <reason>"
    }
  }
  return totals;
}

// The count of `reason` in the Not delivered line (0 without it).
std::uint64_t ReasonCount(const Totals& totals, const std::string& reason) {
  std::smatch match;
  if (!std::regex_search(totals.not_delivered_line, match, std::regex("([0-9]+) " + reason))) return 0;
  return std::stoull(match[1].str());
}

TEST(CalderLedgerEndToEnd, TheLastLinesAccountForEveryDatagramSent) {
  const std::uint64_t limit = ReceiveBufferLimit();
  if (limit == 0 || limit > kLargestLimitForTheBurst) {
    GTEST_SKIP() << "net.core.rmem_max is " << limit << ": the socket buffer would hold more than a burst of seconds";
  }
  // The scans: 3.2 datagrams of one size; the tail's frames are of a size of their own.
  tp::ScanSpec burst_spec;
  burst_spec.layout = tp::ScanLayout::k3_2;
  burst_spec.frames = 2;
  burst_spec.azimuth_step = 60;
  const std::vector<tp::ScanPacket> burst_scan = tp::BuildScan(burst_spec);
  const std::size_t datagram_size = burst_scan.front().bytes.size();
  const std::size_t datagram_points = burst_scan.front().points.size();
  tp::ScanSpec tail_spec = burst_spec;
  tail_spec.azimuth_step = 120;
  std::size_t tail_frame_points = 0;  // frame 1 of the tail, closed by frame 2
  {
    int frame = 0;
    for (const tp::ScanPacket& packet : tp::BuildScan(tail_spec)) {
      ASSERT_EQ(packet.points.size(), datagram_points);
      frame += packet.starts_frame;
      if (frame == 1) tail_frame_points += packet.points.size();
    }
  }
  // Twice the limit is the largest buffer the kernel gives; each datagram takes more than its bytes of it.
  const std::uint64_t buffer = 2 * std::min(limit, kRequestedBuffer);
  const std::uint64_t repeats = buffer / (datagram_size * burst_scan.size()) + 2;

  test_support::ScratchDir scratch("calder_ledger");
  const tp::Bytes correction = SpinningCorrection();
  const std::string served = scratch.Write("correction.csv", std::string(correction.begin(), correction.end()));
  korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, {"--payload", served});
  ASSERT_NE(ktc.port(), 0) << ktc.Output();
  test_support::PointCloudSubscriber<RightProxy> subscriber;
  CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", ktc.port(), served));
  const std::uint16_t port = calder.BoundUdpPort();
  ASSERT_NE(port, 0) << calder.child().Output();
  const std::string port_text = std::to_string(port);
  std::uint64_t sent = 0;
  const auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), KORVA_LIDAR_SIM);
    test_support::ChildProcess sim(argv, {}, test_support::ErrorStream::kWithOutput);
    sent += SentBy(sim);
  };
  const auto scan = [&](const std::string& step, const std::string& frames, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {"scan",   "--layout", "3.2",      "--port", port_text,
                                     "--step", step,       "--frames", frames};
    argv.insert(argv.end(), more.begin(), more.end());
    run(argv);
  };

  // Scans until the subscriber has a sample: the reader is matched before the tail it waits for.
  for (int round = 0; round < kWarmUpRounds && subscriber.Count() == 0; ++round) {
    scan("300", "1", {"--rate", "4000"});
    (void)subscriber.WaitForSamples(1, std::chrono::seconds(1));
  }
  ASSERT_GT(subscriber.Count(), 0u) << calder.child().Output();
  const std::uint64_t foreign_before = sent;
  scan("300", "1", {"--rate", "4000", "--from", "127.0.0.2"});
  const std::uint64_t foreign = sent - foreign_before;
  run({"send", "--port", port_text, "--pattern", "0", "--count", "5"});
  run({"send", "--port", port_text, "--pattern", "800", "--count", "7"});  // refused by the 3.2 decode

  // The burst while the server is held: the kernel drops what its socket buffer cannot hold.
  ASSERT_EQ(::kill(calder.child().Pid(), SIGSTOP), 0);
  scan("60", "2", {"--rate", "0", "--repeat", std::to_string(repeats)});
  ASSERT_EQ(::kill(calder.child().Pid(), SIGCONT), 0);
  // The tail only once the server has read what its socket held: sent into a full buffer (a server slow to drain
  // it on a loaded machine), the kernel would drop datagrams of the tail and its frame would never arrive whole.
  EXPECT_TRUE(test_support::WaitUntil([&] { return test_support::UdpReceiveQueued(port) == 0; }, kSamplesGuard))
      << test_support::UdpReceiveQueued(port) << " bytes still queued on UDP port " << port;

  // The tail: once a sample of its closed frame arrived, everything before it went through the server.
  scan("120", "2", {"--rate", "4000"});
  const auto tail_arrived = [&] {
    const std::vector<std::size_t> counts = subscriber.PointCounts();
    return std::find(counts.begin(), counts.end(), tail_frame_points - 2) != counts.end();
  };
  EXPECT_TRUE(test_support::WaitUntil(tail_arrived, kSamplesGuard)) << calder.child().Output().substr(0, 4096);
  ASSERT_EQ(calder.child().Terminate(), 0);

  const std::string output = calder.child().Output();
  const Totals totals = ReadTotals(output);
  ASSERT_TRUE(totals.found) << output.substr(output.size() > 4096 ? output.size() - 4096 : 0);
  SCOPED_TRACE("Not delivered: " + totals.not_delivered_line);
  EXPECT_EQ(totals.published_datagrams + totals.not_delivered, sent);
  EXPECT_GT(ReasonCount(totals, "datagrams? dropped by the kernel"), 0u);
  EXPECT_EQ(ReasonCount(totals, "datagrams? from other senders"), foreign);
  EXPECT_EQ(ReasonCount(totals, "empty datagrams?"), 5u);
  // Sent once the layout was chosen: refused by its decode, not of no known layout.
  EXPECT_EQ(ReasonCount(totals, "datagrams? refused by the layout's decode"), 7u);
  EXPECT_EQ(ReasonCount(totals, "datagrams? of no known layout"), 0u);
  EXPECT_EQ(ReasonCount(totals, "datagrams? that chose the layout"), 1u);
  // Every sample holds the points of whole datagrams but the first two.
  for (const std::size_t points : subscriber.PointCounts()) EXPECT_EQ((points + 2) % datagram_points, 0u) << points;
}

}  // namespace
}  // namespace korva_server_test
