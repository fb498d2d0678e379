/*
 * Checks the return codes and task numbers of the mpe_vpc calls; the pixels they produce are not
 * looked at. The fixture builds one channel and a valid set of descriptors, and a test typically
 * spoils a field, calls a small wrapper that reads the fixture's current fields, and compares the
 * code. An accepted operation yields a task, whose result is then taken with
 * mpe_vpc_get_process_result. A remap needs two things beforehand: a table computed from the
 * coordinate maps by mpe_vpc_get_remap_lut, and a workspace on the channel that is large enough
 * for the pictures.
 */
#include "mpe/mpe_vpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "mpe/mpe_media.h"
#include "plat/media_test.h"

namespace {

constexpr std::uint32_t kW = 64;
constexpr std::uint32_t kH = 48;
constexpr std::uint32_t kOutW = 32;
constexpr std::uint32_t kOutH = 24;
// Put into the task variable before a call that should be refused, so that a call which writes a
// number despite failing is noticed.
constexpr std::uint32_t kNoTask = 777;

// Describes a tightly packed NV12 picture: strides equal the size, and the UV plane adds half the
// bytes of the Y plane. For 64 x 48 that is 3072 + 1536 = 4608 bytes, with none to spare, so
// taking one byte off the size already makes the buffer too small.
mpe_vpc_pic_info Nv12(void* data, std::uint32_t width, std::uint32_t height) {
  return {data, width * height * 3 / 2, width, height, width, height, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420};
}

// The width stride is in bytes, not pixels: 32 pixels give 96, and 24 such rows give 2304 bytes.
mpe_vpc_pic_info Bgr(void* data, std::uint32_t width, std::uint32_t height) {
  return {data, width * 3 * height, width, height, width * 3, height, MPE_PIXEL_FORMAT_BGR_888};
}

// Media memory freed at the end of the test.
struct MediaBlock {
  // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  explicit MediaBlock(std::uint64_t size) { EXPECT_EQ(mpe_media_malloc(0, size, &data), MPE_OK); }
  // Frees whatever data points to at that moment, so a test that frees the block itself must put
  // another allocation in its place.
  ~MediaBlock() { EXPECT_EQ(mpe_media_free(data), MPE_OK); }
  void* data = nullptr;
};

// A channel with valid descriptors for every operation: a 64 x 48 source, a 32 x 24 crop of it, its BGR copy,
// and an identity remap table with its workspace.
class VpcContractTest : public media_fixture::MediaTest {
 public:  // the case tables change the descriptors
  void SetUp() override {
    MediaTest::SetUp();
    // Value-initialised, so the reserved fields are zero; a non-zero one makes the creation fail
    // with MPE_ERR_BAD_ATTRIBUTE.
    const mpe_vpc_chn_attr attr{};
    ASSERT_EQ(mpe_vpc_sys_create_chn(&channel, &attr), MPE_OK);
    source_block = std::make_unique<MediaBlock>(kW * kH * 3 / 2);
    crop_block = std::make_unique<MediaBlock>(kOutW * kOutH * 3 / 2);
    bgr_block = std::make_unique<MediaBlock>(kOutW * kOutH * 3);
    remap_block = std::make_unique<MediaBlock>(kW * kH * 3 / 2);
    ASSERT_EQ(mpe_vpc_get_lut_mem_size(kW, kH, &lut_size), MPE_OK);
    // The size for 64 x 48 comes from the library, so it has to be asked for before this
    // allocation. Only the first half is described by lut and computed below; the second half
    // starts at lut_size bytes.
    lut_block = std::make_unique<MediaBlock>(2 * std::uint64_t{lut_size});  // room for a second, uncomputed table
    source = Nv12(source_block->data, kW, kH);
    region.dest_pic_info = Nv12(crop_block->data, kOutW, kOutH);
    // Left, top, width and height, all even. The crop ends at column 8 + 48 = 56 of 64 and row 6 +
    // 36 = 42 of 48, and 48 x 36 shrinks to 32 x 24 by 1.5 both ways.
    region.crop_region = {8, 6, 48, 36};
    region.resize_width = kOutW;
    region.resize_height = kOutH;
    bgr = Bgr(bgr_block->data, kOutW, kOutH);
    remapped = Nv12(remap_block->data, kW, kH);
    // Row by row, so the point (x, y) is element y * 64 + x. Each point maps to itself.
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        map_x.push_back(static_cast<float>(x));
        map_y.push_back(static_cast<float>(y));
      }
    }
    // The pointers are taken after the loops, since push_back may move a vector's storage. The map
    // size is in bytes: 64 * 48 floats of 4 bytes are 12288.
    remap = {map_x.data(), map_x.data(), kW * kH * 4, kW, kH, kW, kH};
    remap.map_y = map_y.data();
    lut = {kW, kH, kW, kH, lut_block->data, lut_size};
    // Computes the table that Remap uses. Without this step a remap is refused with
    // MPE_ERR_BAD_LUT.
    ASSERT_EQ(mpe_vpc_get_remap_lut(&remap, &lut), MPE_OK);
    const mpe_vpc_chn_workspace workspace{0, kW, kH, kW, kH};
    ASSERT_EQ(mpe_vpc_set_chn_workspace(channel, &workspace, 1), MPE_OK);
  }
  // The blocks are released before the base class tears down. Left to the member destructors, they
  // would still be allocated during MediaTest::TearDown, because members are destroyed after it
  // returns.
  void TearDown() override {
    source_block.reset();
    crop_block.reset();
    bgr_block.reset();
    remap_block.reset();
    lut_block.reset();
    MediaTest::TearDown();
  }

  std::int32_t CropResize() {
    return mpe_vpc_crop_resize(channel, &source, &region, region_count, &task, timeout);
  }
  // Reads the picture that CropResize writes, so a spoiled region.dest_pic_info reaches both
  // operations: as the destination there and as the source here.
  std::int32_t Convert() { return mpe_vpc_convert_color(channel, &region.dest_pic_info, &bgr, &task, timeout); }
  std::int32_t Remap() { return mpe_vpc_lut_remap(channel, &source, &remapped, &lut, &task, timeout); }

  std::uint32_t channel = 0;
  std::uint32_t lut_size = 0;
  std::unique_ptr<MediaBlock> source_block, crop_block, bgr_block, remap_block, lut_block;
  mpe_vpc_pic_info source{};
  mpe_vpc_crop_resize_region region{};
  // Passed as the region count although one region record exists; values other than 1 are meant
  // for calls that are refused.
  std::uint32_t region_count = 1;
  mpe_vpc_pic_info bgr{};
  mpe_vpc_pic_info remapped{};
  // Own the floats that remap points into. Growing or replacing these vectors would leave remap
  // with stale pointers.
  std::vector<float> map_x, map_y;
  mpe_vpc_remap_param remap{};
  mpe_vpc_lut_info lut{};
  std::uint32_t task = kNoTask;
  // The lowest time-out the calls accept: -2 is refused as an invalid argument.
  std::int32_t timeout = -1;
};

enum class Operation { kCropResize, kConvert, kRemap };

// One fault and the code it must give. spoil may change only what the loop puts back: the
// pictures, the region and its count, lut, the channel and the time-out. A change to remap or the
// maps would stay for the later cases.
struct BadCase {
  const char* what;
  Operation operation;
  std::function<void(VpcContractTest&)> spoil;
  std::int32_t expected;
};

TEST_F(VpcContractTest, EveryDescriptorFaultIsRefusedWithItsOwnCodeAndLeavesNoTask) {
  using T = VpcContractTest;
  // Some cases by numbers: a crop width of 58 from column 8 ends at 66, past 64; a top of 14 with
  // 36 rows ends at 50, past 48. A width stride of 128 needs 128 * 48 * 3 / 2 = 9216 bytes where
  // 4608 are declared. The source 8194 wide would also outgrow its buffer, so its expected code
  // fixes that the size is checked before the buffer.
  const std::vector<BadCase> cases = {
      {"source without data", Operation::kCropResize, [](T& t) { t.source.picture_address = nullptr; },
       MPE_ERR_NULL_POINTER},
      {"source in BGR", Operation::kCropResize, [](T& t) { t.source.picture_format = MPE_PIXEL_FORMAT_BGR_888; },
       MPE_ERR_BAD_FORMAT},
      {"source of format 2", Operation::kCropResize, [](T& t) { t.source.picture_format = 2; }, MPE_ERR_BAD_FORMAT},
      {"odd source width", Operation::kCropResize, [](T& t) { t.source.picture_width = 63; }, MPE_ERR_BAD_SIZE},
      {"source height 0", Operation::kCropResize, [](T& t) { t.source.picture_height = 0; }, MPE_ERR_BAD_SIZE},
      {"source wider than 8192", Operation::kCropResize,
       [](T& t) { t.source.picture_width = t.source.picture_width_stride = 8194; }, MPE_ERR_BAD_SIZE},
      {"width stride below width", Operation::kCropResize, [](T& t) { t.source.picture_width_stride = kW - 2; },
       MPE_ERR_BAD_STRIDE},
      {"height stride below height", Operation::kCropResize, [](T& t) { t.source.picture_height_stride = kH - 2; },
       MPE_ERR_BAD_STRIDE},
      {"source buffer one byte short", Operation::kCropResize, [](T& t) { t.source.picture_buffer_size -= 1; },
       MPE_ERR_BUFFER_TOO_SMALL},
      {"strides larger than the buffer", Operation::kCropResize,
       [](T& t) { t.source.picture_width_stride = kW + 64; }, MPE_ERR_BUFFER_TOO_SMALL},
      {"no regions", Operation::kCropResize, [](T& t) { t.region_count = 0; }, MPE_ERR_INVALID_ARGUMENT},
      {"17 regions", Operation::kCropResize, [](T& t) { t.region_count = 17; }, MPE_ERR_INVALID_ARGUMENT},
      {"destination in BGR", Operation::kCropResize,
       [](T& t) { t.region.dest_pic_info = t.bgr; }, MPE_ERR_BAD_FORMAT},
      {"crop past the right edge", Operation::kCropResize, [](T& t) { t.region.crop_region.crop_width = 58; },
       MPE_ERR_BAD_REGION},
      {"crop past the bottom", Operation::kCropResize, [](T& t) { t.region.crop_region.top_offset = 14; },
       MPE_ERR_BAD_REGION},
      {"odd crop offset", Operation::kCropResize, [](T& t) { t.region.crop_region.left_offset = 7; },
       MPE_ERR_BAD_REGION},
      {"odd crop height", Operation::kCropResize, [](T& t) { t.region.crop_region.crop_height = 35; },
       MPE_ERR_BAD_REGION},
      {"empty crop", Operation::kCropResize, [](T& t) { t.region.crop_region.crop_width = 0; }, MPE_ERR_BAD_REGION},
      {"resize size other than the destination's", Operation::kCropResize,
       [](T& t) { t.region.resize_width = kOutW + 2; }, MPE_ERR_BAD_SIZE},
      {"destination inside the source", Operation::kCropResize,
       [](T& t) { t.region.dest_pic_info.picture_address = static_cast<char*>(t.source.picture_address) + 64; },
       MPE_ERR_OVERLAP},
      {"time-out below -1", Operation::kCropResize, [](T& t) { t.timeout = -2; }, MPE_ERR_INVALID_ARGUMENT},
      {"unknown channel", Operation::kCropResize, [](T& t) { t.channel = 31; }, MPE_ERR_UNKNOWN_CHANNEL},
      {"BGR into NV12", Operation::kConvert, [](T& t) { t.bgr.picture_format = MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420; },
       MPE_ERR_BAD_FORMAT},
      {"BGR stride below 3 x width", Operation::kConvert, [](T& t) { t.bgr.picture_width_stride = kOutW * 3 - 1; },
       MPE_ERR_BAD_STRIDE},
      {"BGR of another size", Operation::kConvert, [](T& t) { t.bgr.picture_width = kOutW - 2; }, MPE_ERR_BAD_SIZE},
      {"BGR buffer one byte short", Operation::kConvert, [](T& t) { t.bgr.picture_buffer_size -= 1; },
       MPE_ERR_BUFFER_TOO_SMALL},
      {"converting in place", Operation::kConvert,
       [](T& t) { t.bgr.picture_address = t.region.dest_pic_info.picture_address; }, MPE_ERR_OVERLAP},
      {"source for the converter in BGR", Operation::kConvert, [](T& t) { t.region.dest_pic_info = t.bgr; },
       MPE_ERR_BAD_FORMAT},
      {"remap without a LUT record", Operation::kRemap, [](T& t) { t.lut.lut_address = nullptr; },
       MPE_ERR_NULL_POINTER},
      {"LUT buffer one byte short", Operation::kRemap, [](T& t) { t.lut.lut_size -= 1; }, MPE_ERR_BUFFER_TOO_SMALL},
      {"LUT outside media memory", Operation::kRemap,
       [](T& t) { t.lut.lut_address = t.map_x.data(); }, MPE_ERR_UNKNOWN_ADDRESS},
      {"LUT never computed", Operation::kRemap,
       [](T& t) { t.lut.lut_address = static_cast<char*>(t.lut_block->data) + t.lut_size; },
       MPE_ERR_BAD_LUT},
      {"LUT record of another size than it was computed for", Operation::kRemap,
       [](T& t) {
         // The table record and both pictures shrink together, so they agree with one another and
         // the sole mismatch left is with the stored table, computed for a width of 64. The
         // strides stay at 64, which is still enough for 32.
         t.lut.src_width = t.lut.dst_width = 32;
         t.source.picture_width = t.remapped.picture_width = 32;
       },
       MPE_ERR_BAD_LUT},
      {"remap source of another size than the LUT's", Operation::kRemap,
       [](T& t) { t.source.picture_width = 32; }, MPE_ERR_BAD_SIZE},
      {"remap in place", Operation::kRemap, [](T& t) { t.remapped = t.source; }, MPE_ERR_OVERLAP},
      {"remap into BGR", Operation::kRemap, [](T& t) { t.remapped = t.bgr; }, MPE_ERR_BAD_FORMAT},
  };
  for (const BadCase& bad : cases) {
    SCOPED_TRACE(bad.what);
    // Plain copies of the records are enough, as the cases change descriptors and pointers but not
    // the memory behind them.
    const mpe_vpc_pic_info saved_source = source, saved_bgr = bgr, saved_remapped = remapped;
    const mpe_vpc_crop_resize_region saved_region = region;
    const mpe_vpc_lut_info saved_lut = lut;
    const std::uint32_t saved_channel = channel;
    bad.spoil(*this);
    task = kNoTask;
    const std::int32_t result = bad.operation == Operation::kCropResize ? CropResize()
                                : bad.operation == Operation::kConvert  ? Convert()
                                                                        : Remap();
    // EXPECT lets the loop go on, so the restoring below still runs and one wrong code does not
    // hide the other cases.
    EXPECT_EQ(result, bad.expected) << mpe_error_name(result) << " instead of " << mpe_error_name(bad.expected);
    EXPECT_EQ(task, kNoTask);
    source = saved_source, bgr = saved_bgr, remapped = saved_remapped, region = saved_region, lut = saved_lut;
    // The count and the time-out go back to the fixture's starting values, which are repeated here
    // and must change with them.
    channel = saved_channel, region_count = 1, timeout = -1;
  }
  // The valid descriptors pass, so each case failed for its own fault only.
  for (auto operation : {&T::CropResize, &T::Convert, &T::Remap}) {
    // The three wrappers share one signature, so a member pointer can stand for each. Waiting
    // before the next submission matters, because Convert reads what CropResize wrote.
    ASSERT_EQ((this->*operation)(), MPE_OK);
    EXPECT_EQ(mpe_vpc_get_process_result(channel, task, -1), MPE_OK);
  }
  EXPECT_EQ(mpe_vpc_crop_resize(channel, &source, &region, 1, nullptr, -1), MPE_ERR_NULL_POINTER);
}

TEST_F(VpcContractTest, RemapTablesRefuseNullShortOrBrokenMaps) {
  using T = VpcContractTest;
  // Element 100 lies in row 1, column 36 (64 + 36), and the infinity sits in the last element, so
  // the whole map must be scanned to find it. A remap 32 wide needs 32 * 48 * 4 = 6144 bytes, well
  // within the 12288 given, so its fault is the disagreement with the table and not a short map.
  // The odd width is set on both records so that they still agree.
  const std::vector<std::pair<const char*, std::function<void(T&)>>> spoils = {
      {"no X map", [](T& t) { t.remap.map_x = nullptr; }},
      {"no Y map", [](T& t) { t.remap.map_y = nullptr; }},
      {"maps one byte short", [](T& t) { t.remap.map_size -= 1; }},
      {"maps of 2 elements", [](T& t) { t.remap.map_size = 8; }},
      {"a NaN in the X map", [](T& t) { t.map_x[100] = std::numeric_limits<float>::quiet_NaN(); }},
      {"an infinity in the Y map", [](T& t) { t.map_y[kW * kH - 1] = std::numeric_limits<float>::infinity(); }},
      {"maps of another size than the table", [](T& t) { t.remap.dst_width = 32; }},
      {"table buffer one byte short", [](T& t) { t.lut.lut_size -= 1; }},
      {"table outside media memory", [](T& t) { t.lut.lut_address = t.map_y.data(); }},
      {"odd table width", [](T& t) { t.lut.dst_width = t.remap.dst_width = 63; }},
  };
  // Matched to the cases above by position, so a new case needs its code at the same index.
  const std::vector<std::int32_t> expected = {MPE_ERR_NULL_MAP,      MPE_ERR_NULL_MAP,         MPE_ERR_SHORT_MAP,
                                              MPE_ERR_SHORT_MAP,     MPE_ERR_BAD_MAP_VALUE,    MPE_ERR_BAD_MAP_VALUE,
                                              MPE_ERR_BAD_LUT,       MPE_ERR_BUFFER_TOO_SMALL, MPE_ERR_UNKNOWN_ADDRESS,
                                              MPE_ERR_BAD_SIZE};
  // Stops the test before the loop could index past the shorter list.
  ASSERT_EQ(spoils.size(), expected.size());
  for (std::size_t i = 0; i < spoils.size(); ++i) {
    SCOPED_TRACE(spoils[i].first);
    const mpe_vpc_remap_param saved_remap = remap;
    const mpe_vpc_lut_info saved_lut = lut;
    // The maps are saved as well, since two cases write into their elements.
    const std::vector<float> saved_x = map_x, saved_y = map_y;
    spoils[i].second(*this);
    EXPECT_EQ(mpe_vpc_get_remap_lut(&remap, &lut), expected[i]);
    // The restored remap holds the old data pointers. They stay good because assigning a vector of
    // equal size reuses the storage already there.
    remap = saved_remap, lut = saved_lut, map_x = saved_x, map_y = saved_y;
  }
  EXPECT_EQ(mpe_vpc_get_remap_lut(nullptr, &lut), MPE_ERR_NULL_POINTER);
  EXPECT_EQ(mpe_vpc_get_remap_lut(&remap, nullptr), MPE_ERR_NULL_POINTER);
  // A refused table leaves the earlier one in force.
  ASSERT_EQ(Remap(), MPE_OK);
  EXPECT_EQ(mpe_vpc_get_process_result(channel, task, -1), MPE_OK);
}

TEST_F(VpcContractTest, TaskResultsAreReturnedOnceAndOnlyForTheirChannel) {
  ASSERT_EQ(CropResize(), MPE_OK);
  // Kept aside because the next submission overwrites task.
  const std::uint32_t first = task;
  ASSERT_EQ(Convert(), MPE_OK);
  const std::uint32_t second = task;
  EXPECT_NE(first, second);
  EXPECT_EQ(mpe_vpc_get_process_result(channel, second, -1), MPE_OK);  // in any order
  EXPECT_EQ(mpe_vpc_get_process_result(channel, first, 0), MPE_OK);
  EXPECT_EQ(mpe_vpc_get_process_result(channel, first, -1), MPE_ERR_UNKNOWN_TASK);  // taken already
  EXPECT_EQ(mpe_vpc_get_process_result(channel, 9999, -1), MPE_ERR_UNKNOWN_TASK);
  // This task was taken already, yet the time-out is what is reported, so the time-out is checked
  // before the task is looked up.
  EXPECT_EQ(mpe_vpc_get_process_result(channel, first, -2), MPE_ERR_INVALID_ARGUMENT);

  std::uint32_t other = 0;
  const mpe_vpc_chn_attr attr{};
  ASSERT_EQ(mpe_vpc_sys_create_chn(&other, &attr), MPE_OK);
  ASSERT_EQ(CropResize(), MPE_OK);
  // The task exists, but on the fixture's channel; a task number means nothing to another channel.
  EXPECT_EQ(mpe_vpc_get_process_result(other, task, -1), MPE_ERR_UNKNOWN_TASK);
  EXPECT_EQ(mpe_vpc_get_process_result(99, task, -1), MPE_ERR_UNKNOWN_CHANNEL);
  // Destroying is accepted with a result still untaken. The fixture's channel is gone from here
  // on, which TearDown does not mind, as it does not use it.
  ASSERT_EQ(mpe_vpc_destroy_chn(channel), MPE_OK);
  EXPECT_EQ(mpe_vpc_get_process_result(channel, task, -1), MPE_ERR_UNKNOWN_CHANNEL);  // went with its channel
  EXPECT_EQ(mpe_vpc_destroy_chn(channel), MPE_ERR_UNKNOWN_CHANNEL);
}

TEST_F(VpcContractTest, UntakenResultsAreBoundedAndFurtherTasksRefused) {
  // The results are deliberately left untaken, so each accepted task keeps its place in the table.
  for (std::uint32_t i = 0; i < kMpeVpcMaxPendingTasks; ++i) ASSERT_EQ(Convert(), MPE_OK);
  const std::uint32_t last = task;
  task = kNoTask;
  EXPECT_EQ(Convert(), MPE_ERR_TASK_TABLE_FULL);
  EXPECT_EQ(task, kNoTask);
  // Taking a single result is enough to make room for one more task.
  EXPECT_EQ(mpe_vpc_get_process_result(channel, last, -1), MPE_OK);
  EXPECT_EQ(Convert(), MPE_OK);  // room again
}

TEST_F(VpcContractTest, ChannelsAndWorkspacesCheckTheirRecords) {
  std::uint32_t number = 0;
  mpe_vpc_chn_attr attr{};
  EXPECT_EQ(mpe_vpc_sys_create_chn(nullptr, &attr), MPE_ERR_NULL_POINTER);
  EXPECT_EQ(mpe_vpc_sys_create_chn(&number, nullptr), MPE_ERR_NULL_POINTER);
  attr.reserved[1] = 1;
  EXPECT_EQ(mpe_vpc_sys_create_chn(&number, &attr), MPE_ERR_BAD_ATTRIBUTE);
  attr = {};
  // The fixture's channel already holds one number, so the loop starts at 1 and the list ends with
  // kMpeVpcMaxChannels entries.
  std::vector<std::uint32_t> numbers = {channel};
  for (std::uint32_t i = 1; i < kMpeVpcMaxChannels; ++i) {
    ASSERT_EQ(mpe_vpc_sys_create_chn(&number, &attr), MPE_OK);
    numbers.push_back(number);
  }
  EXPECT_EQ(mpe_vpc_sys_create_chn(&number, &attr), MPE_ERR_NO_FREE_CHANNEL);
  // With the other numbers in use, the freed one is the only number the next creation can return.
  ASSERT_EQ(mpe_vpc_destroy_chn(numbers[5]), MPE_OK);
  ASSERT_EQ(mpe_vpc_sys_create_chn(&number, &attr), MPE_OK);
  EXPECT_EQ(number, numbers[5]);  // the freed number is taken again

  mpe_vpc_chn_workspace workspace{0, kW, kH, kW, kH};
  EXPECT_EQ(mpe_vpc_set_chn_workspace(channel, nullptr, 1), MPE_ERR_NULL_POINTER);
  EXPECT_EQ(mpe_vpc_set_chn_workspace(channel, &workspace, 0), MPE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(mpe_vpc_set_chn_workspace(99, &workspace, 1), MPE_ERR_UNKNOWN_CHANNEL);
  workspace.workspace_type = 1;
  EXPECT_EQ(mpe_vpc_set_chn_workspace(channel, &workspace, 1), MPE_ERR_NOT_SUPPORTED);
  // Assigning the whole record also sets the type back to 0, so the odd width of 31 is the
  // remaining fault.
  workspace = {0, kW, kH, 31, kH};
  EXPECT_EQ(mpe_vpc_set_chn_workspace(channel, &workspace, 1), MPE_ERR_BAD_SIZE);

  // A workspace smaller than the remap leaves the channel unable to remap.
  workspace = {0, 32, 24, 32, 24};
  // Replaces the 64 x 48 workspace from SetUp. The table is still valid, so the workspace is what
  // stops the remap.
  ASSERT_EQ(mpe_vpc_set_chn_workspace(channel, &workspace, 1), MPE_OK);
  task = kNoTask;
  EXPECT_EQ(Remap(), MPE_ERR_NO_WORKSPACE);
  EXPECT_EQ(task, kNoTask);
}

TEST_F(VpcContractTest, TheLutSizeCoversBothPlanes) {
  std::uint32_t size = 0;
  ASSERT_EQ(mpe_vpc_get_lut_mem_size(1920, 1080, &size), MPE_OK);
  // 1920 * 1080 = 2073600 points and 960 * 540 = 518400 points make 2592000, times 6 bytes.
  EXPECT_EQ(size, 15552000u);  // 6 bytes a point of the Y plane and of the quarter-size UV plane
  EXPECT_EQ(mpe_vpc_get_lut_mem_size(1919, 1080, &size), MPE_ERR_BAD_SIZE);
  EXPECT_EQ(mpe_vpc_get_lut_mem_size(1920, 0, &size), MPE_ERR_BAD_SIZE);
  EXPECT_EQ(mpe_vpc_get_lut_mem_size(1920, 1080, nullptr), MPE_ERR_NULL_POINTER);
}

TEST_F(VpcContractTest, FreeingItsBlockForgetsTheTable) {
  // Frees behind the MediaBlock's back, which still holds the old pointer until the end of this
  // test.
  ASSERT_EQ(mpe_media_free(lut_block->data), MPE_OK);
  MediaBlock again(lut_size);  // most likely at the same address
  // The remap must fail wherever the new block lies: at the old address the earlier table must be
  // forgotten, and at another address none was computed.
  lut.lut_address = again.data;
  task = kNoTask;
  EXPECT_EQ(Remap(), MPE_ERR_BAD_LUT);
  // Without a new allocation, TearDown would free the old address a second time and its EXPECT
  // would fail. The block named again is released when the test body ends, before TearDown.
  lut_block->data = nullptr;
  ASSERT_EQ(mpe_media_malloc(0, 64, &lut_block->data), MPE_OK);  // for the fixture's free
}

TEST_F(VpcContractTest, ForcedFailuresOfSubmissionOrResult) {
  // Arms one failure, with MPE_ERR_FORCED as the code when none is given. The second CropResize
  // below passes because the first has used it up.
  ASSERT_TRUE(plat::media_test::FailNext("mpe_vpc_crop_resize", 1));
  task = kNoTask;
  EXPECT_EQ(CropResize(), MPE_ERR_FORCED);
  EXPECT_EQ(task, kNoTask);
  ASSERT_EQ(CropResize(), MPE_OK);
  ASSERT_TRUE(plat::media_test::FailNext("mpe_vpc_get_process_result", 1, MPE_ERR_PROCESS_FAILED));
  EXPECT_EQ(mpe_vpc_get_process_result(channel, task, -1), MPE_ERR_PROCESS_FAILED);
  EXPECT_EQ(mpe_vpc_get_process_result(channel, task, -1), MPE_OK);  // the forced failure did not take it
  const auto records = plat::media_test::Calls("mpe_vpc_crop_resize");
  // The forced failure is recorded too, so the accepted call is the second record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(plat::media_test::Argument(records[1], "region0.left"), "8");
  EXPECT_EQ(plat::media_test::Argument(records[1], "src.width"), "64");
  // The record holds the number the call handed out, compared as text like the other arguments.
  EXPECT_EQ(plat::media_test::Argument(records[1], "task"), std::to_string(task));
}

}  // namespace
