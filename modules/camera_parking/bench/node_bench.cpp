// nimbra with its four pattern cameras at 30 frames a second (1920 x 1080) for 20 s, camera_sink receiving both
// services in another process over Cyclone DDS on loopback: each camera's frames per second through both
// pipelines and its dropped frames, against the rate it delivers, with the machine's core count. Build it in
// Release: a benchmark, never a test.
//
//   nimbra_node_bench [seconds] [frames per second]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "test_support/bench_arguments.h"
#include "test_support/child_process.h"
#include "test_support/wait_until.h"

namespace {

using test_support::ChildProcess;

// "/etc/app/config.ini" gives "/etc/app". A name without a slash comes back whole, since rfind
// then returns npos and substr takes everything.
std::string Directory(const std::string& file) { return file.substr(0, file.rfind('/')); }

// The first line of `text` that starts with `prefix`, or "".
std::string LineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix may stand anywhere in the line, and what comes before it is cut off: "[info]
    // camera 4: 600" gives "camera 4: 600". The sscanf patterns in main need this, as they match
    // from the first character.
    const std::size_t at = line.find(prefix);
    if (at != std::string::npos) return line.substr(at);
  }
  // sscanf converts nothing from an empty string, so a caller's counts then keep their initial
  // zeros.
  return "";
}

constexpr const char* kUsage =
    "usage: nimbra_node_bench [SECONDS [FPS]]\n"
    "  nimbra with its four 1920 x 1080 pattern cameras at FPS frames a second (default 30) for SECONDS (default\n"
    "  20), camera_sink receiving both services in another process over Cyclone DDS on loopback: each camera's\n"
    "  frames a second through both pipelines and its dropped frames. Exits 1 when a sample was lost.\n"
    "  Runs on CYCLONEDDS_URI's configuration, in a DDS domain and tag of its own.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  double seconds = 20.0;
  double rate = 30.0;
  if (argc > 3) return test_support::BadArgument("nimbra_node_bench", argv[3], "one argument too many", kUsage);
  if (argc > 1 && !test_support::PositiveNumber(argv[1], &seconds)) {
    return test_support::BadArgument("nimbra_node_bench", argv[1], "not a number of seconds above 0", kUsage);
  }
  if (argc > 2 && !test_support::PositiveNumber(argv[2], &rate)) {
    return test_support::BadArgument("nimbra_node_bench", argv[2], "not a frame rate above 0", kUsage);
  }
  // The child gets the rate as the text the user typed; `rate` only serves to check it. The "30"
  // here has to agree with the default above and in the usage text.
  const std::string fps = argc > 2 ? argv[2] : "30";
  ara_com_test::IsolateMiddleware();  // a domain and tag of the benchmark's own, as the tests have

  // The sink starts first and must have subscribed before nimbra publishes. Samples sent earlier
  // could be missed, and the comparison of sent and received at the end would then fail the run.
  ChildProcess sink({CAMERA_SINK_BINARY, "--quiet"}, {}, test_support::ErrorStream::kWithOutput);
  if (!test_support::WaitUntil([&] { return sink.Output().find("subscribed") != std::string::npos; },
                               std::chrono::seconds(60))) {
    std::fprintf(stderr, "camera_sink did not start: %s\n", sink.Output().c_str());
    return 1;
  }
  // The node takes its settings from the environment: the directory of the configuration file, not
  // the file itself, and the frame rate as text.
  ChildProcess nimbra({NIMBRA_BINARY},
                      {{"CM_CONFIG_FILE_PATH", Directory(NIMBRA_CONFIG)},
                       {"PLAT_CAMERA_FPS", fps},
                       {"NIMBRA_READER_WAIT_MS", "60000"},
                       {"ARA_LOG_LEVEL", std::nullopt}},
                      test_support::ErrorStream::kWithOutput);
  // The window opens only once this line shows up in the node's output, so start-up time stays out
  // of `elapsed`.
  if (!test_support::WaitUntil([&] { return nimbra.Output().find("reading the cameras") != std::string::npos; },
                               std::chrono::seconds(120))) {
    std::fprintf(stderr, "nimbra did not read its cameras: %s\n", nimbra.Output().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The node ends first while the sink still listens, so that the last samples can arrive. Both
  // outputs are read after both processes were told to end, so that they include what is printed
  // on the way out.
  const int node_status = nimbra.Terminate(std::chrono::seconds(60));
  const int sink_status = sink.Terminate(std::chrono::seconds(60));
  const std::string node = nimbra.Output();
  const std::string received = sink.Output();

  std::printf("nimbra, 4 cameras of 1920 x 1080 at %s frames/s for %.1f s, %u cores (exit %d, sink exit %d)\n",
              fps.c_str(), elapsed, std::thread::hardware_concurrency(), node_status, sink_status);
  unsigned long long received_h265 = 0;
  unsigned long long received_pictures = 0;
  unsigned long long without_bytes = 0;
  bool accounts_missing = false;
  for (int i = 0; i < 4; ++i) {
    // The node numbers its cameras from 4 and the sink from 0, so i = 0 pairs the node's camera 4
    // with the sink's camera 0. The first match is taken, so the frame summary has to come before
    // the node's other "camera 4: " lines.
    const std::string summary = LineStarting(node, "camera " + std::to_string(i + 4) + ": ");
    unsigned long long processed = 0;
    unsigned long long dropped = 0;
    unsigned long long discarded = 0;
    // %*d reads the camera number without storing it. "camera 4: 600 frames processed, 3 not (2"
    // gives 600, 3 and 2: the discarded frames are part of the dropped ones, which leaves 1 for
    // the camera.
    std::sscanf(summary.c_str(), "camera %*d: %llu frames processed, %llu not (%llu", &processed, &dropped, &discarded);
    const std::string sink_line = LineStarting(received, "camera " + std::to_string(i) + ": ");
    unsigned long long h265 = 0;
    unsigned long long pictures = 0;
    unsigned long long empty = 0;
    // The key frame count is skipped by %*u, so three values are stored although the line holds
    // five numbers.
    std::sscanf(sink_line.c_str(),
                "camera %*d: %llu H.265 samples (key frames: %*u), %llu pictures (without bytes: %llu", &h265,
                &pictures, &empty);
    // Summed over the cameras because the node reports its sent samples as one total per service.
    received_h265 += h265;
    received_pictures += pictures;
    without_bytes += empty;
    std::printf(
        "camera %d: %.1f frames/s processed of %s (%llu frames, %llu dropped: %llu discarded in the slot, "
        "the rest at the camera); received %.1f H.265/s, %.1f pictures/s\n",
        i + 4, static_cast<double>(processed) / elapsed, fps.c_str(), processed, dropped, discarded,
        static_cast<double>(h265) / elapsed, static_cast<double>(pictures) / elapsed);
    // The node's account of the frames it processed: published, or why not.
    for (const char* kind : {"H.265 images published: ", "pictures published: "}) {
      // The kind is part of the prefix, which tells these account lines apart from the camera's
      // frame summary.
      const std::string account = LineStarting(node, "camera " + std::to_string(i + 4) + ": " + kind);
      std::printf("  %s\n", account.empty() ? "(no account line)" : account.c_str());
      // A missing account fails the run even when all totals agree, but only at the end, so that
      // the remaining cameras are still printed.
      if (account.empty()) accounts_missing = true;
    }
  }
  const std::string sent = LineStarting(node, "CameraH265Image samples: ");
  std::printf("%s\n", sent.c_str());
  // Figures count only from a run that lost nothing between the node and the sink.
  unsigned long long sent_h265 = 0;
  unsigned long long refused_h265 = 0;
  unsigned long long sent_pictures = 0;
  unsigned long long refused_pictures = 0;
  // All four numbers must be read. An absent line gives EOF and a changed wording gives fewer than
  // 4, and either one counts as a failed run.
  const bool parsed = std::sscanf(sent.c_str(),
                                  "CameraH265Image samples: %llu sent, %llu refused; Cam2CamPerceptionStruct "
                                  "samples: %llu sent, %llu refused",
                                  &sent_h265, &refused_h265, &sent_pictures, &refused_pictures) == 4;
  // `parsed` is needed beside the comparisons: without the node's line, 0 sent would equal 0
  // received in a run that delivered nothing. Frames dropped before processing are not tested
  // here; they appear only in the camera lines above.
  if (!parsed || node_status != 0 || sink_status != 0 || refused_h265 != 0 || refused_pictures != 0 ||
      sent_h265 != received_h265 || sent_pictures != received_pictures || without_bytes != 0 || accounts_missing) {
    std::fprintf(stderr,
                 "lost samples: %llu H.265 sent, %llu received; %llu pictures sent, %llu received (%llu without "
                 "bytes); refused %llu and %llu\n",
                 sent_h265, received_h265, sent_pictures, received_pictures, without_bytes, refused_h265,
                 refused_pictures);
    return 1;
  }
  std::printf("nothing lost: the sink received every sample sent\n");
  return 0;
}
