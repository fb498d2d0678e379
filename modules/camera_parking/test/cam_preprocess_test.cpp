// CamPreprocess over the media stand-in: descriptors and encoder attributes from the INI keys, the runtime set up
// once, the remap keys and files, a failed media system, teardown, and the encoding step's own rules.
#include "camera_parking/cam_preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_frames.h"
#include "camera_tree.h"
#include "mpe/mpe_venc.h"
#include "plat/camera/camera_test.h"
#include "plat/media_test.h"
#include "test_support/log_capture.h"
#include "test_support/scratch_dir.h"

namespace camera_parking {
namespace {

using testing_frames::CameraFrame;
using testing_frames::ShiftMapBytes;
using testing_tree::CameraTree;
using testing_tree::Changes;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// Writes an address as 0x and hex digits, the form in which the call records hold the plane
// arguments, so that both can be compared as strings.
std::string Pointer(const void* address) {
  std::ostringstream out;
  out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(address);
  return out.str();
}

std::string Arg(const plat::media_test::CallRecord& record, const std::string& key) {
  return plat::media_test::Argument(record, key).value_or("<none>");
}

std::size_t CallCount(const std::string& call) { return plat::media_test::Calls(call).size(); }

class CamPreprocessTest : public testing::Test {
 protected:
  void SetUp() override { plat::media_test::Reset(); }
  void TearDown() override { plat::media_test::Reset(); }

  test_support::LogCapture log_;
};

TEST_F(CamPreprocessTest, TheIniKeysGiveTheDescriptorsAndTheEncoderChannel) {
  CamPreprocess cropped(0);
  cropped.init(CameraTree(), 4);
  EXPECT_EQ(log_.Count("initialize pipeline done"), 1u);
  EXPECT_EQ(log_.Count("VPC channels created successfully"), 1u);
  EXPECT_EQ(log_.Count("encoder create channel returned 0x0"), 1u);
  const mpe_vpc_crop_resize_region& region = cropped.cropResizeRegion();
  EXPECT_EQ(region.crop_region.left_offset, 40u);
  EXPECT_EQ(region.crop_region.top_offset, 60u);
  // The offsets are taken off on both sides: 1920 - 2 x 40 = 1840 and 1080 - 2 x 60 = 960.
  EXPECT_EQ(region.crop_region.crop_width, 1840u);
  EXPECT_EQ(region.crop_region.crop_height, 960u);
  EXPECT_EQ(region.resize_width, 640u);
  EXPECT_EQ(region.resize_height, 480u);
  // NV12 takes one and a half bytes per pixel: 640 x 480 x 3 / 2 = 460800.
  EXPECT_EQ(region.dest_pic_info.picture_buffer_size, 460800u);
  EXPECT_EQ(region.dest_pic_info.picture_format, 1u);
  const mpe_vpc_pic_info& bgr = cropped.bgrPicture();
  // This is a stride in bytes, 640 pixels of 3 bytes, and only happens to equal the camera's
  // width. Times 480 rows it gives the 921600 bytes below.
  EXPECT_EQ(bgr.picture_width_stride, 1920u);
  EXPECT_EQ(bgr.picture_height_stride, 480u);
  EXPECT_EQ(bgr.picture_buffer_size, 921600u);
  EXPECT_EQ(bgr.picture_format, 13u);
  EXPECT_EQ(cropped.inputPicture().picture_buffer_size, 3110400u);
  EXPECT_EQ(cropped.inputPicture().picture_width_stride, 1920u);
  EXPECT_EQ(cropped.gopLength(), 30u);

  CamPreprocess whole(1);
  // Slot 1 with first id 4 reads section 5, so the changed offsets have to be under that number.
  // With both offsets 0 the crop region is the whole picture.
  whole.init(CameraTree({{5, Changes{{"cropTopOffset", "0"}, {"cropLeftOffset", "0"}}}}), 4);
  EXPECT_EQ(whole.cropResizeRegion().crop_region.crop_width, 1920u);
  EXPECT_EQ(whole.cropResizeRegion().crop_region.crop_height, 1080u);
  EXPECT_NE(whole.vpcChannel(), cropped.vpcChannel());

  const auto module = plat::media_test::Calls("mpe_venc_set_mod_param");
  // Each of the two cameras sets the module parameter in its own init.
  ASSERT_EQ(module.size(), 2u);
  EXPECT_EQ(Arg(module[0], "one_stream_buffer"), "1");
  const auto created = plat::media_test::Calls("mpe_venc_create_chn");
  ASSERT_EQ(created.size(), 2u);
  // The call records hold arguments as text, so the expected numbers are written as strings too.
  const std::pair<const char*, const char*> expected[] = {
      {"chn", "0"},
      {"payload_type", "265"},
      {"max_pic_width", "1920"},
      {"max_pic_height", "1080"},
      {"buffer_size", "5242880"},
      {"profile", "0"},
      {"by_frame", "1"},
      {"pic_width", "1920"},
      {"pic_height", "1080"},
      {"rc_mode", "12"},
      {"gop", "30"},
      {"stat_time", "1"},
      {"src_frame_rate", "30"},
      {"dst_frame_rate", "30"},
      {"max_bit_rate", "4000"},
      {"gop_mode", "0"},
      {"ip_qp_delta", "3"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(Arg(created[0], key), value) << key;
  EXPECT_EQ(Arg(created[1], "chn"), "1");
  // The second camera's GOP length comes from its own section; a channel made from the first
  // camera's keys would show 30.
  EXPECT_EQ(Arg(created[1], "gop"), "25");
  EXPECT_EQ(Arg(plat::media_test::Calls("mpe_venc_start_chn")[0], "recv_pic_num"), "-1");
  EXPECT_EQ(plat::media_test::Calls("mpe_sys_ctl_epoll")[0].result, 0);
}

TEST_F(CamPreprocessTest, OnlyTheFirstOfFourObjectsSetsTheRuntimeUpAndOnlyTheLastReleasesIt) {
  // The mode is set before any init, because the first object reads it there and the later ones
  // rely on that reading.
  plat::media_test::SetRunMode(ACC_HOST);
  {
    std::vector<std::unique_ptr<CamPreprocess>> objects;
    for (std::uint8_t slot = 0; slot < 4; ++slot) objects.push_back(std::make_unique<CamPreprocess>(slot));
    std::vector<std::thread> threads;
    // Each thread initializes its own object at the same time as the others, so the one-time
    // set-up is tested under a race. The vector stays unchanged until all threads have joined,
    // which keeps the references valid.
    for (auto& object : objects) threads.emplace_back([&object] { object->init(CameraTree(), 4); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(CallCount("accInit"), 1u);
    EXPECT_EQ(CallCount("accrtCreateContext"), 1u);
    EXPECT_EQ(log_.Count("ACC Initialized successfully"), 1u);
    // Whichever thread comes first does the set-up; the other three find it done and log this
    // line.
    EXPECT_EQ(log_.Count("cam_preprocess class has been inited once"), 3u);
    EXPECT_EQ(log_.Count("initialize pipeline done"), 4u);
    EXPECT_EQ(CamPreprocess::runMode(), ACC_HOST) << "the first object's reading, known to all";
    // Unlike the runtime, the media system is entered by each object, so its user count is 4 and
    // not 1.
    EXPECT_EQ(plat::media_test::MediaSystemUsers(), 4);
    EXPECT_EQ(plat::media_test::LiveVpcChannels(), 4u);
    EXPECT_EQ(plat::media_test::LiveVencChannels(), 4u);
    // Destroys three of the four objects. The runtime has to stay up for the one that is left,
    // whose end with the block releases it.
    objects.resize(1);
    EXPECT_EQ(log_.Count("release Context"), 0u);
  }
  EXPECT_EQ(log_.Count("release Context"), 1u);
  EXPECT_EQ(log_.Count("release Device"), 1u);
  EXPECT_EQ(log_.Count("AccelRT de-initializes"), 1u);
  EXPECT_EQ(log_.Count("failed"), 0u);
  CamPreprocess later(0);
  later.init(CameraTree(), 4);
  EXPECT_EQ(CallCount("accInit"), 2u) << "a new object after the last one sets the runtime up again";
}

// Maps of 1920 x 1080 elements for the remap cases, written once.
class RemapKeys : public CamPreprocessTest {
 protected:
  // The files are written once for the whole suite because a full map is large: 1920 x 1080
  // elements of 4 bytes are 8294400 bytes.
  static void SetUpTestSuite() {
    dir_ = new test_support::ScratchDir("remap_keys");
    dir_->Write("x.bin", ShiftMapBytes(true, 0));
    dir_->Write("y.bin", ShiftMapBytes(false, 0));
    // The element count is right, but 3 bytes follow, which the count alone would not show.
    dir_->Write("x_long.bin", ShiftMapBytes(true, 0) + "abc");
    // One byte less leaves 8294399 bytes: 2073599 whole elements and 3 bytes. The element count is
    // compared first, so the message speaks of elements.
    dir_->Write("x_short.bin", ShiftMapBytes(true, 0).substr(1));
    dir_->Write("ten.bin", std::string(10, '\0'));
    // Four maps in a row hold 8294400 elements, the number for 3840 x 2160.
    dir_->Write("x_4k.bin",
                ShiftMapBytes(true, 0) + ShiftMapBytes(true, 0) + ShiftMapBytes(true, 0) + ShiftMapBytes(true, 0));
    ::mkfifo(dir_->File("fifo").c_str(), 0600);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  static test_support::ScratchDir* dir_;
};
test_support::ScratchDir* RemapKeys::dir_ = nullptr;

// Whether both keys are present decides if the stage is on, and an empty value counts as present.
// Whether the files can be used decides only if there are maps, so a bad file makes every frame
// fail instead of quietly passing pictures through undistorted.
TEST_F(RemapKeys, BothKeysTurnUndistortionOnAndAFileThatIsNoMapLeavesItOnWithoutMaps) {
  struct Case {
    const char* name;
    Changes keys;
    bool undistortion;
    const char* warning;  // or null
    bool maps;            // both files read
    std::string error;    // when a file is refused: the error line, which names it and why
  };
  const std::vector<Case> cases = {
      {"only Y", {{"remapFilePathY", File("y.bin")}}, false, "'remapFilePathX'", false, ""},
      {"only X", {{"remapFilePathX", File("x.bin")}}, false, "'remapFilePathY'", false, ""},
      {"both", {{"remapFilePathX", File("x.bin")}, {"remapFilePathY", File("y.bin")}}, true, nullptr, true, ""},
      {"X with 3 extra bytes",
       {{"remapFilePathX", File("x_long.bin")}, {"remapFilePathY", File("y.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathX \"" + File("x_long.bin") + "\": holds 2073600 elements and 3 bytes more, 2073600 needed"},
      {"X empty",
       {{"remapFilePathX", ""}, {"remapFilePathY", File("y.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathX \"\": an empty path"},
      {"X one byte short",
       {{"remapFilePathX", File("x_short.bin")}, {"remapFilePathY", File("y.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathX \"" + File("x_short.bin") + "\": holds 2073599 elements, 2073600 needed"},
      {"X made for a 3840 x 2160 picture",
       {{"remapFilePathX", File("x_4k.bin")}, {"remapFilePathY", File("y.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathX \"" + File("x_4k.bin") + "\": holds 8294400 elements, 2073600 needed"},
      {"X of ten bytes",
       {{"remapFilePathX", File("ten.bin")}, {"remapFilePathY", File("y.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathX \"" + File("ten.bin") + "\": holds 2 elements, 2073600 needed"},
      {"X a directory",
       {{"remapFilePathX", dir_->path()}, {"remapFilePathY", File("y.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathX \"" + dir_->path() + "\": not a regular file"},
      {"Y a FIFO",
       {{"remapFilePathX", File("x.bin")}, {"remapFilePathY", File("fifo")}},
       true,
       nullptr,
       false,
       "remapFilePathY \"" + File("fifo") + "\": not a regular file"},
      {"Y missing",
       {{"remapFilePathX", File("x.bin")}, {"remapFilePathY", File("missing.bin")}},
       true,
       nullptr,
       false,
       "remapFilePathY \"" + File("missing.bin") + "\": No such file or directory"},
  };
  std::vector<std::uint8_t> frame = CameraFrame(4, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with empty call records and an empty log, so the counts below belong to
    // that case alone.
    plat::media_test::Reset();
    log_.Clear();
    CamPreprocess camera(0);
    // Both files are read during init. In the FIFO case nobody writes to it, so an open that
    // waited for a writer would hang the test here.
    camera.init(CameraTree({{4, c.keys}}), 4);
    EXPECT_EQ(camera.undistortionEnabled(), c.undistortion);
    if (c.warning != nullptr) {
      EXPECT_EQ(log_.Count(std::string("The INI file does not contain the key ") + c.warning), 1u);
    }
    // With one key missing the stage is off and no file is refused, so a failure is expected only
    // when the stage is on and a map is not there.
    const bool unopenable = c.undistortion && !c.maps;
    // This count shows that exactly one file was refused; the next one shows that it was the right
    // file for the right reason.
    EXPECT_EQ(log_.Count("Error: Failed to open file for reading."), unopenable ? 1u : 0u);
    if (unopenable) {
      EXPECT_EQ(log_.Count("Error: Failed to open file for reading. " + c.error), 1u) << c.error;
    }
    // The result is kept and not asserted, since the frames below must also be tried after a
    // failed allocation.
    const int allocated = camera.allocateMemory();
    EXPECT_EQ(allocated == 0, !unopenable);
    EXPECT_EQ(log_.Count("failed to get remap lut with result 0x"), unopenable ? 1u : 0u);
    // Every frame's undistortion fails without maps; the other keys give a picture.
    for (int i = 0; i < 2; ++i) {
      camera.currentInputAddress() = frame.data();
      EXPECT_EQ(camera.runPreprocessPipeline(false) == 0, !unopenable);
    }
    EXPECT_EQ(log_.Count("image undistortion error with result: 0x"), unopenable ? 2u : 0u);
    // Two frames give two calls, also without maps: the call is then made and fails each time.
    EXPECT_EQ(CallCount("mpe_vpc_lut_remap"), c.undistortion ? 2u : 0u) << "the stage runs only with both keys";
    if (c.maps) {
      // The size is in bytes, not elements: 2073600 x 4 = 8294400.
      EXPECT_EQ(camera.remapParameters().map_size, kW * kH * 4);
      // Identity maps: the undistorted picture is the camera's, bit for bit.
      const auto* undistorted = static_cast<const std::uint8_t*>(camera.undistortionOutputPicture().picture_address);
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), undistorted));
    }
  }
}

TEST_F(CamPreprocessTest, AfterAFailedMediaSystemInitEveryFrameFailsCleanly) {
  // Only the next call fails. The camera makes no second attempt, so the allocation and all three
  // frames below keep failing.
  ASSERT_TRUE(plat::media_test::FailNext("mpe_sys_init", 1));
  {
    CamPreprocess camera(2);
    camera.init(CameraTree(), 4);
    EXPECT_EQ(log_.Count("mpi sys init failed with result: " + std::to_string(MPE_ERR_FORCED)), 1u);
    // All bits set means that no channel was created.
    EXPECT_EQ(camera.vpcChannel(), ~0u);
    EXPECT_NE(camera.allocateMemory(), 0);
    std::vector<std::uint8_t> frame = CameraFrame(6, 0);
    for (std::uint64_t k = 1; k <= 3; ++k) {
      camera.currentInputAddress() = frame.data();
      EXPECT_NE(camera.runPreprocessPipeline(false), 0);
      std::vector<FetchedStream> streams;
      // No owner is passed for the buffer because the frame vector outlives the loop; the list
      // must stay empty even though the call failed.
      EXPECT_NE(camera.runEncoderPipeline(FrameStamp{k, 1, k}, nullptr, &streams), 0);
      EXPECT_TRUE(streams.empty());
    }
    // One line for each of the three frames: a failed set-up does not silence later errors.
    EXPECT_EQ(log_.Count("image cropping and resizing error with result: 0x"), 3u);
  }
  EXPECT_EQ(log_.Count("Media data processing system de-initialization failed"), 0u) << "no exit without an init";
  EXPECT_EQ(CallCount("mpe_sys_exit"), 0u);
  EXPECT_EQ(plat::media_test::LiveMediaBlocks(), 0u);
}

TEST_F(CamPreprocessTest, TeardownFreesItsOwnMemoryAndChannelsButNeverTheCameraBuffer) {
  test_support::ScratchDir dir("teardown");
  const Changes maps = {{"remapFilePathX", dir.Write("x.bin", ShiftMapBytes(true, 0))},
                        {"remapFilePathY", dir.Write("y.bin", ShiftMapBytes(false, 0))}};
  std::vector<std::uint8_t> frame = CameraFrame(4, 3);
  {
    CamPreprocess camera(0);
    camera.init(CameraTree({{4, maps}}), 4);
    ASSERT_EQ(camera.allocateMemory(), 0);
    // Taken after the first allocation, so that a second one that allocated again would show as
    // more than 6 blocks.
    const std::size_t blocks = plat::media_test::LiveMediaBlocks();
    EXPECT_EQ(blocks, 6u) << "input, BGR, crop/resize, undistortion input and output, remap table";
    ASSERT_EQ(camera.allocateMemory(), 0);
    EXPECT_EQ(plat::media_test::LiveMediaBlocks(), blocks) << "a second allocation reuses the blocks";
    camera.currentInputAddress() = frame.data();
    EXPECT_EQ(camera.runPreprocessPipeline(false), 0);
    // Declared after the camera, so the fetched stream is given back before the camera's
    // destructor destroys the encoder channel.
    std::vector<FetchedStream> streams;
    // The buffer gets no owner here: frame is declared outside the block and outlives the camera.
    EXPECT_EQ(camera.runEncoderPipeline(FrameStamp{0, 0, 7}, nullptr, &streams), 0);
  }
  // The six names match the six blocks counted above, each released once.
  for (const char* what : {"input image", "output image", "cropResize image", "undistortion input image",
                           "undistortion output image", "remap table"}) {
    EXPECT_EQ(log_.Count(std::string("release memory of ") + what), 1u) << what;
  }
  EXPECT_EQ(log_.Count("failed to release memory"), 0u) << "the camera's buffer is not media memory of ours";
  EXPECT_EQ(log_.Count("destroy encoder channel 0"), 1u);
  EXPECT_EQ(plat::media_test::LiveMediaBlocks(), 0u);
  EXPECT_EQ(plat::media_test::LiveVpcChannels(), 0u);
  EXPECT_EQ(plat::media_test::LiveVencChannels(), 0u);
  EXPECT_EQ(plat::media_test::LiveEpollHandles(), 0u);
  EXPECT_EQ(plat::media_test::MediaSystemUsers(), 0);
}

// The encoding step on a camera whose set-up succeeded.
class Encoding : public CamPreprocessTest {
 protected:
  // The base reset comes first; run after Create, it would wipe the channels and memory that the
  // camera just got.
  void SetUp() override {
    CamPreprocessTest::SetUp();
    Create();
  }
  void TearDown() override {
    camera_.reset();
    CamPreprocessTest::TearDown();
  }
  void Create() {
    camera_ = std::make_unique<CamPreprocess>(0);
    // A GOP of 2 makes every second picture a key picture, so the encoder's order can be seen in
    // the picture types.
    camera_->init(CameraTree({{4, Changes{{"encoderGopNumber", "2"}}}}), 4);
    ASSERT_EQ(camera_->allocateMemory(), 0);
  }
  // Frame `sequence` of camera 4, stamped `seconds` and `sequence` nanoseconds, in a buffer that only the encoding
  // step keeps (input_ watches it).
  int Encode(std::uint64_t sequence, std::vector<FetchedStream>* streams, std::uint64_t seconds = 1) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(CameraFrame(4, sequence));
    // Kept only for comparison with the recorded plane address; the memory may be gone once the
    // step has returned.
    frame_ = buffer->data();
    input_ = buffer;
    camera_->currentInputAddress() = buffer->data();
    // Moving the only shared pointer into the step leaves input_ as a mere observer: it expires as
    // soon as the step lets the buffer go.
    return camera_->runEncoderPipeline(FrameStamp{sequence, seconds, sequence}, std::move(buffer), streams);
  }
  // The time stamp in nanoseconds: 1 second and 100 nanoseconds give 1000000100.
  static std::uint64_t Pts(std::uint64_t seconds, std::uint64_t nanoseconds) {
    return seconds * 1000000000ull + nanoseconds;
  }

  std::unique_ptr<CamPreprocess> camera_;
  const std::uint8_t* frame_ = nullptr;
  std::weak_ptr<std::vector<std::uint8_t>> input_;  // the last frame's buffer
};

TEST_F(Encoding, EachFrameGoesInWithItsAddressesTimeReferenceAndTimeStampAndComesBackAsOnePack) {
  // Cut to 32 bits, this value would become 0. The expected stamp, 4294967296000000000 + k, still
  // fits in 64 bits.
  constexpr std::uint64_t kSeconds = 4294967296ull;  // above 2^32
  for (std::uint64_t k = 0; k < 3; ++k) {
    std::vector<FetchedStream> streams;
    ASSERT_EQ(Encode(k, &streams, kSeconds), 0);
    EXPECT_TRUE(input_.expired()) << "its stream is out: the encoder reads the buffer no more";
    ASSERT_EQ(streams.size(), 1u);
    const FetchedStream& fetched = streams[0];
    EXPECT_FALSE(fetched.late);
    EXPECT_EQ(fetched.fault, 0);
    EXPECT_EQ(fetched.frame.sequence, k);
    EXPECT_EQ(fetched.frame.seconds, kSeconds);
    EXPECT_EQ(fetched.frame.nanoseconds, k);
    ASSERT_EQ(fetched.stream->pack_count, 1u);
    EXPECT_EQ(fetched.stream->packs[0].pts, Pts(kSeconds, k));
    // Frames 0 and 2 are key pictures, frame 1 is not.
    EXPECT_EQ(fetched.stream->packs[0].picture_type == MPE_VENC_PICTURE_IDR, k % 2 == 0) << "GOP 2";
    const auto sent = plat::media_test::Calls("mpe_venc_send_frame").back();
    // The time reference goes up in steps of two and starts above zero: frames 0, 1 and 2 get 2, 4
    // and 6.
    EXPECT_EQ(Arg(sent, "time_ref"), std::to_string(2 * (k + 1)));
    EXPECT_EQ(Arg(sent, "pts"), std::to_string(Pts(kSeconds, k)));
    EXPECT_EQ(Arg(sent, "plane0"), Pointer(frame_));
    // The chroma plane follows the luma plane directly, 1920 x 1080 = 2073600 bytes after its
    // start.
    EXPECT_EQ(Arg(sent, "plane1"), Pointer(frame_ + kW * kH));
    EXPECT_EQ(Arg(sent, "stride0"), "1920");
    EXPECT_EQ(Arg(sent, "mod_id"), "8");
    EXPECT_EQ(Arg(plat::media_test::Calls("mpe_sys_wait_epoll").back(), "timeout"), "1000");
    EXPECT_EQ(Arg(plat::media_test::Calls("mpe_venc_get_stream").back(), "timeout"), "0") << "never blocks";
  }
}

// The event wait only paces the step: after a wait that failed, timed out or saw nothing, the status query and
// the fetch follow, and the frame's own stream comes in its own step.
TEST_F(Encoding, AFailedOrEmptyEventWaitIsFollowedByTheStatusQueryAndTheFetch) {
  for (const std::int32_t code : {MPE_ERR_TIMEOUT, MPE_ERR_FORCED, MPE_ERR_UNKNOWN_HANDLE}) {
    SCOPED_TRACE(code);
    log_.Clear();
    // The call records run on from case to case, so the check is made on the difference.
    const std::size_t queries = CallCount("mpe_venc_query_status");
    ASSERT_TRUE(plat::media_test::FailNext("mpe_sys_wait_epoll", 1, code));
    std::vector<FetchedStream> streams;
    ASSERT_EQ(Encode(7, &streams), 0);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_FALSE(streams[0].late);
    EXPECT_EQ(CallCount("mpe_venc_query_status"), queries + 1);
    EXPECT_TRUE(camera_->framesInFlight().empty());
    EXPECT_EQ(log_.Count(code == MPE_ERR_TIMEOUT ? "no encoder stream event within 1000 ms; asking the encoder"
                                                 : "mpe_sys_wait_epoll failed with result " + std::to_string(code)),
              1u);
    EXPECT_EQ(log_.Count("encoding error"), 0u);
  }
}

// A stream that the encoder does not hand out in its frame's step stays in flight with its frame's buffer, and
// comes later, before the next frame's own, paired with its own frame by counting: also when the encoder echoes no
// time stamp at all.
TEST_F(Encoding, AStreamLeftByAFailedQueryOrFetchKeepsItsFrameBufferAndComesLateAsItsFramesOwn) {
  struct Case {
    const char* call;
    bool zero_pts;  // the encoder reports pts 0 on every stream
    bool by_poll;   // fetched without a new frame (the worker's own time-out) instead of with the next frame
  };
  // The cases cover a failed query and a failed fetch, with and without time stamps, and both ways
  // to get the stream later: with the next frame or by a poll.
  for (const Case c : {Case{"mpe_venc_query_status", false, false}, Case{"mpe_venc_get_stream", false, false},
                       Case{"mpe_venc_query_status", true, false}, Case{"mpe_venc_get_stream", false, true},
                       Case{"mpe_venc_query_status", true, true}}) {
    SCOPED_TRACE(std::string(c.call) + (c.zero_pts ? ", pts 0" : "") + (c.by_poll ? ", by poll" : ""));
    log_.Clear();
    plat::media_test::SetZeroStreamPts(c.zero_pts);
    const std::size_t releases = CallCount("mpe_venc_release_stream");
    std::vector<FetchedStream> streams;
    // Frame 99 passes undisturbed, so the forced failure hits frame 100. With three frames per
    // case on one camera, the key picture falls on a different frame from case to case, which is
    // why the check further down compares neighbours.
    ASSERT_EQ(Encode(99, &streams), 0);
    // Gives frame 99's stream back, the one release that is expected below.
    streams.clear();
    ASSERT_TRUE(plat::media_test::FailNext(c.call, 1));
    EXPECT_EQ(Encode(100, &streams), kEncodeStreamPending);
    EXPECT_EQ(
        log_.Count(std::string(c.call) + " failed with result " + std::to_string(MPE_ERR_FORCED) + " (MPE_ERR_FORCED)"),
        1u);
    EXPECT_EQ(log_.Count("the H.265 stream of frame 100 is not out of the encoder yet"), 1u);
    EXPECT_TRUE(streams.empty());
    EXPECT_EQ(camera_->framesInFlight().size(), 1u);
    // Encode points input_ at each new frame, so the watch on frame 100's buffer is copied before
    // frame 101 goes in.
    std::weak_ptr<std::vector<std::uint8_t>> pending = input_;
    EXPECT_FALSE(pending.expired()) << "the encoder may still read frame 100's buffer";
    EXPECT_EQ(CallCount("mpe_venc_release_stream"), releases + 1) << "only frame 99's: nothing else obtained";
    if (c.by_poll) {
      // Gets the left stream without sending a frame. Frame 101 then finds nothing old and
      // receives only its own stream.
      camera_->fetchReadyStreams(&streams);
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_TRUE(streams[0].late);
      EXPECT_EQ(streams[0].frame.sequence, 100u);
      EXPECT_TRUE(pending.expired());
      streams.clear();
      ASSERT_EQ(Encode(101, &streams), 0);
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].frame.sequence, 101u);
      EXPECT_FALSE(streams[0].late);
    } else {
      // Returns both streams, the older first; the result is 0 because frame 101's own stream came
      // in its own step.
      ASSERT_EQ(Encode(101, &streams), 0);
      ASSERT_EQ(streams.size(), 2u);
      EXPECT_TRUE(pending.expired());
      EXPECT_EQ(streams[0].frame.sequence, 100u);
      EXPECT_TRUE(streams[0].late);
      EXPECT_EQ(streams[1].frame.sequence, 101u);
      EXPECT_FALSE(streams[1].late);
      // With pts 0 on both streams, only the order of sending can have matched them to frames 100
      // and 101.
      EXPECT_EQ(streams[0].stream->packs[0].pts, c.zero_pts ? 0u : Pts(1, 100));
      EXPECT_EQ(streams[1].stream->packs[0].pts, c.zero_pts ? 0u : Pts(1, 101));
      // GOP 2 goes on in the encoder's order: 99, 100, 101 alternate, whoever fetched them.
      EXPECT_NE(streams[0].stream->packs[0].picture_type == MPE_VENC_PICTURE_IDR,
                streams[1].stream->packs[0].picture_type == MPE_VENC_PICTURE_IDR);
      EXPECT_EQ(CallCount("mpe_venc_release_stream"), releases + 1) << "held until the caller lets go";
      streams.clear();
      // Frame 99's stream and the two just dropped make three.
      EXPECT_EQ(CallCount("mpe_venc_release_stream"), releases + 3);
    }
    EXPECT_TRUE(camera_->framesInFlight().empty());
  }
  EXPECT_EQ(log_.Count("encoding error"), 0u);
}

TEST_F(Encoding, AFullListOfFramesInFlightKeepsTheNextFrameFromTheEncoderAndStillFetchesTheLateStreams) {
  constexpr std::size_t kCapacity = FramesInFlight::kCapacity;
  // Every query of the first kCapacity frames' steps and of the next frame's look for room fails.
  ASSERT_TRUE(plat::media_test::FailNext("mpe_venc_query_status", static_cast<int>(kCapacity) + 1));
  std::vector<FetchedStream> streams;
  for (std::uint64_t k = 0; k < kCapacity; ++k) {
    EXPECT_EQ(Encode(k, &streams), kEncodeStreamPending);
    EXPECT_TRUE(streams.empty());
  }
  EXPECT_TRUE(camera_->framesInFlight().full());
  const std::size_t sends = CallCount("mpe_venc_send_frame");
  // The list is full and the query for finished streams fails, so no place becomes free and the
  // frame is turned away.
  EXPECT_EQ(Encode(kCapacity, &streams), kEncodeTooManyInFlight);
  EXPECT_EQ(CallCount("mpe_venc_send_frame"), sends) << "the frame that found the list full never reached the encoder";
  EXPECT_TRUE(streams.empty());
  EXPECT_EQ(log_.Count("has 4 frames without a stream; frame 4 not sent"), 1u);
  // The next frame finds the streams out: they come first, late, and make room for it.
  ASSERT_EQ(Encode(kCapacity + 1, &streams), 0);
  // Four late streams and the frame's own make five. Frame 4 was never sent, so the sequence goes
  // from 3 straight to 5.
  ASSERT_EQ(streams.size(), kCapacity + 1);
  for (std::size_t k = 0; k < kCapacity; ++k) {
    EXPECT_EQ(streams[k].frame.sequence, k);
    EXPECT_TRUE(streams[k].late);
  }
  EXPECT_EQ(streams[kCapacity].frame.sequence, kCapacity + 1);
  EXPECT_FALSE(streams[kCapacity].late);
  EXPECT_TRUE(camera_->framesInFlight().empty());
}

// Without an event watch (its creation or the watch failed) the camera says so once and fetches by polling: no
// event wait, every frame's stream in its own step, and a left stream still waited for when the camera stops.
TEST_F(Encoding, WithoutAnEventWatchTheStreamsAreFetchedByPolling) {
  for (const char* call : {"mpe_sys_create_epoll", "mpe_sys_ctl_epoll"}) {
    SCOPED_TRACE(call);
    // The camera from SetUp is destroyed before the reset. The failure has to hit an init, so a
    // new camera is made after FailNext.
    camera_.reset();
    plat::media_test::Reset();
    log_.Clear();
    ASSERT_TRUE(plat::media_test::FailNext(call, 1));
    Create();
    EXPECT_FALSE(camera_->eventWatch());
    EXPECT_EQ(log_.Count(std::string(call) + " failed with result " + std::to_string(MPE_ERR_FORCED)), 1u);
    EXPECT_EQ(log_.Count("encoder channel 0 has no event watch: its streams are fetched by polling"), 1u);
    std::vector<FetchedStream> streams;
    for (std::uint64_t k = 0; k < 3; ++k) {
      // The list is passed in again without being cleared; each step starts it afresh, so it holds
      // one stream every time.
      ASSERT_EQ(Encode(k, &streams), 0);
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].frame.sequence, k);
      EXPECT_FALSE(streams[0].late);
    }
    EXPECT_EQ(CallCount("mpe_sys_wait_epoll"), 0u);
    // Leaves frame 3's stream in the encoder, so that there is something for fetchLeftStreams to
    // bring out.
    ASSERT_TRUE(plat::media_test::FailNext("mpe_venc_get_stream", 1));
    EXPECT_EQ(Encode(3, &streams), kEncodeStreamPending);
    camera_->fetchLeftStreams(&streams);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].frame.sequence, 3u);
    EXPECT_TRUE(streams[0].late);
    EXPECT_EQ(log_.Count("has no event watch"), 1u) << "said once";
  }
}

TEST_F(Encoding, APackWhoseOffsetPassesItsLengthIsFetchedButMarkedAndGivenBack) {
  // 1 << 30 is 1073741824, far more than the length of the pack.
  plat::media_test::SetPackOffset(0, 1u << 30);
  std::vector<FetchedStream> streams;
  EXPECT_EQ(Encode(1, &streams), kEncodeBadPack);
  // The stream is still handed over, with its fault set, so that the caller can tell it apart and
  // dropping it gives it back to the encoder.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].fault, kEncodeBadPack);
  EXPECT_EQ(log_.Count("has offset 1073741824 beyond its length"), 1u);
  streams.clear();
  EXPECT_EQ(CallCount("mpe_venc_release_stream"), 1u);
  EXPECT_TRUE(camera_->framesInFlight().empty()) << "the encoder handed it out: it is counted";
  plat::media_test::SetPackOffset(0, 0);
  // The bad pack concerned one stream only: the next frame encodes normally.
  EXPECT_EQ(Encode(2, &streams), 0);
}

TEST_F(Encoding, FailedSendsAndHostModeSendNothingFurther) {
  ASSERT_TRUE(plat::media_test::FailNext("mpe_venc_send_frame", 1));
  std::vector<FetchedStream> streams;
  // The failed call's own code is returned, and the frame is not kept in flight.
  EXPECT_EQ(Encode(1, &streams), MPE_ERR_FORCED);
  EXPECT_EQ(CallCount("mpe_sys_wait_epoll"), 0u) << "nothing in flight, nothing to wait for";
  EXPECT_TRUE(camera_->framesInFlight().empty());
  camera_.reset();
  plat::media_test::Reset();
  // Has to be set after the reset and before init, which reads the run mode.
  plat::media_test::SetRunMode(ACC_HOST);
  camera_ = std::make_unique<CamPreprocess>(0);
  camera_->init(CameraTree(), 4);
  // Host mode is refused before anything is sent, so this test can leave out allocateMemory.
  EXPECT_EQ(Encode(2, &streams), kEncodeHostModeNotSupported);
  EXPECT_EQ(log_.Count("ACC_HOST mode is not supported"), 1u);
  EXPECT_EQ(CallCount("mpe_venc_send_frame"), 0u);
}

}  // namespace
}  // namespace camera_parking
