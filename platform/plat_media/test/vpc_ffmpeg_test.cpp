// The VPC's pictures against ffmpeg's (run as a child process) and against averages computed here, never against
// OpenCV itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "mpe/mpe_media.h"
#include "mpe/mpe_vpc.h"
#include "test_support/scratch_dir.h"

namespace {

// Both sides divide evenly by the output sizes used for the area averages: 160 x 90 gives blocks
// of 12 x 12 pixels, 2 x 2 gives blocks of 960 x 540.
constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

mpe_vpc_pic_info Nv12(void* data, std::uint32_t width, std::uint32_t height) {
  return {data, width * height * 3 / 2, width, height, width, height, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420};
}

// Gives each test a channel and helpers that allocate, submit and wait. Media returns bare
// pointers with no owner here, so the tests do not free them.
class VpcFfmpegTest : public media_fixture::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    const mpe_vpc_chn_attr attr{};
    ASSERT_EQ(mpe_vpc_sys_create_chn(&channel_, &attr), MPE_OK);
  }

  // Media memory of `size` bytes, freed by Reset at the end of the test.
  void* Media(std::uint64_t size) {
    void* block = nullptr;
    EXPECT_EQ(mpe_media_malloc(0, size, &block), MPE_OK);
    return block;
  }

  // Submits with `submit` and waits for the task, as the camera node does.
  template <typename Submit>
  void RunTask(Submit submit) {
    // The ASSERTs leave RunTask only, not its caller: after a failure the test is marked failed
    // but goes on, with an output that may not have been written.
    std::uint32_t task = 0;
    ASSERT_EQ(submit(&task), MPE_OK);
    ASSERT_EQ(mpe_vpc_get_process_result(channel_, task, -1), MPE_OK);
  }

  // The remap of a 1920 x 1080 picture by maps giving each destination point its source point.
  std::vector<std::uint8_t> Remap(const std::vector<std::uint8_t>& input, const std::vector<float>& map_x,
                                  const std::vector<float>& map_y) {
    const std::uint32_t bytes = kW * kH * 3 / 2;
    void* in = Media(bytes);
    void* out = Media(bytes);
    std::copy(input.begin(), input.end(), static_cast<std::uint8_t*>(in));
    std::uint32_t lut_size = 0;
    EXPECT_EQ(mpe_vpc_get_lut_mem_size(kW, kH, &lut_size), MPE_OK);
    // The map size is in bytes: 1920 * 1080 * 4 = 8294400. Both maps must hold that many floats,
    // which is not checked here.
    const mpe_vpc_remap_param param{map_x.data(), map_y.data(), kW * kH * 4, kW, kH, kW, kH};
    const mpe_vpc_lut_info lut{kW, kH, kW, kH, Media(lut_size), lut_size};
    // The table and the workspace both have to be in place before the remap is submitted.
    EXPECT_EQ(mpe_vpc_get_remap_lut(&param, &lut), MPE_OK);
    const mpe_vpc_chn_workspace workspace{0, kW, kH, kW, kH};
    EXPECT_EQ(mpe_vpc_set_chn_workspace(channel_, &workspace, 1), MPE_OK);
    const mpe_vpc_pic_info source = Nv12(in, kW, kH);
    const mpe_vpc_pic_info destination = Nv12(out, kW, kH);
    RunTask([&](std::uint32_t* task) { return mpe_vpc_lut_remap(channel_, &source, &destination, &lut, task, -1); });
    const auto* result = static_cast<const std::uint8_t*>(out);
    // Copies the 3110400 bytes out, so the result does not depend on the life of the media block.
    return {result, result + bytes};
  }

  std::uint32_t channel_ = 0;
};

TEST_F(VpcFfmpegTest, ACentredCropTo640x480MatchesFfmpegsAreaScale) {
  constexpr std::uint32_t kOutW = 640;
  constexpr std::uint32_t kOutH = 480;
  test_support::ScratchDir dir("vpc_ffmpeg");
  const auto input = media_fixture::SmoothNv12(kW, kH);
  media_fixture::WriteFile(dir.File("in.nv12"), input);

  // The camera node's preprocessing without undistortion: the same number of columns and rows cut on both
  // sides, resized to 640 x 480, converted to BGR.
  const auto run = [&](std::uint32_t left, std::uint32_t top) {
    // Each run takes fresh blocks, so the second run cannot disturb the pixels of the first.
    void* in = Media(input.size());
    std::copy(input.begin(), input.end(), static_cast<std::uint8_t*>(in));
    mpe_vpc_crop_resize_region region{};
    region.dest_pic_info = Nv12(Media(kOutW * kOutH * 3 / 2), kOutW, kOutH);
    // With left 40 and top 60 the crop is 1920 - 80 = 1840 wide and 1080 - 120 = 960 high.
    region.crop_region = {left, top, kW - 2 * left, kH - 2 * top};
    region.resize_width = kOutW;
    region.resize_height = kOutH;
    const mpe_vpc_pic_info bgr{Media(kOutW * 3 * kOutH), kOutW * 3 * kOutH, kOutW, kOutH, kOutW * 3, kOutH,
                               MPE_PIXEL_FORMAT_BGR_888};
    const mpe_vpc_pic_info source = Nv12(in, kW, kH);
    // The crop is waited for before the conversion is submitted, because its destination is the
    // conversion's source.
    RunTask([&](std::uint32_t* task) { return mpe_vpc_crop_resize(channel_, &source, &region, 1, task, -1); });
    RunTask([&](std::uint32_t* task) {
      return mpe_vpc_convert_color(channel_, &region.dest_pic_info, &bgr, task, -1);
    });
    const auto* bytes = static_cast<const std::uint8_t*>(bgr.picture_address);
    return std::vector<std::uint8_t>(bytes, bytes + bgr.picture_buffer_size);
  };
  const std::vector<std::uint8_t> ours = run(40, 60);
  EXPECT_EQ(ours.size(), 921600u);

  // The crop filter takes width, height, x and y, so 1840:960:40:60 is the same rectangle as
  // run(40, 60). The area flag averages source pixels when scaling down.
  const auto ffmpeg = media_fixture::RunTool(
      "ffmpeg", {"-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-i",
                 dir.File("in.nv12"), "-vf", "crop=1840:960:40:60,scale=640:480:flags=area", "-pix_fmt",
                 "bgr24", "-f", "rawvideo", "-y", dir.File("out.bgr")});
  // Ends the test when ffmpeg fails, since there would be no reference to compare with.
  ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.errors;
  const auto reference = media_fixture::ReadFile(dir.File("out.bgr"));
  ASSERT_EQ(reference.size(), 921600u);
  const double difference = media_fixture::MeanAbsoluteDifference(ours, reference);
  EXPECT_LE(difference, 3.0);
  std::printf("mean absolute difference to ffmpeg: %.3f\n", difference);
  // The comparison tells crops apart: the uncropped picture resized is far from ffmpeg's crop.
  EXPECT_GT(media_fixture::MeanAbsoluteDifference(run(0, 0), reference), 3 * difference + 3);
}

// A strong downscale of fine detail stays near the mean of each output pixel's source area (two taps per output
// pixel would pick single source pixels and keep the noise).
TEST_F(VpcFfmpegTest, AStrongDownscaleIsCloseToTheAreaAverage) {
  std::vector<std::uint8_t> noise(kW * kH * 3 / 2);
  // A fixed seed gives the same noise on each run, as the standard fixes the sequence of mt19937.
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  void* in = Media(noise.size());
  std::copy(noise.begin(), noise.end(), static_cast<std::uint8_t*>(in));
  const mpe_vpc_pic_info source = Nv12(in, kW, kH);
  // A moderate and an extreme reduction: an output pixel stands for 144 source pixels in the first
  // and for 518400 in the second.
  const struct {
    std::uint32_t width;
    std::uint32_t height;
  } sizes[] = {{160, 90}, {2, 2}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    mpe_vpc_crop_resize_region region{};
    region.dest_pic_info = Nv12(Media(size.width * size.height * 3 / 2), size.width, size.height);
    region.crop_region = {0, 0, kW, kH};
    region.resize_width = size.width;
    region.resize_height = size.height;
    RunTask([&](std::uint32_t* task) { return mpe_vpc_crop_resize(channel_, &source, &region, 1, task, -1); });
    const auto* out = static_cast<const std::uint8_t*>(region.dest_pic_info.picture_address);
    const std::uint32_t block_w = kW / size.width;
    const std::uint32_t block_h = kH / size.height;
    double difference = 0;
    for (std::uint32_t y = 0; y < size.height; ++y) {
      for (std::uint32_t x = 0; x < size.width; ++x) {
        double sum = 0;
        // Sums the source block under this output pixel. The index stays within the first 1920 *
        // 1080 bytes, so only the luma plane is compared.
        for (std::uint32_t sy = y * block_h; sy < (y + 1) * block_h; ++sy) {
          for (std::uint32_t sx = x * block_w; sx < (x + 1) * block_w; ++sx) sum += noise[sy * kW + sx];
        }
        // The mean is left unrounded, so even a perfectly rounded output byte may differ by up to
        // 0.5.
        difference += std::abs(out[y * size.width + x] - sum / (block_w * block_h));
      }
    }
    difference /= size.width * size.height;
    // Tight enough to tell averaging from picking pixels: a single byte drawn evenly from 0 to 255
    // lies about 64 from the middle on average.
    EXPECT_LE(difference, 1.0);
    std::printf("mean absolute difference of the luma to the area average: %.3f\n", difference);
  }
}

TEST_F(VpcFfmpegTest, IdentityMapsGiveThePictureBackBitExact) {
  std::vector<std::uint8_t> noise(kW * kH * 3 / 2);
  std::mt19937 random(25);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  std::vector<float> map_x(kW * kH), map_y(kW * kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // Coordinates up to 1919 are exact in a float, so no interpolation between neighbours is
      // called for.
      map_x[y * kW + x] = static_cast<float>(x);
      map_y[y * kW + x] = static_cast<float>(y);
    }
  }
  const auto remapped = Remap(noise, map_x, map_y);
  // Compares the whole buffer, the UV plane included, and reports the mean difference instead of
  // the bytes.
  EXPECT_TRUE(remapped == noise) << "identity remap changed "
                                 << media_fixture::MeanAbsoluteDifference(remapped, noise) << " on average";
}

TEST_F(VpcFfmpegTest, AShiftBy64ColumnsMatchesFfmpegCropPlusPad) {
  test_support::ScratchDir dir("vpc_shift");
  std::vector<std::uint8_t> noise(kW * kH * 3 / 2);
  std::mt19937 random(64);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  media_fixture::WriteFile(dir.File("in.nv12"), noise);
  std::vector<float> map_x(kW * kH), map_y(kW * kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // A destination column reads the source 64 columns to its right, so the picture moves left.
      // Columns 1856 to 1919 ask for 1920 to 1983, which lie outside the source.
      map_x[y * kW + x] = static_cast<float>(x + 64);
      map_y[y * kW + x] = static_cast<float>(y);
    }
  }
  const auto remapped = Remap(noise, map_x, map_y);

  // Cropping keeps columns 64 to 1919 and padding puts them at the left edge with 64 black columns
  // after them. The remap must therefore give ffmpeg's black, in both planes, where a map points
  // outside the picture.
  const auto ffmpeg = media_fixture::RunTool(
      "ffmpeg", {"-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-i",
                 dir.File("in.nv12"), "-vf", "crop=1856:1080:64:0,pad=1920:1080:0:0:black", "-pix_fmt", "nv12",
                 "-f", "rawvideo", "-y", dir.File("out.nv12")});
  ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.errors;
  const auto reference = media_fixture::ReadFile(dir.File("out.nv12"));
  // Checked first, as the loop below indexes both buffers by the length of one.
  ASSERT_EQ(reference.size(), remapped.size());
  std::size_t differing = 0;
  // Adds 1 for each unequal byte; with whole-pixel shifts the two must agree exactly, so no
  // tolerance is given.
  for (std::size_t i = 0; i < reference.size(); ++i) differing += reference[i] != remapped[i];
  EXPECT_EQ(differing, 0u);
}

}  // namespace
