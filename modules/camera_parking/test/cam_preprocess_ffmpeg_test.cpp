// CamPreprocess's pictures on a smooth pattern against ffmpeg's (run as a child process), never against OpenCV.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera_frames.h"
#include "camera_parking/cam_preprocess.h"
#include "camera_tree.h"
#include "media_fixture.h"
#include "nv12_pattern.h"
#include "plat/media_test.h"
#include "test_support/scratch_dir.h"

namespace camera_parking {
namespace {

using testing_frames::ShiftMapBytes;
using testing_tree::CameraTree;
using testing_tree::Changes;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

std::vector<std::uint8_t> Bytes(const mpe_vpc_pic_info& picture) {
  const auto* first = static_cast<const std::uint8_t*>(picture.picture_address);
  return {first, first + picture.picture_buffer_size};
}

// Gives the same input bytes to both sides: ffmpeg reads them from a file, CamPreprocess from
// memory.
class PreprocessFfmpeg : public testing::Test {
 protected:
  void SetUp() override {
    plat::media_test::Reset();
    input_ = media_fixture::SmoothNv12(kW, kH);
    media_fixture::WriteFile(dir_.File("in.nv12"), input_);
  }
  void TearDown() override { plat::media_test::Reset(); }

  // ffmpeg's picture of the input through `filters`, in `format`.
  std::vector<std::uint8_t> Ffmpeg(const std::string& filters, const std::string& format) {
    const auto run =
        media_fixture::RunTool("ffmpeg", {"-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                                          "1920x1080", "-i", dir_.File("in.nv12"), "-vf", filters, "-pix_fmt", format,
                                          "-f", "rawvideo", "-y", dir_.File("out.raw")});
    // An ASSERT cannot be used in a function that returns a value, so a failed run is noted here
    // and the size checks in the tests catch a missing picture.
    EXPECT_EQ(run.status, 0) << run.errors;
    // Every call writes the same out.raw, so the picture is read into memory before the next call
    // replaces it.
    return media_fixture::ReadFile(dir_.File("out.raw"));
  }
  // The camera's preprocessing of the input with its section's keys changed.
  void Run(CamPreprocess& camera, const Changes& keys) {
    // The section number is the slot plus the first camera id, 4: slot 1 gets its keys in section
    // 5.
    camera.init(CameraTree({{camera.cameraIndex() + 4u, keys}}), 4);
    ASSERT_EQ(camera.allocateMemory(), 0);
    camera.currentInputAddress() = input_.data();
    ASSERT_EQ(camera.runPreprocessPipeline(false), 0);
  }

  test_support::ScratchDir dir_{"preprocess_ffmpeg"};
  std::vector<std::uint8_t> input_;
};

TEST_F(PreprocessFfmpeg, ACropAt40And60To640x480IsFfmpegsCropAndAreaScale) {
  CamPreprocess camera(0);
  Run(camera, {});
  const std::vector<std::uint8_t> ours = Bytes(camera.bgrPicture());
  // 640 x 480 pixels of 3 bytes.
  EXPECT_EQ(ours.size(), 921600u);
  // The offsets 40 and 60 are cut from both sides: 1920 - 80 = 1840 and 1080 - 120 = 960.
  const auto reference = Ffmpeg("crop=1840:960:40:60,scale=640:480:flags=area", "bgr24");
  ASSERT_EQ(reference.size(), 921600u);
  const double difference = media_fixture::MeanAbsoluteDifference(ours, reference);
  // A mean limit and not equality, because two scalers and colour conversions may round
  // differently.
  EXPECT_LE(difference, 3.0);
  std::printf("mean absolute difference to ffmpeg: %.3f\n", difference);

  // The comparison tells crops apart: the whole picture resized is far from ffmpeg's crop.
  CamPreprocess whole(1);
  Run(whole, {{"cropTopOffset", "0"}, {"cropLeftOffset", "0"}});
  // The limit follows the difference measured above: at 3.0, the uncropped picture must be more
  // than 12 away.
  EXPECT_GT(media_fixture::MeanAbsoluteDifference(Bytes(whole.bgrPicture()), reference), 3 * difference + 3);
}

TEST_F(PreprocessFfmpeg, AMapShiftingBy64ColumnsIsFfmpegsCropPlusPadThroughTheWholeChain) {
  CamPreprocess camera(0);
  Run(camera, {{"remapFilePathX", dir_.Write("x.bin", ShiftMapBytes(true, 64))},
               {"remapFilePathY", dir_.Write("y.bin", ShiftMapBytes(false, 0))}});
  // The map makes column x show input column x + 64. Input columns 64 to 1919, 1856 of them, move
  // to the left edge, and the 64 columns that have no source are black.
  const auto undistorted = Ffmpeg("crop=1856:1080:64:0,pad=1920:1080:0:0:black", "nv12");
  const std::vector<std::uint8_t> ours = Bytes(camera.undistortionOutputPicture());
  ASSERT_EQ(ours.size(), undistorted.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) differing += ours[i] != undistorted[i];
  EXPECT_EQ(differing, 0u) << "whole-pixel shifts copy the pixels";

  // The shift stands before the crop and the scale in ffmpeg's filter chain, in the order in which
  // the camera applies its own stages. Swapping them would crop other columns.
  const auto reference =
      Ffmpeg("crop=1856:1080:64:0,pad=1920:1080:0:0:black,crop=1840:960:40:60,scale=640:480:flags=area", "bgr24");
  const double difference = media_fixture::MeanAbsoluteDifference(Bytes(camera.bgrPicture()), reference);
  EXPECT_LE(difference, 3.0);
  std::printf("mean absolute difference to ffmpeg after the shift: %.3f\n", difference);
}

}  // namespace
}  // namespace camera_parking
