// The encoder's streams as ffprobe and ffmpeg (run as child processes) decode them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "mpe/mpe_venc.h"
#include "test_support/scratch_dir.h"
#include "venc_records.h"

namespace {

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::uint32_t kGop = 30;
// 65 frames with a GOP of 30 give key frames at 0, 30 and 60, so there are two later key frames to
// cut at and the last GOP is incomplete.
constexpr std::uint32_t kFrames = 65;

// The nal_unit_types of an Annex B byte run.
std::vector<int> NalTypes(const std::vector<std::uint8_t>& bytes) {
  std::vector<int> types;
  // Looks for the three-byte start code 0 0 1, which also finds the four-byte form one position
  // later. The type is the six bits below the top bit of the next byte: in 0 0 0 1 0x40 the match
  // is at index 1, and 0x40 >> 1 is 32, a VPS. The bound keeps that header byte inside the data,
  // so a start code at the very end is ignored.
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      types.push_back((bytes[i + 3] >> 1) & 0x3F);
      i += 3;
    }
  }
  return types;
}

// Drops empty lines, so blank lines in a tool's output do not upset the comparisons.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class VencFfmpegTest : public media_fixture::MediaTest {};

TEST_F(VencFfmpegTest, TheCameraStreamDecodesAsHevcMainWithAKeyFrameEveryGop) {
  test_support::ScratchDir dir("venc_ffmpeg");
  mpe_venc_mod_param module{};
  module.mod_type = MPE_VENC_MOD_H265;
  ASSERT_EQ(mpe_venc_get_mod_param(&module), MPE_OK);
  // Has to be set before the channel is created, because the loop below expects each frame in a
  // single pack.
  module.h265.one_stream_buffer = 1;
  ASSERT_EQ(mpe_venc_set_mod_param(&module), MPE_OK);
  const mpe_venc_chn_attr attr = media_fixture::CameraChannel(kW, kH, kGop);
  ASSERT_EQ(mpe_venc_create_chn(0, &attr), MPE_OK);
  const mpe_venc_recv_pic_param receive{-1};
  ASSERT_EQ(mpe_venc_start_chn(0, &receive), MPE_OK);

  // Encode, keeping each frame's bytes and where it starts in the stream.
  const media_fixture::MovingPattern pattern(kW, kH, kFrames);
  std::vector<std::uint8_t> stream;
  // Byte offset of each frame in the joined stream, needed later to cut it exactly at a key frame.
  std::vector<std::size_t> frame_starts;
  std::vector<std::uint32_t> picture_types;
  std::vector<std::vector<int>> frame_nals;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    std::vector<std::uint8_t> picture = pattern.Frame(i);
    // The raw input is collected in one file, in the order of encoding, so that ffmpeg can compare
    // it with the decoded stream frame by frame.
    media_fixture::WriteFile(dir.File("in.nv12"), picture, /*append=*/true);
    const mpe_video_frame_info info =
        media_fixture::Nv12Frame(picture.data(), kW, kH, 1700000000ull * 1000000000ull + i * 33333333ull);
    ASSERT_EQ(mpe_venc_send_frame(0, &info, -1), MPE_OK) << "frame " << i;
    mpe_venc_pack packs[kMpeVencMaxPacks] = {};
    mpe_venc_stream out{packs, kMpeVencMaxPacks, 0};
    ASSERT_EQ(mpe_venc_get_stream(0, &out, -1), MPE_OK);
    ASSERT_EQ(out.pack_count, 1u);  // one stream buffer: the whole frame is pack 0
    ASSERT_EQ(packs[0].pts, info.frame.pts);
    frame_starts.push_back(stream.size());
    // Offset and length both count from address, so the end is address + length and not address +
    // offset + length. The bytes are copied here because the pack's memory goes back to the
    // encoder with the release below.
    const std::vector<std::uint8_t> bytes(packs[0].address + packs[0].offset, packs[0].address + packs[0].length);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    picture_types.push_back(packs[0].picture_type);
    frame_nals.push_back(NalTypes(bytes));
    ASSERT_EQ(mpe_venc_release_stream(0, &out), MPE_OK);
  }
  media_fixture::WriteFile(dir.File("out.hevc"), stream);

  // The packs' own account: IDR exactly every GOP, with VPS, SPS and PPS ahead of its slice.
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const bool key = i % kGop == 0;
    EXPECT_EQ(picture_types[i], key ? MPE_VENC_PICTURE_IDR : MPE_VENC_PICTURE_P);
    const auto& nals = frame_nals[i];
    ASSERT_FALSE(nals.empty());
    if (key) {
      // Three parameter sets and at least one slice. Other units, such as an SEI, may stand
      // between them, so only the first three and the last are checked.
      ASSERT_GE(nals.size(), 4u);
      EXPECT_EQ(std::vector<int>(nals.begin(), nals.begin() + 3), (std::vector<int>{32, 33, 34}));
      EXPECT_TRUE(nals.back() == 19 || nals.back() == 20) << nals.back();  // IDR_W_RADL or IDR_N_LP
    } else {
      EXPECT_EQ(nals, std::vector<int>{1});  // one trailing picture slice
    }
  }

  // ffprobe's account of the stream.
  const auto format = media_fixture::RunTool(
      "ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                  "stream=codec_name,profile,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
                  dir.File("out.hevc")});
  ASSERT_EQ(format.status, 0) << format.errors;
  // Decoding problems can be printed while the exit status is still 0, so the error text has to be
  // empty as well.
  EXPECT_EQ(format.errors, "");
  EXPECT_EQ(Lines(format.output), (std::vector<std::string>{"codec_name=hevc", "profile=Main", "width=1920",
                                                            "height=1080", "nb_read_frames=65"}));
  const auto frames = media_fixture::RunTool(
      "ffprobe", {"-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", dir.File("out.hevc")});
  ASSERT_EQ(frames.status, 0) << frames.errors;
  EXPECT_EQ(frames.errors, "");
  std::vector<std::string> expected_keys;
  for (std::uint32_t i = 0; i < kFrames; ++i) expected_keys.push_back(i % kGop == 0 ? "1" : "0");
  std::vector<std::string> keys;  // the first field: key frames add a (here empty) side-data field
  // Without a comma, find returns npos and substr keeps the whole line, so both line forms give
  // just the flag.
  for (const auto& line : Lines(frames.output)) keys.push_back(line.substr(0, line.find(',')));
  EXPECT_EQ(keys, expected_keys);

  // Cut at each later key frame, the rest of the stream decodes alone.
  for (const std::uint32_t key : {kGop, 2 * kGop}) {
    SCOPED_TRACE("cut at frame " + std::to_string(key));
    const std::string cut = dir.File("cut" + std::to_string(key) + ".hevc");
    media_fixture::WriteFile(cut, std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(frame_starts[key]),
                                                            stream.end()));
    const auto decoded = media_fixture::RunTool(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=nb_read_frames", "-of", "csv=p=0", cut});
    ASSERT_EQ(decoded.status, 0) << decoded.errors;
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(Lines(decoded.output), std::vector<std::string>{std::to_string(kFrames - key)});
  }

  // What a viewer sees against what the camera gave.
  const auto psnr = media_fixture::RunTool(
      "ffmpeg", {"-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30",
                 "-i", dir.File("in.nv12"), "-i", dir.File("out.hevc"), "-lavfi",
                 "[0:v]format=yuv420p[camera];[1:v][camera]psnr", "-f", "null", "-"});
  ASSERT_EQ(psnr.status, 0) << psnr.errors;
  // ffmpeg writes the psnr filter's summary to its error output, which is why this run does not
  // lower the log level as the ffprobe runs do.
  const std::size_t at = psnr.errors.find("average:");
  ASSERT_NE(at, std::string::npos) << psnr.errors;
  // Skips the 8 characters of "average:"; strtod then stops at the first character after the
  // number.
  const double average = std::strtod(psnr.errors.c_str() + at + 8, nullptr);
  // The floor is in decibels, averaged over all frames and planes; a higher value means the
  // decoded picture is closer to the input.
  EXPECT_GE(average, 30.0) << psnr.errors.substr(at);
  std::printf("PSNR average %.2f dB, %zu bytes for %u frames\n", average, stream.size(), kFrames);
}

}  // namespace
