// Throughput of calder_right end to end: korva_lidar_sim streams 4.3 scans over loopback UDP, the library
// decodes and computes them, the server publishes one sample per frame, and a subscriber in this process counts
// what arrives. Frames and points a second (first to last sample), the server's CPU a frame (its user and system
// time over the scan, less that of an idle stretch of the same length), against the design rate of 20.48 M points
// a second (2,048,000-point frames at 10 Hz). A run that loses a frame fails and says where it went, and the
// program then exits 1.
//
// The largest 4.3 frame the library holds is 3667 datagrams of 3 x 119 points (1,309,119 points; a frame has
// at most 3999 packets, and 1500 bytes carry at most 360 points of 4.3), so the design rate is met with more
// frames a second: 57,367 datagrams a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test/calder_process.h"
#include "korva_ktc_testing/ktc_emulator.h"
#include "korva_test_packets/correction_builders.h"
#include "test_support/benchmark_main.h"
#include "test_support/child_process.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
#include "vexa/ap/korvarightlidarservice/korvarightlidarservice_proxy.h"

namespace {

using Proxy = vexa::ap::korvarightlidarservice::proxy::KorvaRightLiDARServiceProxy;
namespace tp = korva::lidar::test_packets;

constexpr double kDesignPointsPerSecond = 20.48e6;
constexpr std::size_t kLasers = 119;
constexpr std::size_t kBlocks = 3;
constexpr std::size_t kFramePackets = 3667;  // azimuth step 1 over the 109.99 degrees of a mirror frame
constexpr std::size_t kFramePoints = kFramePackets * kLasers * kBlocks;
constexpr std::size_t kSamplePoints = kFramePoints - 2;

// Point counts and arrival times only: copies of the samples would slow the consumer down.
using Subscriber = test_support::PointCloudSubscriber<Proxy>;

// The samples of the scan under test (by their size) that arrived so far.
struct FullSamples {
  std::size_t count = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
};

FullSamples CountFull(Subscriber& subscriber) {
  FullSamples full;
  for (const Subscriber::Arrival& arrival : subscriber.Arrivals()) {
    if (arrival.points != kSamplePoints) continue;
    if (full.count++ == 0) full.first = arrival.at;
    full.last = arrival.at;
  }
  return full;
}

// Waits until `count` full-size samples arrived, or no sample came for `quiet`.
FullSamples WaitForFull(Subscriber& subscriber, std::size_t count, std::chrono::milliseconds quiet) {
  for (;;) {
    const std::size_t seen = subscriber.Count();
    const FullSamples full = CountFull(subscriber);
    if (full.count >= count || !subscriber.WaitForSamples(seen + 1, quiet)) return CountFull(subscriber);
  }
}

// User plus system seconds of a process so far.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

tp::Bytes Correction() {
  tp::MirrorCorrectionSpec spec;
  spec.channels = kLasers;
  spec.mirror_frames = 3;
  constexpr std::int64_t kFine = 25600;
  // One mirror frame for the circle; the marker windows of the first three starts lie between the scan's frames.
  spec.start_frames = {278 * kFine, 38 * kFine, 158 * kFine};
  spec.end_frames = {278 * kFine - 1, 38 * kFine, 158 * kFine};
  return tp::BuildMirrorCorrection(spec);
}

// The kernel's count of UDP datagrams dropped for a full receive buffer (all sockets of the host).
double UdpReceiveBufferErrors() {
  std::ifstream file("/proc/net/snmp");
  std::string names;
  std::string values;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names);
  std::istringstream v(values);
  std::string name;
  std::string value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stod(value);
  }
  return 0;
}

// The server's "Not delivered" line without its prefix and port ("" without one).
std::string NotDeliveredLine(const std::string& output) {
  const std::string prefix = "Not delivered: ";
  const std::size_t line = output.rfind(prefix);
  if (line == std::string::npos) return "";
  const std::size_t end = output.find('\n', line);
  std::string text =
      output.substr(line + prefix.size(), end == std::string::npos ? std::string::npos : end - line - prefix.size());
  const std::size_t port = text.rfind(" @ ");
  return port == std::string::npos ? text : text.substr(0, port);
}

// The count of `pattern` (a regular expression whose first group is the count) in the line, 0 without it.
double CountIn(const std::string& line, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex(pattern))) return 0;
  return std::stod(match[1].str());
}

// range(0): datagrams a second (0: as fast as possible); range(1): repeats of the two-frame scan; range(2): the
// server's thread_num (threads computing the points). The middleware is the one CYCLONEDDS_URI names (shared
// memory needs a running iox-roudi); the label says which.
void BM_ScanThroughServer(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto repeats = static_cast<std::size_t>(state.range(1));
  const auto threads = state.range(2);
  const std::size_t frames = 2 * repeats - 1;  // the last frame stays open
  test_support::ScratchDir scratch("calder_bench");
  const tp::Bytes correction = Correction();
  const std::string served = scratch.Write("correction.dat", std::string(correction.begin(), correction.end()));
  korva_ktc_testing::KtcEmulator ktc(KORVA_LIDAR_SIM, {"--payload", served});
  if (ktc.port() == 0) {
    state.SkipWithError("the KTC emulator did not start");
    return;
  }
  Subscriber subscriber("calderbench/calderbench/CloudRPort", false);
  korva_server_test::CalderProcess calder(CALDER_RIGHT, scratch,
                                          korva_server_test::CalderConfig("127.0.0.1", ktc.port(), served,
                                                                          ", \"thread_num\": " + std::to_string(threads)));
  const std::uint16_t port = calder.BoundUdpPort();
  if (port == 0) {
    state.SkipWithError("calder_right did not bind its port");
    return;
  }
  const auto scan = [&](std::vector<std::string> options) {
    std::vector<std::string> argv = {KORVA_LIDAR_SIM, "scan", "--port", std::to_string(port), "--layout", "4.3"};
    argv.insert(argv.end(), options.begin(), options.end());
    test_support::ChildProcess sim(argv, {}, test_support::ErrorStream::kWithOutput);
    return sim.Wait(std::chrono::minutes(5)) == 0;
  };
  // Samples are volatile: small warm-up scans until one arrives, so the reader is matched before the measurement.
  bool matched = false;
  for (int round = 0; round < 60 && !matched; ++round) {
    matched = scan({"--frames", "1", "--lasers", "32", "--blocks", "2", "--step", "100", "--rate", "5000"}) &&
              subscriber.WaitForSamples(1, std::chrono::seconds(1));
  }
  if (!matched) {
    state.SkipWithError("no warm-up sample reached the subscriber");
    return;
  }
  const pid_t server = calder.child().Pid();
  const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  const char* uri = std::getenv("CYCLONEDDS_URI");
  state.SetLabel(uri != nullptr && std::string(uri).find("shm") != std::string::npos ? "shared memory" : "udp");
  std::size_t received = 0;
  double rcvbuf_drops = 0;
  for (auto _ : state) {
    const double rcvbuf_before = UdpReceiveBufferErrors();
    const double cpu_before = CpuSeconds(server);
    const auto start = std::chrono::steady_clock::now();
    const bool sent = scan({"--frames", "1", "--lasers", std::to_string(kLasers), "--blocks", std::to_string(kBlocks),
                            "--step", "1", "--repeat", std::to_string(repeats), "--rate",
                            std::to_string(static_cast<long long>(rate))});
    const FullSamples full = WaitForFull(subscriber, frames, std::chrono::seconds(5));
    received = full.count;
    const double busy_s = seconds_since(start);
    const double cpu_busy = CpuSeconds(server) - cpu_before;
    rcvbuf_drops = UdpReceiveBufferErrors() - rcvbuf_before;
    state.counters["udp_rcvbuf_drops"] = rcvbuf_drops;
    // The same stretch idle: what the server spends without packets (its idle wake-ups).
    const double idle_before = CpuSeconds(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(busy_s));
    const double cpu_idle = CpuSeconds(server) - idle_before;

    const double span_s = std::chrono::duration<double>(full.last - full.first).count();
    state.SetIterationTime(span_s > 0 ? span_s : 1e-9);
    const double frames_per_s = received > 1 && span_s > 0 ? static_cast<double>(received - 1) / span_s : 0;
    state.counters["frame_points"] = static_cast<double>(kFramePoints);
    state.counters["frames_sent"] = static_cast<double>(frames);
    state.counters["frames_received"] = static_cast<double>(received);
    state.counters["frames_per_s"] = frames_per_s;
    state.counters["points_per_s"] = frames_per_s * static_cast<double>(kSamplePoints);
    state.counters["of_design_rate"] = frames_per_s * static_cast<double>(kSamplePoints) / kDesignPointsPerSecond;
    state.counters["server_cpu_ms_per_frame"] =
        received > 0 ? 1000.0 * (cpu_busy - cpu_idle) / static_cast<double>(received) : 0;
    state.counters["server_cores"] = busy_s > 0 ? (cpu_busy - cpu_idle) / busy_s : 0;
    if (!sent) state.SkipWithError("the emulator failed");
  }
  calder.child().Terminate();
  const std::string not_delivered = NotDeliveredLine(calder.child().Output());
  const double queue_drops =
      CountIn(not_delivered, "([0-9]+) frames? \\([0-9]+ datagrams?\\) dropped from the full queue");
  const double not_sent = CountIn(not_delivered, "([0-9]+) samples? \\([0-9]+ datagrams?\\) not sent");
  const double kernel_drops = CountIn(not_delivered, "([0-9]+) datagrams? dropped by the kernel");
  state.counters["queue_drops"] = queue_drops;
  state.counters["not_sent"] = not_sent;
  state.counters["server_kernel_drops"] = kernel_drops;
  // Figures of a run that lost frames say nothing of the rate: the run fails (and so does the program) and says
  // where they went.
  if (!state.error_occurred() && (received < frames || queue_drops > 0 || not_sent > 0)) {
    state.SkipWithError(("lost: " + std::to_string(received) + " of " + std::to_string(frames) +
                         " full frames received; the server: " + (not_delivered.empty() ? "no loss" : not_delivered) +
                         "; " + std::to_string(static_cast<long long>(rcvbuf_drops)) +
                         " datagrams dropped by the kernel for a full receive buffer (any socket of the host)")
                            .c_str());
  }
}
BENCHMARK(BM_ScanThroughServer)
    ->Args({10000, 1, 1})   // the short case (CI): one frame at a sixth of the design rate
    ->Args({57367, 10, 1})  // the design rate (20.48 M points a second, 19 frames), points on the parser thread
    ->Args({57367, 10, 4})  // the same with 4 computing threads (the sample configurations)
    ->Args({0, 10, 4})      // as fast as the emulator sends: passes only where the server keeps up
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr const char* kUsage =
    "usage: korva_server_bench [Google Benchmark options]\n"
    "  Throughput of calder_right end to end: korva_lidar_sim streams 4.3 scans over loopback UDP, the server\n"
    "  publishes one sample a frame and a subscriber in this process counts what arrives: frames and points a\n"
    "  second and the server's CPU a frame, against the design rate of 20.48 M points a second. Exits 1 when a\n"
    "  case lost a frame or could not run (its ERROR OCCURRED line says where). Runs on CYCLONEDDS_URI's\n"
    "  configuration (the label says whether it uses shared memory). The short case (one frame at 10,000\n"
    "  datagrams a second): --benchmark_filter=BM_ScanThroughServer/10000/1/1/\n";

}  // namespace

FE_BENCHMARK_MAIN(kUsage)
