// camera_sink: receives nimbra's H.265 frames and preprocessed pictures and writes them per camera.
//
//   camera_sink [--out DIR] [--instance ID] [--frames N] [--timeout S] [--pool-blocks N] [--block-bytes B] [--quiet]
//
// Prints a line per sample; with --out writes camera_<i>.h265, camera_<i>.bgr and samples.txt into DIR (created
// when missing). Ends with a summary line per camera: exit 0 after SIGTERM/SIGINT, or once every camera has N
// samples of both kinds (--frames); exit 2, with a line saying so, when --timeout seconds pass first; exit 1 for a
// bad command line or a failed start.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ara/log/logging.h"
#include "camera_sink/camera_sink.h"
#include "stop_signal/stop_signal.h"

namespace {

constexpr const char* kUsage =
    "usage: camera_sink [--out DIR] [--instance ID] [--frames N] [--timeout S] [--pool-blocks N] [--block-bytes B] "
    "[--quiet]\n";

void Usage() { std::fputs(kUsage, stderr); }

void Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "  Receives nimbra's CameraH265Image (VisualizationSoCB) and Cam2CamPerceptionStruct\n"
      "  (RavuzaDerovizPerceptionService) samples of instance ID (default 1) and prints a line per sample\n"
      "  (--quiet: none). With --out it writes into DIR (created if missing), per camera index i,\n"
      "  camera_<i>.h265 (an Annex B stream), camera_<i>.bgr (the pictures) and samples.txt (the lines).\n"
      "  Ends with a line per camera: exit 0 on SIGTERM or SIGINT, or once every camera has N samples of both\n"
      "  kinds (--frames); 2, with a line saying so, when S seconds pass first (--timeout); 1 for a bad command\n"
      "  line or a failed start.\n"
      "  --pool-blocks and --block-bytes size the pool that receives the pictures.\n",
      stdout);
}

bool Number(const char* text, unsigned long long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  camera_sink::Options options;
  unsigned long long frames = 0;
  unsigned long long timeout_s = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Help();
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long long number = 0;
    if (arg == "--quiet") {
      options.print = false;
      continue;
    }
    if (value == nullptr) {
      Usage();
      return 1;
    }
    ++i;
    if (arg == "--out") {
      options.out_dir = value;
    } else if (arg == "--instance") {
      options.instance = value;
    } else if (arg == "--frames" && Number(value, &frames)) {
    } else if (arg == "--timeout" && Number(value, &timeout_s)) {
    } else if (arg == "--pool-blocks" && Number(value, &number) && number > 0 && number <= 4096) {
      options.pool_blocks = static_cast<std::uint32_t>(number);
    } else if (arg == "--block-bytes" && Number(value, &number) && number > 0 && number <= (1ull << 30)) {
      options.block_bytes = static_cast<std::uint32_t>(number);
    } else {
      Usage();
      return 1;
    }
  }
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) {
    std::perror("camera_sink: sigaction");
    return 1;
  }
  ara::log::InitLogging("SINK", "camera_sink", ara::log::LogLevel::kWarn, ara::log::LogMode::kConsole, "");
  ara::log::Logger& logger = ara::log::CreateLogger("SINK", "camera sink", ara::log::LogLevel::kWarn);
  camera_sink::CameraSink sink(options, logger);
  if (!sink.Start()) return 1;
  std::fprintf(stdout, "camera_sink: subscribed to VisualizationSoCB and RavuzaDerovizPerceptionService instance %s\n",
               options.instance.c_str());
  std::fflush(stdout);

  const auto complete = [frames](const camera_sink::CameraSink& s) {
    if (frames == 0) return false;
    for (std::size_t i = 0; i < camera_sink::kCameras; ++i) {
      if (s.H265Samples(i) < frames || s.Pictures(i) < frames) return false;
    }
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  // Both ends are checked every 100 ms: the stop request has no sample to wake the sink's wait.
  while (!stop.IsRequested()) {
    if (sink.WaitUntil(complete, std::chrono::milliseconds(100))) break;
    if (timeout_s != 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(timeout_s)) {
      status = 2;
      break;
    }
  }
  for (const std::string& line : sink.Summary()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (status == 2) {
    if (frames != 0) {
      std::fprintf(stderr, "camera_sink: timed out after %llu s before every camera had %llu samples of both kinds\n",
                   timeout_s, frames);
    } else {
      std::fprintf(stderr, "camera_sink: timed out after %llu s\n", timeout_s);
    }
  }
  return status;
}
