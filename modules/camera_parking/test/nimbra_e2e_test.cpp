// nimbra end to end, in separate processes over Cyclone DDS on the test's own domain: four pattern cameras whose
// every frame waits for the node (released pace, a fixed number of frames), camera_sink receiving both services,
// and ffprobe/ffmpeg judging the H.265 streams. The node waits for the sink's subscriptions before its cameras
// open, so the first sample of each camera is seen; nothing here waits for a time, only for samples.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera_parking/cam_preprocess.h"
#include "camera_tree.h"
#include "isolation.h"
#include "plat/camera/camera_test.h"
#include "plat/media_test.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace camera_parking {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kW} * kH * 3 / 2;
// The pictures of every run: see SmallPictureConfig.
constexpr std::uint32_t kPictureWidth = 160;
constexpr std::uint32_t kPictureHeight = 120;
constexpr std::size_t kPictureBytes = std::size_t{kPictureWidth} * kPictureHeight * 3;
constexpr std::chrono::minutes kRunLimit{10};  // a safety net only: everything waits for samples

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `config` with every `from` replaced by `to`.
std::string Replaced(std::string config, const std::string& from, const std::string& to) {
  for (std::size_t at = config.find(from); at != std::string::npos; at = config.find(from, at + to.size())) {
    config.replace(at, from.size(), to);
  }
  return config;
}

// The shipped configuration with pictures of kPictureWidth x kPictureHeight instead of 640 x 480, and with one GOP
// length for every camera unless `gop` is 0. A picture then travels in one datagram instead of fifteen fragments:
// on a loaded machine a fragment the sink's socket could not take in time is asked for again, and a sample whose
// repair outlasts the node's 16 samples kept for repair is lost to the sink, and the run would never complete.
std::string SmallPictureConfig(std::uint32_t gop = 0) {
  std::string config = ReadText(NIMBRA_CONFIG);
  config = Replaced(config, "outputImageWidth=640", "outputImageWidth=" + std::to_string(kPictureWidth));
  config = Replaced(config, "outputImageHeight=480", "outputImageHeight=" + std::to_string(kPictureHeight));
  if (gop != 0) {
    for (const char* shipped : {"encoderGopNumber=30", "encoderGopNumber=25", "encoderGopNumber=60"}) {
      config = Replaced(config, shipped, "encoderGopNumber=" + std::to_string(gop));
    }
  }
  return config;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of "key=" in a line of camera_sink, or "".
std::string Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// One sample line of camera_sink.
struct SinkLine {
  bool h265 = false;
  int camera = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool key = false;
  std::size_t bytes = 0;
  std::string frame_id;
  std::string length;
};

std::vector<SinkLine> SinkLines(const std::string& samples_file) {
  std::vector<SinkLine> lines;
  for (const std::string& text : Lines(ReadText(samples_file))) {
    SinkLine line;
    line.h265 = text.rfind("h265 ", 0) == 0;
    line.camera = std::stoi(Field(text, "camera"));
    line.sec = std::stoll(Field(text, "sec"));
    line.nsec = std::stoll(Field(text, "nsec"));
    line.key = Field(text, "key") == "1";
    line.bytes = std::stoul(Field(text, "bytes"));
    line.frame_id = Field(text, "frame_id");
    line.length = Field(text, "length");
    lines.push_back(line);
  }
  return lines;
}

std::vector<SinkLine> Of(const std::vector<SinkLine>& lines, int camera, bool h265) {
  std::vector<SinkLine> found;
  for (const SinkLine& line : lines) {
    if (line.camera == camera && line.h265 == h265) found.push_back(line);
  }
  return found;
}

struct ToolRun {
  int status = -1;
  std::string output;
  std::string errors;
};

ToolRun Tool(const char* program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess child(argv, {}, test_support::ErrorStream::kSeparate);
  ToolRun run;
  run.status = child.Wait(std::chrono::minutes(3));
  run.output = child.Output();
  run.errors = child.Errors();
  return run;
}

// ffprobe's key_frame flag of every frame of an H.265 file.
std::vector<bool> KeyFrames(const std::string& file) {
  const ToolRun run =
      Tool(FFPROBE_PROGRAM, {"-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", file});
  EXPECT_EQ(run.status, 0) << run.errors;
  std::vector<bool> keys;
  for (const std::string& line : Lines(run.output)) {
    if (!line.empty()) keys.push_back(line[0] == '1');
  }
  return keys;
}

// "codec_name=hevc profile=Main width=1920 height=1080 nb_read_frames=65" and ffprobe's error output.
std::pair<std::string, std::string> StreamSummary(const std::string& file) {
  const ToolRun run =
      Tool(FFPROBE_PROGRAM, {"-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_name,profile,width,height,nb_read_frames", "-of", "default=nw=1", file});
  std::string summary;
  for (const std::string& line : Lines(run.output)) summary += (summary.empty() ? "" : " ") + line;
  return {summary, run.errors};
}

double Psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  double sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(size);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double MeanOfRows(const std::uint8_t* luma, std::uint32_t rows) {
  double sum = 0;
  for (std::size_t i = 0; i < std::size_t{rows} * kW; ++i) sum += luma[i];
  return sum / (static_cast<double>(rows) * kW);
}

// One run of the node and the sink.
class NodeRun {
 public:
  explicit NodeRun(std::string config = "") : config_(std::move(config)) {}

  // The sink first; the node opens its cameras once both subscriptions have matched.
  // With `sink_ends` the sink ends by itself once every camera has `frames` samples of both kinds.
  void Start(int frames, const test_support::Environment& extra = {}, bool sink_ends = false) {
    dir_.Write("zqm_b_cam_config.ini", config_.empty() ? ReadText(NIMBRA_CONFIG) : config_);
    ASSERT_EQ(::mkdir(dir_.File("sink").c_str(), 0700), 0);
    std::vector<std::string> sink_argv{CAMERA_SINK_BINARY, "--out", dir_.File("sink")};
    if (sink_ends) sink_argv.insert(sink_argv.end(), {"--frames", std::to_string(frames)});
    sink_ = std::make_unique<ChildProcess>(
        sink_argv, test_support::Environment{{"PLAT_MBUF_POOL_REPORT", dir_.File("sink_pools.txt")}},
        test_support::ErrorStream::kWithOutput);
    ASSERT_TRUE(test_support::WaitUntil([&] { return Has(*sink_, "camera_sink: subscribed"); }, 60s))
        << sink_->Output();
    test_support::Environment environment = {
        {"CM_CONFIG_FILE_PATH", dir_.path()}, {"PLAT_CAMERA_FPS", "30"},
        {"PLAT_CAMERA_PACE", "released"},     {"PLAT_CAMERA_FRAMES", std::to_string(frames)},
        {"NIMBRA_READER_WAIT_MS", "120000"},  {"PLAT_MBUF_POOL_REPORT", dir_.File("nimbra_pools.txt")},
        {"ARA_LOG_LEVEL", std::nullopt},
    };
    for (const auto& [name, value] : extra) environment[name] = value;
    nimbra_ = std::make_unique<ChildProcess>(std::vector<std::string>{NIMBRA_BINARY}, environment,
                                             test_support::ErrorStream::kWithOutput);
    ASSERT_TRUE(nimbra_->Started());
  }
  // Waits until the sink has `h265` H.265 samples and `pictures` pictures in all.
  bool WaitForSamples(std::size_t h265, std::size_t pictures) {
    return test_support::WaitUntil(
        [&] {
          const std::string output = sink_->Output();
          return Count(output, "\nh265 ") >= h265 && Count(output, "\nbgr ") >= pictures;
        },
        kRunLimit);
  }
  // The sink's exit status once it ended by itself (-1 when it did not within the run's limit).
  int WaitForSinkEnd() { return sink_->Wait(kRunLimit); }
  // SIGTERM to the node, then to the sink; both end with status 0.
  void Stop() {
    EXPECT_EQ(nimbra_->Terminate(60s), 0) << nimbra_->Output().substr(0, 4000);
    EXPECT_EQ(sink_->Terminate(60s), 0) << sink_->Output().substr(0, 4000);
  }
  // Every pool of the node has all its 20 buffers back, the sink's all its 40.
  void ExpectEveryBufferBack() {
    const std::string node = ReadText(dir_.File("nimbra_pools.txt"));
    EXPECT_EQ(Count(node, "blocks=20 free=20\n"), 4u) << node;
    const std::string sink = ReadText(dir_.File("sink_pools.txt"));
    EXPECT_EQ(Count(sink, "blocks=40 free=40\n"), 1u) << sink;
  }
  std::string NodeOutput() { return nimbra_->Output(); }
  // For a run that did not complete: the lines that tell why (the sink's counts, per camera, and its warnings and
  // errors, such as samples the middleware dropped; the node's warnings and errors and its last lines; the sink's
  // last lines).
  std::string Diagnosis() {
    const auto telling = [](const std::string& line) {
      return (line.find("[warn]") != std::string::npos || line.find("[error]") != std::string::npos ||
              line.find("[fatal]") != std::string::npos) &&
             line.find("waiting for other cameras") == std::string::npos;
    };
    const std::string sink = sink_->Output();
    std::string text = "sink: " + std::to_string(Count(sink, "\nh265 ")) + " H.265 samples, " +
                       std::to_string(Count(sink, "\nbgr ")) + " pictures;";
    // Per camera: the samples of each kind, and the frames (by their stamp) that only one kind reached.
    for (int camera = 0; camera < 4; ++camera) {
      const std::string of = " camera=" + std::to_string(camera) + " ";
      std::vector<std::string> images;
      std::vector<std::string> pictures;
      for (const std::string& line : Lines(sink)) {
        if (line.find(of) == std::string::npos) continue;
        const std::string stamp = Field(line, "sec") + "." + Field(line, "nsec");
        if (line.rfind("h265 ", 0) == 0) images.push_back(stamp);
        if (line.rfind("bgr ", 0) == 0) pictures.push_back(stamp);
      }
      text += (camera == 0 ? " camera " : "; camera ") + std::to_string(camera) + ": " + std::to_string(images.size()) +
              " and " + std::to_string(pictures.size());
      const auto only = [](const std::vector<std::string>& these, const std::vector<std::string>& others) {
        std::string numbers;
        for (std::size_t k = 0; k < these.size(); ++k) {
          if (std::find(others.begin(), others.end(), these[k]) == others.end()) {
            numbers += " " + std::to_string(k + 1);
          }
        }
        return numbers;
      };
      const std::string without_picture = only(images, pictures);
      const std::string without_image = only(pictures, images);
      if (!without_picture.empty()) text += " (H.265 samples without their picture:" + without_picture + ")";
      if (!without_image.empty()) text += " (pictures without their H.265 sample:" + without_image + ")";
    }
    text += "\n";
    for (const std::string& line : Lines(sink)) {
      if (telling(line)) text += line + "\n";
    }
    const std::string node = nimbra_->Output();
    text += "node:\n";
    for (const std::string& line : Lines(node)) {
      if (telling(line)) text += line + "\n";
    }
    text += "node's last lines:\n" + node.substr(node.size() > 2000 ? node.size() - 2000 : 0) + "\n";
    text += "sink's last lines:\n" + sink.substr(sink.size() > 2000 ? sink.size() - 2000 : 0);
    return text.size() > 12000 ? text.substr(0, 6000) + "\n...\n" + text.substr(text.size() - 6000) : text;
  }
  std::vector<SinkLine> Samples() { return SinkLines(dir_.File("sink/samples.txt")); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string H265(int camera) const { return dir_.File("sink/camera_" + std::to_string(camera) + ".h265"); }

 private:
  static bool Has(ChildProcess& child, const std::string& text) {
    return child.Output().find(text) != std::string::npos;
  }

  std::string config_;
  test_support::ScratchDir dir_{"nimbra_e2e"};
  std::unique_ptr<ChildProcess> sink_;
  std::unique_ptr<ChildProcess> nimbra_;
};

// The camera's H.265 stream decoded by ffmpeg without a word: `frames` pictures, the pattern's frames 0, 1, ... in
// order.
void ExpectFramesInOrder(NodeRun& run, int camera, int frames) {
  const std::string decoded = run.File("decoded.nv12");
  const ToolRun decode = Tool(FFMPEG_PROGRAM, {"-nostdin", "-v", "error", "-f", "hevc", "-i", run.H265(camera), "-f",
                                               "rawvideo", "-pix_fmt", "nv12", "-y", decoded});
  ASSERT_EQ(decode.status, 0) << decode.errors;
  EXPECT_EQ(decode.errors, "");
  std::ifstream in(decoded, std::ios::binary);
  std::vector<std::uint8_t> frame(kFrameBytes);
  int k = 0;
  for (; in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(kFrameBytes)); ++k) {
    EXPECT_EQ(plat::camera::test::ReadPatternSequence(frame.data(), kW, kH), static_cast<std::uint32_t>(k));
  }
  EXPECT_EQ(k, frames);
  in.close();
  std::remove(decoded.c_str());
}

class NimbraEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

TEST_F(NimbraEndToEnd, FourPatternCamerasReachTheSinkAsDecodableStreamsAndExactPictures) {
  constexpr int kFrames = 65;
  // Stamps with seconds above 2^32 + 2^30: the headers carry their low 32 bits, above 2^31.
  constexpr std::int64_t kOffset = (std::int64_t{1} << 32) + (std::int64_t{1} << 30);
  const auto low32 = [](std::chrono::system_clock::time_point t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() +
                                      kOffset);
  };
  NodeRun run(SmallPictureConfig());
  const auto before = std::chrono::system_clock::now();
  // 10 frames a second: a third of the traffic of the full rate, for a loaded machine.
  run.Start(kFrames, {{"PLAT_CAMERA_STAMP_OFFSET_S", std::to_string(kOffset)},
                      {"PLAT_MEDIA_CALL_RECORD", run.File("media_calls.txt")},
                      {"PLAT_CAMERA_FPS", "10"}});
  ASSERT_TRUE(run.WaitForSamples(4 * kFrames, 4 * kFrames)) << run.Diagnosis();
  run.Stop();
  const auto after = std::chrono::system_clock::now();
  run.ExpectEveryBufferBack();
  const std::string node = run.NodeOutput();
  EXPECT_EQ(Count(node, "pipeline failed"), 0u);
  EXPECT_EQ(Count(node, "the stream's picture is"), 0u) << "the frame count agrees with every stream";
  EXPECT_EQ(Count(node, " frames processed, 0 not"), 4u) << node.substr(node.size() > 3000 ? node.size() - 3000 : 0);
  EXPECT_EQ(Count(node, ": H.265 images published: 65 of 65 frames\n"), 4u);
  EXPECT_EQ(Count(node, ": pictures published: 65 of 65 frames\n"), 4u);

  const std::vector<SinkLine> lines = run.Samples();
  const std::uint32_t gops[] = {30, 25, 30, 60};
  const std::string media_calls = ReadText(run.File("media_calls.txt"));
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE("camera index " + std::to_string(camera));
    const std::uint32_t camera_id = static_cast<std::uint32_t>(camera) + 4;
    const auto h265 = Of(lines, camera, true);
    const auto pictures = Of(lines, camera, false);
    ASSERT_EQ(h265.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));

    const auto [summary, errors] = StreamSummary(run.H265(camera));
    EXPECT_EQ(summary, "codec_name=hevc profile=Main width=1920 height=1080 nb_read_frames=65");
    EXPECT_EQ(errors, "");
    const std::vector<bool> keys = KeyFrames(run.H265(camera));
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) {
      EXPECT_EQ(h265[k].key, keys[k]) << "sample " << k + 1;
      EXPECT_EQ(keys[k], k % gops[camera] == 0) << "sample " << k + 1 << ", GOP " << gops[camera];
      EXPECT_EQ(h265[k].frame_id, "plat_camera_instance_71");
      EXPECT_EQ(pictures[k].frame_id, "");
      EXPECT_EQ(pictures[k].length, std::to_string(kPictureBytes));
      EXPECT_EQ(h265[k].sec, pictures[k].sec);
      EXPECT_EQ(h265[k].nsec, pictures[k].nsec);
      const auto sec = static_cast<std::uint32_t>(h265[k].sec);
      EXPECT_GE(sec, low32(before));
      EXPECT_LE(sec, low32(after));
    }
    // The encoder got s x 10^9 + ns of each frame, s above 2^32.
    std::set<std::uint64_t> pts;
    for (const std::string& call : Lines(media_calls)) {
      if (call.rfind("mpe_venc_send_frame ", 0) == 0 && Field(call, "chn") == std::to_string(camera)) {
        pts.insert(std::stoull(Field(call, "pts")));
      }
    }
    ASSERT_EQ(pts.size(), static_cast<std::size_t>(kFrames));
    for (const SinkLine& sample : h265) {
      // Today's seconds plus 2^30 stay below 2^32, so the full seconds are 2^32 plus the low 32 bits.
      const std::uint64_t seconds = (std::uint64_t{1} << 32) + static_cast<std::uint32_t>(sample.sec);
      EXPECT_EQ(pts.count(seconds * 1000000000ull + static_cast<std::uint64_t>(sample.nsec)), 1u) << sample.sec;
    }

    // A stream cut at its second key frame decodes alone.
    std::size_t cut = 0;
    for (std::uint32_t k = 0; k < gops[camera] && k < h265.size(); ++k) cut += h265[k].bytes;
    if (gops[camera] < static_cast<std::uint32_t>(kFrames)) {
      const std::vector<std::uint8_t> all = ReadBytes(run.H265(camera));
      ASSERT_LT(cut, all.size());
      const std::string tail = run.File("tail.h265");
      std::ofstream(tail, std::ios::binary)
          .write(reinterpret_cast<const char*>(all.data() + cut), static_cast<std::streamsize>(all.size() - cut));
      const auto [tail_summary, tail_errors] = StreamSummary(tail);
      EXPECT_NE(tail_summary.find("nb_read_frames=" + std::to_string(kFrames - gops[camera])), std::string::npos)
          << tail_summary;
      EXPECT_EQ(tail_errors, "");
    }

    // Decoded, each frame is the camera's pattern frame: its band, its sequence number, at least 30 dB.
    const std::string decoded = run.File("decoded.nv12");
    const ToolRun decode = Tool(FFMPEG_PROGRAM, {"-nostdin", "-v", "error", "-f", "hevc", "-i", run.H265(camera), "-f",
                                                 "rawvideo", "-pix_fmt", "nv12", "-y", decoded});
    ASSERT_EQ(decode.status, 0) << decode.errors;
    std::ifstream frames(decoded, std::ios::binary);
    std::vector<std::uint8_t> frame(kFrameBytes);
    std::vector<std::uint8_t> pattern(kFrameBytes);
    double worst = 99.0;
    for (int k = 0; k < kFrames; ++k) {
      ASSERT_TRUE(frames.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(kFrameBytes)));
      plat::camera::test::FillPattern(camera_id, static_cast<std::uint64_t>(k), pattern.data(), kW, kH);
      worst = std::min(worst, Psnr(frame.data(), pattern.data(), kFrameBytes));
      EXPECT_NEAR(MeanOfRows(frame.data(), kH / 8), 40.0 + 50.0 * (camera_id % 4), 3.0) << "frame " << k;
      EXPECT_EQ(plat::camera::test::ReadPatternSequence(frame.data(), kW, kH), static_cast<std::uint32_t>(k));
    }
    EXPECT_GE(worst, 30.0);
    std::printf("camera %u: lowest PSNR %.1f dB over %d frames\n", camera_id, worst, kFrames);
    frames.close();
    std::remove(decoded.c_str());

    // The pictures are the pattern frames preprocessed, byte for byte.
    plat::media_test::Reset();
    CamPreprocess reference(static_cast<std::uint8_t>(camera));
    reference.init(testing_tree::CameraTree(
                       {{camera_id, testing_tree::Changes{{"outputImageWidth", std::to_string(kPictureWidth)},
                                                          {"outputImageHeight", std::to_string(kPictureHeight)}}}}),
                   4);
    ASSERT_EQ(reference.allocateMemory(), 0);
    std::ifstream bgr(run.File("sink/camera_" + std::to_string(camera) + ".bgr"), std::ios::binary);
    std::vector<std::uint8_t> picture(kPictureBytes);
    for (int k = 0; k < kFrames; ++k) {
      ASSERT_TRUE(bgr.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(kPictureBytes)));
      plat::camera::test::FillPattern(camera_id, static_cast<std::uint64_t>(k), pattern.data(), kW, kH);
      reference.currentInputAddress() = pattern.data();
      ASSERT_EQ(reference.runPreprocessPipeline(false), 0);
      const auto* expected = static_cast<const std::uint8_t*>(reference.bgrPicture().picture_address);
      EXPECT_TRUE(std::equal(picture.begin(), picture.end(), expected)) << "picture " << k + 1;
    }
  }
}

// One fault injected into the node's process: which samples go missing and what the node says.
struct FaultCase {
  const char* name;
  test_support::Environment environment;
  std::size_t h265;  // of 4 x 6 frames
  std::size_t pictures;
  std::vector<const char*> lines;  // in the node's output, at least once
  std::size_t line_count = 0;      // when not 0: how often lines[0] appears
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class NimbraFaults : public NimbraEndToEnd, public testing::WithParamInterface<FaultCase> {};

TEST_P(NimbraFaults, TheOtherSampleOfTheFrameGoesOnAndEveryBufferComesBack) {
  constexpr int kFrames = 6;
  const FaultCase& c = GetParam();
  // GOP 2 everywhere, so that the key frames show whether the encoder and the frame count stay together.
  NodeRun run(SmallPictureConfig(2));
  run.Start(kFrames, c.environment);
  ASSERT_TRUE(run.WaitForSamples(c.h265, c.pictures)) << run.Diagnosis();
  run.Stop();
  run.ExpectEveryBufferBack();
  const std::string node = run.NodeOutput();
  for (const char* line : c.lines) EXPECT_GE(Count(node, line), 1u) << line;
  EXPECT_EQ(Count(node, " published late"), 0u) << "every stream came in its frame's own step";
  if (c.line_count != 0) {
    EXPECT_EQ(Count(node, c.lines[0]), c.line_count);
  }
  const std::vector<SinkLine> lines = run.Samples();
  std::size_t h265 = 0;
  std::size_t pictures = 0;
  for (const SinkLine& line : lines) (line.h265 ? h265 : pictures) += 1;
  EXPECT_EQ(h265, c.h265) << "no more than that arrived";
  EXPECT_EQ(pictures, c.pictures);
  for (int camera = 0; camera < 4; ++camera) {
    const auto images = Of(lines, camera, true);
    const auto frames = Of(lines, camera, false);
    // No H.265 image comes a frame late: where pictures of every frame arrived, each image carries the stamp of
    // one of them, in order.
    if (frames.size() == static_cast<std::size_t>(kFrames)) {
      std::size_t next = 0;
      for (const SinkLine& image : images) {
        while (next < frames.size() && (frames[next].sec != image.sec || frames[next].nsec != image.nsec)) ++next;
        EXPECT_LT(next, frames.size()) << "camera " << camera << ": an image without its frame";
        ++next;
      }
    }
  }
  if (std::string(c.name) == "send_frame_error") {
    // The encoder never saw the lost frame and the frame count did not move: the flags stay the stream's.
    EXPECT_EQ(Count(node, "the stream's picture is"), 0u);
    for (int camera = 0; camera < 4; ++camera) {
      const auto images = Of(lines, camera, true);
      const std::vector<bool> keys = KeyFrames(run.H265(camera));
      ASSERT_EQ(keys.size(), images.size());
      for (std::size_t k = 0; k < keys.size(); ++k) {
        EXPECT_EQ(images[k].key, keys[k]);
        EXPECT_EQ(keys[k], k % 2 == 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimbraFaults,
    testing::Values(FaultCase{"preprocessing_error",
                              {{"PLAT_MEDIA_FAIL", "mpe_vpc_crop_resize:1:0:8"}},
                              24,
                              23,
                              {"image cropping and resizing error with result: 0x", "perception pipeline failed"}},
                    FaultCase{"send_frame_error",
                              {{"PLAT_MEDIA_FAIL", "mpe_venc_send_frame:1:0:8"}},
                              23,
                              24,
                              {"image H.265 encoding error with result: 0x", "encoder pipeline failed"}},
                    FaultCase{"host_mode",
                              {{"PLAT_MEDIA_RUN_MODE", "host"}},
                              0,
                              24,
                              {"ACC_HOST mode is not supported", "encoder pipeline failed"},
                              24},
                    // The status query follows the wait: the frame's image comes in its own step.
                    FaultCase{"event_wait_time_out",
                              {{"PLAT_MEDIA_FAIL", "mpe_sys_wait_epoll:1:0x0D23:4"}},
                              24,
                              24,
                              {"no encoder stream event within 1000 ms; asking the encoder for its stream"}},
                    FaultCase{"exhausted_pool",
                              {{"PLAT_MBUF_FAIL", "halMbufAllocByPool:1:0x0B04:8"}},
                              24,
                              23,
                              {"Allocate Mbuf error, error code is: 2820"}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// One forced failure of an encoder status query in the middle of 16 frames per camera, with one GOP length for all
// cameras, and an encoder that echoes each frame's time stamp or reports 0 on every stream.
struct LateStreamCase {
  const char* name;
  std::uint32_t gop;
  bool zero_pts;
};

void PrintTo(const LateStreamCase& c, std::ostream* os) { *os << c.name; }

class NimbraLateStream : public NimbraEndToEnd, public testing::WithParamInterface<LateStreamCase> {};

// What a camera's closing line says of its H.265 images ("16 of 16 frames, 1 of them late (frame 7)").
std::string NoteOf(const std::string& node, std::uint32_t camera_id) {
  const std::string start = "camera " + std::to_string(camera_id) + ": H.265 images published: ";
  const std::size_t at = node.find(start);
  if (at == std::string::npos) return "";
  return node.substr(at + start.size(), node.find('\n', at) - at - start.size());
}

TEST_P(NimbraLateStream, EveryStreamDecodesAndEveryFrameIsPublishedInOrderWithItsOwnStamps) {
  constexpr int kFrames = 16;
  const LateStreamCase& c = GetParam();
  NodeRun run(SmallPictureConfig(c.gop));
  // The 15th of the run's 64 status queries fails. Which camera and frame it meets is the scheduler's choice (the
  // node names it); the stream stays in the encoder and comes with that camera's next step, its next frame's or
  // the worker's own time-out.
  test_support::Environment environment = {{"PLAT_MEDIA_FAIL", "mpe_venc_query_status:1:0:14"}};
  if (c.zero_pts) environment["PLAT_MEDIA_VENC_PTS"] = "zero";
  environment["PLAT_MEDIA_CALL_RECORD"] = run.File("media_calls.txt");
  run.Start(kFrames, environment);
  ASSERT_TRUE(run.WaitForSamples(4 * kFrames, 4 * kFrames)) << run.Diagnosis();
  run.Stop();
  run.ExpectEveryBufferBack();
  const std::string node = run.NodeOutput();
  EXPECT_EQ(Count(node, "mpe_venc_query_status failed with result"), 1u);
  EXPECT_EQ(Count(node, "encoder pipeline failed"), 0u) << "a stream still in the encoder is no failure";
  EXPECT_EQ(Count(node, " published late, its stream was not out of the encoder in the frame's own step"), 1u);
  EXPECT_EQ(Count(node, "withholding"), 0u) << "nothing was lost, so nothing is withheld";
  EXPECT_EQ(Count(node, "the stream's picture is"), 0u) << "the frame count stays with the encoder";
  // The streams' time stamps are the encoder's echo of each frame's, or 0 on every one.
  std::size_t fetched = 0;
  for (const std::string& call : Lines(ReadText(run.File("media_calls.txt")))) {
    if (call.rfind("mpe_venc_get_stream ", 0) != 0 || Field(call, "result") != "0") continue;
    ++fetched;
    EXPECT_EQ(Field(call, "pts") == "0", c.zero_pts) << call;
  }
  EXPECT_EQ(fetched, static_cast<std::size_t>(4 * kFrames));

  const std::vector<SinkLine> lines = run.Samples();
  std::string late_frames;
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE("camera index " + std::to_string(camera));
    const std::uint32_t camera_id = static_cast<std::uint32_t>(camera) + 4;
    const std::string note = NoteOf(node, camera_id);
    if (note != "16 of 16 frames") {
      EXPECT_EQ(note.rfind("16 of 16 frames, 1 of them late (frame ", 0), 0u) << note;
      EXPECT_EQ(note.find("; "), std::string::npos) << "no frame lost: " << note;
      late_frames += " camera " + std::to_string(camera_id) + ": " + note;
    }

    // Every frame's image, in order, with its own frame's stamps (the pictures carry them too).
    const auto h265 = Of(lines, camera, true);
    const auto pictures = Of(lines, camera, false);
    ASSERT_EQ(h265.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) {
      EXPECT_EQ(h265[k].sec, pictures[k].sec) << "sample " << k + 1;
      EXPECT_EQ(h265[k].nsec, pictures[k].nsec) << "sample " << k + 1;
      EXPECT_EQ(h265[k].key, k % static_cast<int>(c.gop) == 0) << "sample " << k + 1;
    }

    // The stream decodes to its end without a word from ffprobe, and holds the camera's frames in order.
    const auto [summary, errors] = StreamSummary(run.H265(camera));
    EXPECT_EQ(summary, "codec_name=hevc profile=Main width=1920 height=1080 nb_read_frames=16");
    EXPECT_EQ(errors, "");
    ExpectFramesInOrder(run, camera, kFrames);
  }
  EXPECT_NE(late_frames, "") << "one camera names its late frame";
  std::printf("%s:%s\n", c.name, late_frames.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, NimbraLateStream,
                         testing::Values(LateStreamCase{"gop_30", 30, false}, LateStreamCase{"gop_60", 60, false},
                                         LateStreamCase{"gop_30_pts_0", 30, true},
                                         LateStreamCase{"gop_60_pts_0", 60, true}),
                         [](const testing::TestParamInfo<LateStreamCase>& info) { return info.param.name; });

// A camera whose encoder event watch cannot be set up fetches its streams by polling: every camera's stream is
// whole and decodable, one image per picture.
class NimbraEventSetUp : public NimbraEndToEnd, public testing::WithParamInterface<const char*> {};

TEST_P(NimbraEventSetUp, EveryCamerasStreamIsWholeAndDecodable) {
  constexpr int kFrames = 6;
  const std::string call = GetParam();
  NodeRun run(SmallPictureConfig());
  run.Start(kFrames, {{"PLAT_MEDIA_FAIL", call + ":1"}});
  ASSERT_TRUE(run.WaitForSamples(4 * kFrames, 4 * kFrames)) << run.Diagnosis();
  run.Stop();
  run.ExpectEveryBufferBack();
  const std::string node = run.NodeOutput();
  EXPECT_EQ(Count(node, call + " failed with result "), 1u);
  EXPECT_EQ(Count(node, " has no event watch: its streams are fetched by polling the encoder's status"), 1u);
  EXPECT_EQ(Count(node, "encoder pipeline failed"), 0u);
  EXPECT_EQ(Count(node, ": H.265 images published: 6 of 6 frames\n"), 4u)
      << node.substr(node.size() > 3000 ? node.size() - 3000 : 0);
  const std::vector<SinkLine> lines = run.Samples();
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE("camera index " + std::to_string(camera));
    const auto h265 = Of(lines, camera, true);
    const auto pictures = Of(lines, camera, false);
    ASSERT_EQ(h265.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) EXPECT_EQ(h265[k].nsec, pictures[k].nsec) << "sample " << k + 1;
    const auto [summary, errors] = StreamSummary(run.H265(camera));
    EXPECT_EQ(summary, "codec_name=hevc profile=Main width=1920 height=1080 nb_read_frames=6");
    EXPECT_EQ(errors, "");
    ExpectFramesInOrder(run, camera, kFrames);  // the polling camera's images too are its own frames, in order
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NimbraEventSetUp, testing::Values("mpe_sys_create_epoll", "mpe_sys_ctl_epoll"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The run's very last frame meets a failure of its encoding step's wait, status query or fetch: its image still
// comes without a next frame and without a stop, and the sink, asked for every frame, ends by itself.
struct LastFrameCase {
  const char* name;
  const char* call;
  const char* code;
  const char* line;  // of the node, once
};

void PrintTo(const LastFrameCase& c, std::ostream* os) { *os << c.name; }

class NimbraLastFrame : public NimbraEndToEnd, public testing::WithParamInterface<LastFrameCase> {};

TEST_P(NimbraLastFrame, TheConsumerGetsEveryImageWithoutAStop) {
  constexpr int kFrames = 6;
  const LastFrameCase& c = GetParam();
  NodeRun run(SmallPictureConfig());
  // Each frame's step makes one call of each kind; the last of the run's 4 x kFrames fails.
  run.Start(kFrames,
            {{"PLAT_MEDIA_FAIL", std::string(c.call) + ":1:" + c.code + ":" + std::to_string(4 * kFrames - 1)}}, true);
  EXPECT_EQ(run.WaitForSinkEnd(), 0) << run.Diagnosis();
  run.Stop();
  const std::string node = run.NodeOutput();
  EXPECT_EQ(Count(node, c.line), 1u) << c.line;
  EXPECT_EQ(Count(node, ": H.265 images published: 6 of 6 frames"), 4u)
      << node.substr(node.size() > 3000 ? node.size() - 3000 : 0);
  const std::vector<SinkLine> lines = run.Samples();
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE("camera index " + std::to_string(camera));
    const auto h265 = Of(lines, camera, true);
    const auto pictures = Of(lines, camera, false);
    ASSERT_EQ(h265.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) EXPECT_EQ(h265[k].nsec, pictures[k].nsec) << "sample " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimbraLastFrame,
    testing::Values(LastFrameCase{"event_wait_time_out", "mpe_sys_wait_epoll", "0x0D23",
                                  "no encoder stream event within 1000 ms; asking the encoder for its stream"},
                    LastFrameCase{"status_query", "mpe_venc_query_status", "0",
                                  " published late, its stream was not out of the encoder in the frame's own step"},
                    LastFrameCase{"stream_fetch", "mpe_venc_get_stream", "0",
                                  " published late, its stream was not out of the encoder in the frame's own step"}),
    [](const testing::TestParamInfo<LastFrameCase>& info) { return info.param.name; });

}  // namespace
}  // namespace camera_parking
