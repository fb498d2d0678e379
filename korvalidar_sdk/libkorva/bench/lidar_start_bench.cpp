// What building a Lidar costs before its first packet: the time of the constructor (rings of 36000 packets, a
// frame of 2,048,000 points) and the resident memory it adds; then the memory once one ring slot in each ring and
// one frame's worth of points have been written, and the time of the destructor.
//
//   korva_lidar_start_bench [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "korva/lidar/lidar.h"
#include "test_support/bench_arguments.h"

namespace {

using Clock = std::chrono::steady_clock;
using korva::lidar::Lidar;
using korva::lidar::LidarPointXYZIRT;

// The process's resident memory in MiB (/proc/self/statm), -1 when it cannot be read.
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double construct_ms = 0;
  double resident_added_mib = 0;  // by the constructor
  double resident_used_mib = 0;   // after one packet through each ring and one frame of points
  double destroy_ms = 0;
};

Run OneRun() {
  Run run;
  const double before = ResidentMiB();
  const auto start = Clock::now();
  auto lidar = std::make_unique<Lidar<LidarPointXYZIRT>>();
  run.construct_ms = Milliseconds(Clock::now() - start);
  run.resident_added_mib = ResidentMiB() - before;

  // A typical frame: 4000 packets of 512 points, written as the computing side does.
  auto& frame = lidar->frame();
  for (std::uint32_t i = 0; i < frame.point_capacity(); ++i) frame.points[i].x = static_cast<float>(i);
  korva::lidar::LidarDecodedPacket decoded{};
  (void)lidar->PushDecodedPacket(decoded);
  run.resident_used_mib = ResidentMiB() - before;

  const auto stop = Clock::now();
  lidar.reset();
  run.destroy_ms = Milliseconds(Clock::now() - stop);
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr const char* kUsage =
    "usage: korva_lidar_start_bench [--runs N]\n"
    "  What building a Lidar costs before its first packet, N times (default 5): the constructor's time and the\n"
    "  resident memory it adds, the memory once one ring slot in each ring and one frame's points were written,\n"
    "  and the destructor's time; then the medians.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  int runs = 5;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") != 0) {
      return test_support::BadArgument("korva_lidar_start_bench", argv[i], "not an option", kUsage);
    }
    double value = 0;
    if (i + 1 >= argc) return test_support::BadArgument("korva_lidar_start_bench", argv[i], "needs a value", kUsage);
    if (!test_support::PositiveNumber(argv[i + 1], &value, true) || value > 1000) {
      return test_support::BadArgument("korva_lidar_start_bench", argv[i + 1], "not a whole number from 1 to 1000",
                                       kUsage);
    }
    runs = static_cast<int>(value);
  }
  std::vector<double> construct;
  std::vector<double> added;
  std::vector<double> used;
  std::vector<double> destroy;
  for (int i = 0; i < runs; ++i) {
    const Run run = OneRun();
    std::printf("run %d: constructor %.1f ms, resident +%.1f MiB; after one frame +%.1f MiB; destructor %.1f ms\n", i,
                run.construct_ms, run.resident_added_mib, run.resident_used_mib, run.destroy_ms);
    construct.push_back(run.construct_ms);
    added.push_back(run.resident_added_mib);
    used.push_back(run.resident_used_mib);
    destroy.push_back(run.destroy_ms);
  }
  std::printf("median of %d: constructor %.1f ms, resident +%.1f MiB; after one frame +%.1f MiB; destructor %.1f ms\n",
              runs, Median(construct), Median(added), Median(used), Median(destroy));
  return 0;
}
