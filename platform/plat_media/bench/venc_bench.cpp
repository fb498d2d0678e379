// 1080p H.265 encoding through an encoder channel against `ffmpeg -c:v libx265` with the channel's own x265
// settings, on the same frames, in turn over several rounds of one run. Prints each round's frames per second
// and the medians. Usage: plat_media_venc_bench [--frames N] [--rounds R] [--noise A] [--keep DIR]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mpe/mpe_sys.h"
#include "mpe/mpe_venc.h"
#include "nv12_pattern.h"
#include "test_support/bench_arguments.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"
#include "venc_records.h"
#include "x265_encoder.h"

namespace {

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// Both sides take their settings from these attributes: the channel directly, ffmpeg through
// X265Options.
mpe_venc_chn_attr CameraChannel() { return media_fixture::CameraChannel(kW, kH, 30); }

// The steady clock does not jump when the system time is adjusted.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Encodes every frame through a fresh channel 0; seconds, and the stream's bytes into *bytes.
double EncodeWithChannel(const std::vector<std::vector<std::uint8_t>>& frames, std::uint64_t* bytes) {
  const mpe_venc_chn_attr attr = CameraChannel();
  const mpe_venc_recv_pic_param receive{-1};
  if (mpe_venc_create_chn(0, &attr) != MPE_OK || mpe_venc_start_chn(0, &receive) != MPE_OK) {
    std::fprintf(stderr, "cannot open the encoder channel\n");
    std::exit(1);
  }
  *bytes = 0;
  // Opening and destroying the channel stay outside the measured time.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const mpe_video_frame_info info = media_fixture::Nv12Frame(frames[i].data(), kW, kH, i * 33333333ull);
    mpe_venc_pack packs[kMpeVencMaxPacks] = {};
    mpe_venc_stream stream{packs, kMpeVencMaxPacks, 0};
    // Each frame's stream is fetched before the next frame is sent, so the channel works on one
    // frame at a time.
    if (mpe_venc_send_frame(0, &info, -1) != MPE_OK || mpe_venc_get_stream(0, &stream, -1) != MPE_OK) {
      std::fprintf(stderr, "frame %zu failed\n", i);
      std::exit(1);
    }
    // The stream's bytes begin at the pack's offset: a pack of length 100 with offset 4 adds 96.
    for (std::uint32_t p = 0; p < stream.pack_count; ++p) *bytes += packs[p].length - packs[p].offset;
    // Released only after the sizes are read, and once per frame, so streams do not pile up in the
    // channel.
    mpe_venc_release_stream(0, &stream);
  }
  const double seconds = Seconds(start);
  mpe_venc_destroy_chn(0);
  return seconds;
}

// The same settings for ffmpeg's libx265: size, pixel layout and rate come from ffmpeg's own input options.
std::string FfmpegX265Params() {
  std::string params;
  for (const auto& [name, value] : plat_media::X265Options(CameraChannel())) {
    if (name == "input-res" || name == "input-csp" || name == "fps") continue;
    // Pairs are joined with colons, as -x265-params wants them: a=1 and b=2 become a=1:b=2.
    params += (params.empty() ? "" : ":") + name + "=" + value;
  }
  return params;
}

std::vector<std::string> FfmpegCommand(const std::string& input, const std::string& output) {
  // Raw video has no header, so layout, size and rate must stand before -i. -nostdin keeps ffmpeg
  // off the terminal, and -y lets each round overwrite the stream of the one before.
  return {FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080",
          "-r", "30", "-i", input, "-c:v", "libx265", "-preset", plat_media::kX265Preset, "-tune",
          plat_media::kX265Tune, "-profile:v", plat_media::kX265Profile, "-x265-params", FfmpegX265Params(),
          "-f", "hevc", "-y", output};
}

// Sorts its own copy, so the caller's list keeps the order of the rounds. The list must not be
// empty. For an even count the upper middle value is taken: of 1, 2, 3, 4 it is index 2, the value
// 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr const char* kUsage =
    "usage: plat_media_venc_bench [--frames N] [--rounds R] [--noise A] [--keep DIR]\n"
    "  1080p H.265 encoding through an encoder channel against ffmpeg -c:v libx265 with the channel's own x265\n"
    "  settings, on the same N frames (default 150) of a moving pattern with noise of amplitude A (default 4) on\n"
    "  Y, in turn over R rounds (default 3): each round's frames a second and the medians. --keep DIR keeps the\n"
    "  frames and streams in DIR (default: a temporary directory, removed at the end).\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::uint32_t frame_count = 150;
  int rounds = 3;
  int noise = 4;
  std::string keep;
  // Options come in pairs of name and value, hence the step of two. An unknown name is reported
  // before a missing value.
  for (int i = 1; i < argc; i += 2) {
    const bool known = std::strcmp(argv[i], "--frames") == 0 || std::strcmp(argv[i], "--rounds") == 0 ||
                       std::strcmp(argv[i], "--noise") == 0 || std::strcmp(argv[i], "--keep") == 0;
    if (!known) return test_support::BadArgument("plat_media_venc_bench", argv[i], "not an option", kUsage);
    if (i + 1 >= argc) return test_support::BadArgument("plat_media_venc_bench", argv[i], "needs a value", kUsage);
    const char* value = argv[i + 1];
    double number = 0;
    // --keep takes any text, so it is handled before the number check. A noise of 0 has its own
    // branch because that check takes positive numbers only.
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = value;
    } else if (std::strcmp(argv[i], "--noise") == 0 && std::strcmp(value, "0") == 0) {
      noise = 0;
    } else if (!test_support::PositiveNumber(value, &number, true) || number > 1e6) {
      const bool of_noise = std::strcmp(argv[i], "--noise") == 0;
      return test_support::BadArgument(
          "plat_media_venc_bench", value,
          of_noise ? "not a whole number from 0 to 1000000" : "not a whole number from 1 to 1000000", kUsage);
    } else if (std::strcmp(argv[i], "--frames") == 0) {
      // The number is at most 1000000 here, so the conversions to integers cannot overflow.
      frame_count = static_cast<std::uint32_t>(number);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = static_cast<int>(number);
    } else {
      noise = static_cast<int>(number);
    }
  }
  test_support::ScratchDir scratch("venc_bench");
  // The result of mkdir is not looked at: a directory that is already there will do, and one that
  // cannot be made shows when the frames file fails to open.
  const std::string dir = keep.empty() ? scratch.path() : keep;
  ::mkdir(dir.c_str(), 0755);
  const std::string input = dir + "/frames.nv12";
  const std::string output = dir + "/ffmpeg.hevc";

  // A moving picture with sensor-like noise on Y, so that P frames carry real work.
  const media_fixture::MovingPattern pattern(kW, kH, frame_count);
  // The frames stay in memory for the channel and also go to the file for ffmpeg, so both encode
  // the same pixels. An NV12 frame takes 1920 * 1080 * 3 / 2 = 3110400 bytes, so the default 150
  // need about 467 MB.
  std::vector<std::vector<std::uint8_t>> frames;
  std::FILE* file = std::fopen(input.c_str(), "wb");
  // The fixed seed repeats the same noise on each run, which keeps runs comparable.
  std::mt19937 random(25);
  std::uniform_int_distribution<int> offset(-noise, noise);
  for (std::uint32_t i = 0; i < frame_count && file != nullptr; ++i) {
    frames.push_back(pattern.Frame(i));
    // The first 1920 * 1080 bytes are the Y plane; the chroma bytes behind it get no noise.
    for (std::size_t p = 0; p < std::size_t{kW} * kH; ++p) {
      // Added as int and clamped before narrowing: 254 + 4 gives 255, while a bare cast of 258
      // would wrap to 2.
      frames.back()[p] = static_cast<std::uint8_t>(std::clamp(frames.back()[p] + offset(random), 0, 255));
    }
    std::fwrite(frames.back().data(), 1, frames.back().size(), file);
  }
  // The null test comes first because fclose must not be given a null pointer. Closing also
  // flushes the frames that ffmpeg is about to read.
  if (file == nullptr || std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", input.c_str());
    return 1;
  }
  if (mpe_sys_init() != MPE_OK) return 1;
  mpe_venc_mod_param module{};
  module.mod_type = MPE_VENC_MOD_H265;
  // Fetches the current parameters first, so that setting them back changes one_stream_buffer
  // alone. This precedes the first channel.
  mpe_venc_get_mod_param(&module);
  module.h265.one_stream_buffer = 1;
  mpe_venc_set_mod_param(&module);

  std::string shown;
  for (const auto& word : FfmpegCommand(input, output)) shown += word + " ";
  std::printf("frames: %u of 1920x1080 NV12 (noise +-%d), %d rounds, %u cores\nffmpeg: %s\n", frame_count, noise,
              rounds, std::thread::hardware_concurrency(), shown.c_str());
  std::vector<double> channel_fps, ffmpeg_fps, ratios;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t bytes = 0;
    const double channel_seconds = EncodeWithChannel(frames, &bytes);
    // This time spans the whole ffmpeg process: starting up, reading the frames file, encoding and
    // writing the stream.
    const auto start = std::chrono::steady_clock::now();
    test_support::ChildProcess ffmpeg(FfmpegCommand(input, output), {}, test_support::ErrorStream::kSeparate);
    // A round gives ffmpeg at most ten minutes.
    const int status = ffmpeg.Wait(std::chrono::minutes(10));
    const double ffmpeg_seconds = Seconds(start);
    if (status != 0) {
      std::fprintf(stderr, "ffmpeg failed (%d): %s\n", status, ffmpeg.Errors().c_str());
      return 1;
    }
    // Zeroed, so the size printed below has a defined value even if stat fails.
    struct stat info{};
    ::stat(output.c_str(), &info);
    channel_fps.push_back(frame_count / channel_seconds);
    ffmpeg_fps.push_back(frame_count / ffmpeg_seconds);
    // Above 1 the channel was faster. The ratio is taken within a round, so the median ratio
    // printed at the end need not equal the ratio of the two medians.
    ratios.push_back(channel_fps.back() / ffmpeg_fps.back());
    std::printf("round %d: channel %.2f frames/s (%llu bytes), ffmpeg %.2f frames/s (%lld bytes), ratio %.3f\n",
                round + 1, channel_fps.back(), static_cast<unsigned long long>(bytes), ffmpeg_fps.back(),
                static_cast<long long>(info.st_size), ratios.back());
  }
  std::printf("median: channel %.2f frames/s, ffmpeg %.2f frames/s, ratio %.3f\n", Median(channel_fps),
              Median(ffmpeg_fps), Median(ratios));
  mpe_sys_exit();
  return 0;
}
