// Four pattern cameras at 30 frames a second for 10 s through the reader and the camera pool to a no-op
// pipeline: every delivery should reach its worker (120 frames a second), with the reader thread under 5 % of a
// core, with the shipped configuration. Prints one line per camera and the reader's CPU time.
//
//   camera_reader_bench [seconds] [frames per second]
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ara/com/runtime.h"
#include "ara/com/transport/in_process_transport.h"
#include "ara/log/logging.h"
#include "camera_parking/camera_config.h"
#include "camera_parking/camera_parking.h"
#include "camera_parking/camera_table.h"
#include "plat/camera/camera_test.h"
#include "test_support/bench_arguments.h"

namespace {

using camera_parking::kCameraCount;

// One element per camera slot, written by the camera's worker through CountingPipeline and read by
// main while the workers run, hence atomics. They start at zero, which main relies on when it
// waits for slot 0's first frame.
std::array<std::atomic<std::uint64_t>, kCameraCount> g_processed{};
std::array<std::atomic<std::uint64_t>, kCameraCount> g_last_sequence{};

// Stands in for the real camera pipeline: set-up always succeeds with 0 and a frame costs two
// atomic writes, so the figures show the reader and the pool rather than image processing.
class CountingPipeline final : public camera_parking::CameraPipeline {
 public:
  explicit CountingPipeline(std::uint8_t slot) : slot_(slot) {}
  int init(const boost::property_tree::ptree&, std::uint8_t) override { return 0; }
  int allocateMemory() override { return 0; }
  void runFrame(const plat::camera::CameraData& frame) override {
    // Relaxed order is enough because no other data is published through the counters. Main may
    // therefore see a count and a sequence number that are one frame apart.
    g_processed[slot_].fetch_add(1, std::memory_order_relaxed);
    // Main reports the difference of two readings as the frames produced. A frame that never
    // reached this pipeline still shows there, as a gap in the sequence numbers, while g_processed
    // does not move for it.
    g_last_sequence[slot_].store(frame.sequence, std::memory_order_relaxed);
  }

 private:
  const std::uint8_t slot_;
};

// CPU seconds (user + system) of this process's thread named `name`, or -1.
double ThreadCpuSeconds(const std::string& name) {
  // Linux lists each thread of the process as a directory named by its thread id, so the search
  // goes through those directories and compares names.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  double seconds = -1;
  while (dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    // The kernel keeps at most 15 characters of a thread name, so a longer `name` would never
    // match here. "cam_reader" has 10.
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts behind the last ')'. The 2 skips that parenthesis and the blank after it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // i follows the field numbers of the stat file: 1 is the id and 2 the name, both cut off
    // above, so the first word read is field 3. Fields 14 and 15 are user and system time in clock
    // ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // Ticks become seconds: at 100 ticks a second, 30 user and 20 system ticks give 0.5 s. The
    // search goes on after a match, so with several threads of that name the last one listed
    // counts.
    seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(tasks);
  return seconds;
}

// The defaults named in this text repeat the initial values of `seconds` and `fps` in main; change
// them together.
constexpr const char* kUsage =
    "usage: camera_reader_bench [SECONDS [FPS]]\n"
    "  Four pattern cameras at FPS frames a second (default 30) for SECONDS (default 10) through the camera reader\n"
    "  and pool to a pipeline that does nothing, with the shipped configuration: one line per camera and the\n"
    "  reader thread's CPU time. Exits 1 when a frame was lost.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  double seconds = 10.0;
  double fps = 30.0;
  if (argc > 3) return test_support::BadArgument("camera_reader_bench", argv[3], "one argument too many", kUsage);
  if (argc > 1 && !test_support::PositiveNumber(argv[1], &seconds)) {
    return test_support::BadArgument("camera_reader_bench", argv[1], "not a number of seconds above 0", kUsage);
  }
  if (argc > 2 && !test_support::PositiveNumber(argv[2], &fps)) {
    return test_support::BadArgument("camera_reader_bench", argv[2], "not a frame rate above 0", kUsage);
  }
  ara::log::InitLogging("BNCH", "camera reader bench", ara::log::LogLevel::kInfo, ara::log::LogMode::kConsole);
  ara::com::internal::Runtime::Instance().SetTransport(std::make_unique<ara::com::transport::InProcessTransport>());
  plat::camera::test::SetFrameRate(fps);

  camera_parking::CameraConfig config;
  // LoadCameraConfig hands back a list of findings, and only an empty one lets the run go on with
  // config.tree.
  if (!camera_parking::LoadCameraConfig(NIMBRA_CONFIG, camera_parking::CameraTable(), &config).empty()) {
    std::fprintf(stderr, "%s does not pass the configuration check\n", NIMBRA_CONFIG);
    return 1;
  }
  // The factory is given the slot number and passes it on, so each pipeline writes only its own
  // element of the two global arrays.
  camera_parking::RavuzaDeroviz node(
      [](camera_parking::RavuzaDeroviz&, std::uint8_t slot) { return std::make_unique<CountingPipeline>(slot); });
  // run() occupies its thread until stop() is called. The lambda holds node and config by
  // reference, so both have to outlive the join below.
  std::thread runner([&] { node.run(config.tree); });
  // Counted from the first frame on: set-up is not measured.
  while (g_processed[0].load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Baselines for the measured window: what was counted up to here is subtracted again after the
  // sleep.
  std::array<std::uint64_t, kCameraCount> processed_start{};
  std::array<std::uint64_t, kCameraCount> sequence_start{};
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    processed_start[i] = g_processed[i].load();
    sequence_start[i] = g_last_sequence[i].load();
  }
  const double cpu_start = ThreadCpuSeconds("cam_reader");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_end = ThreadCpuSeconds("cam_reader");
  // sleep_for may last longer than asked, so the rates are divided by the time that really passed.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::array<std::uint64_t, kCameraCount> processed{};
  std::array<std::uint64_t, kCameraCount> delivered{};
  // Read before node.stop(), so that frames handled during shutdown do not enter the window.
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    processed[i] = g_processed[i].load() - processed_start[i];
    delivered[i] = g_last_sequence[i].load() - sequence_start[i];
  }
  // The order matters: stop() lets run() return, and the join must come before runner is
  // destroyed, as destroying a joinable std::thread ends the program.
  node.stop();
  runner.join();

  std::printf("%.1f s at %.0f fps, %u cores\n", elapsed, fps, std::thread::hardware_concurrency());
  std::uint64_t total = 0;
  std::uint64_t lost = 0;  // frames replaced in a slot before the node took them, or dropped by the camera
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    const auto id = static_cast<std::uint32_t>(i + camera_parking::kFirstCameraId);
    auto& slot = node.cameraPool()->slots[i];
    std::uint64_t discarded = 0;
    {
      // The lock covers only the copy of the counter; printing happens after it is released.
      std::lock_guard<std::mutex> lock(slot.mutex);
      discarded = slot.discarded;
    }
    // Produced and processed cover the measured window only. The discarded and dropped counts have
    // no baseline subtracted and are printed as the slot and the camera hold them.
    std::printf("camera %u: %llu frames produced, %llu processed (%.1f/s), %llu discarded in the slot, %llu dropped "
                "by the camera\n",
                id, static_cast<unsigned long long>(delivered[i]), static_cast<unsigned long long>(processed[i]),
                static_cast<double>(processed[i]) / elapsed, static_cast<unsigned long long>(discarded),
                static_cast<unsigned long long>(plat::camera::test::DroppedFrames(id)));
    total += processed[i];
    lost += discarded + plat::camera::test::DroppedFrames(id);
  }
  // The share is CPU time over wall time: 0.4 s in a 10 s window is 4 % of one core, whatever the
  // number of cores.
  std::printf("all cameras: %.1f frames/s processed; reader thread CPU %.2f s = %.2f %% of a core\n",
              static_cast<double>(total) / elapsed, cpu_end - cpu_start, 100.0 * (cpu_end - cpu_start) / elapsed);
  // Only lost frames decide the exit status. The frame rate and the CPU share are printed for the
  // reader to judge and fail nothing.
  if (lost > 0) {
    std::printf("FAILED: %llu frames lost\n", static_cast<unsigned long long>(lost));
    return 1;
  }
  return 0;
}
