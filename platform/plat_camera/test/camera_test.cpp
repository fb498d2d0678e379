// The camera stand-in: table checks, scripted and timed deliveries, the ring of buffers, frame files, forced
// failures and the call record.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/camera/camera.h"
#include "plat/camera/camera_test.h"
#include "plat/plat_mbuf.h"
#include "test_support/scratch_dir.h"

namespace plat::camera {
namespace {

using namespace std::chrono_literals;

// The default size suits the pattern: 64 pixels hold four counter squares, so sequences 0 to 15
// can be read back, and 32 rows give a band of 4 rows with the whole 16-row counter strip below
// it.
CameraAccessConfig Row(std::uint32_t id, std::uint32_t width = 64, std::uint32_t height = 32) {
  CameraAccessConfig row;
  row.model = "ZORERA_BU18TM41_OX03C10";
  row.cameraId = id;
  row.width = width;
  row.height = height;
  row.format = "YUV420_NV12";
  return row;
}

// Ids 4 to 7 have different remainders modulo 4, so the pattern gives the four cameras different
// bands: 40, 90, 140 and 190.
std::vector<CameraAccessConfig> Table(std::uint32_t width = 64, std::uint32_t height = 32) {
  return {Row(4, width, height), Row(5, width, height), Row(6, width, height), Row(7, width, height)};
}

class CameraStandIn : public testing::Test {
 protected:
  void SetUp() override {
    test::Reset();
    plat::PlatMbufSysInit();
  }
  void TearDown() override { test::Reset(); }

  // Script mode is chosen before CameraInit, so frames come from test::Deliver and not from a
  // timer. The ASSERT needs a void function, which is why this helper returns nothing.
  void OpenScripted(const std::vector<CameraAccessConfig>& table = Table()) {
    test::UseScript(true);
    ASSERT_EQ(CameraInit(table), CAMERA_OK);
  }
};

// Gives null when the frame has no buffer or the buffer will not show its data. The pointer is
// borrowed: it is good only while some CameraData still holds the buffer.
const std::uint8_t* Bytes(const CameraData& frame) {
  void* data = nullptr;
  std::uint64_t size = 0;
  return frame.buffer && frame.buffer->GetBuffData(data, size) ? static_cast<const std::uint8_t*>(data) : nullptr;
}

// A plain TEST outside the fixture, because the fixture's SetUp initialises the very library whose
// absence is checked here. If another case ran first, for instance in a shuffled run, the
// condition can no longer be met and the case is skipped.
TEST(CameraStandInOrder, CameraInitNeedsTheBufferLibraryFirst) {
  if (plat::PlatMbufSysIsInitialised()) GTEST_SKIP() << "the buffer library was initialised by an earlier case";
  EXPECT_EQ(CameraInit(Table()), CAMERA_ERR_BUFFERS);
}

TEST_F(CameraStandIn, TablesThatCannotBeOpenedAreRefused) {
  struct Case {
    const char* name;
    std::vector<CameraAccessConfig> table;
    std::int32_t result;
  };
  // The two special tables differ from a good one in a single row, so the expected result can have
  // just one cause. In the second, the last row's id 7 becomes 4 and repeats the first row's.
  std::vector<CameraAccessConfig> rgb = Table();
  rgb[2].format = "RGB888";
  std::vector<CameraAccessConfig> twice = Table();
  twice[3].cameraId = 4;
  // The width 8194 is even, so it is refused for being too large and not for being odd.
  const Case cases[] = {
      {"empty", {}, CAMERA_ERR_EMPTY_TABLE},
      {"format", rgb, CAMERA_ERR_FORMAT},
      {"odd width", Table(63, 32), CAMERA_ERR_SIZE},
      {"odd height", Table(64, 31), CAMERA_ERR_SIZE},
      {"zero width", Table(0, 32), CAMERA_ERR_SIZE},
      {"too wide", Table(8194, 32), CAMERA_ERR_SIZE},
      {"duplicate id", twice, CAMERA_ERR_DUPLICATE_ID},
  };
  test::UseScript(true);
  for (const Case& c : cases) EXPECT_EQ(CameraInit(c.table), c.result) << c.name;
  std::vector<std::uint32_t> fetched;
  std::vector<CameraData> frames;
  // A refused table must leave nothing half open: fetching still reports that nothing is
  // initialised, and a good table can then be opened at the first try.
  EXPECT_EQ(CameraGetData(4, frames, 0), CAMERA_ERR_NOT_INITIALISED) << "nothing was opened";
  ASSERT_EQ(CameraInit(Table()), CAMERA_OK);
  EXPECT_EQ(CameraInit(Table()), CAMERA_ERR_ALREADY_INITIALISED);
}

TEST_F(CameraStandIn, AScriptedDeliveryReportsItsIdsInOrderWithOneFrameEach) {
  OpenScripted();
  // An offset of 2^32 seconds does not fit in 32 bits. A timestamp cut to 32 bits anywhere on its
  // way would miss the expected value by far more than the 5 seconds allowed below.
  test::SetStampOffset(std::chrono::seconds(1LL << 32));
  test::Deliver({5, 7});
  // The delivery came first, so the wait without limit finds its report and returns at once.
  EXPECT_EQ(CameraWaitEvents(-1), (std::vector<std::uint32_t>{5, 7}));
  EXPECT_TRUE(CameraWaitEvents(0).empty()) << "a report is taken once";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const std::uint32_t id : {5u, 7u}) {
    std::vector<CameraData> frames;
    ASSERT_EQ(CameraGetData(id, frames, 1000), CAMERA_OK);
    ASSERT_EQ(frames.size(), 1u);
    const CameraData& frame = frames[0];
    EXPECT_EQ(frame.cameraId, id);
    EXPECT_EQ(frame.sequence, 0u);
    EXPECT_EQ(frame.width, 64u);
    void* data = nullptr;
    std::uint64_t size = 0;
    ASSERT_TRUE(frame.buffer->GetBuffData(data, size));
    EXPECT_EQ(size, 64u * 32u * 3u / 2u);
    // The first byte lies in the band: camera 5 gives 40 + 50 * 1 = 90 and camera 7 gives 40 + 50
    // * 3 = 190.
    EXPECT_EQ(static_cast<const std::uint8_t*>(data)[0], 40 + 50 * (id % 4)) << "the camera's band";
    EXPECT_EQ(test::ReadPatternSequence(Bytes(frame), 64, 32), 0u);
    const std::int64_t expected = now.tv_sec + (1LL << 32);
    EXPECT_NEAR(static_cast<double>(frame.timestampSec), static_cast<double>(expected), 5.0);
    EXPECT_LT(frame.timestampNsec, 1000000000u);
  }
  std::vector<CameraData> frames;
  EXPECT_EQ(CameraGetData(4, frames, 0), CAMERA_ERR_TIMEOUT) << "camera 4 did not deliver";
  // A fetch after a delivery newer than the last wait takes its frame and its report: the next wait does not name
  // a camera whose frames were fetched.
  test::Deliver({5});
  EXPECT_EQ(CameraWaitEvents(-1), (std::vector<std::uint32_t>{5}));
  test::Deliver({5, 7});
  ASSERT_EQ(CameraGetData(5, frames, 0), CAMERA_OK);
  // Two frames: the one that was reported by the last wait but not fetched, and the newer one.
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(CameraWaitEvents(0), (std::vector<std::uint32_t>{7}));
  frames.clear();
  EXPECT_EQ(CameraGetData(9, frames, 0), CAMERA_ERR_UNKNOWN_ID);
  // The ids are given out of numeric order on purpose, to show that a report keeps the order of
  // the delivery.
  test::Deliver({8, 3});
  EXPECT_EQ(CameraWaitEvents(-1), (std::vector<std::uint32_t>{8, 3})) << "ids outside the table are reported too";
}

TEST_F(CameraStandIn, AFullRingDropsNewFramesUntilABufferIsFreed) {
  OpenScripted();
  // The frames numbered 0 to kRingSize - 1 fill the ring, and the one numbered kRingSize finds no
  // buffer and is dropped.
  for (std::uint32_t i = 0; i < kRingSize + 1; ++i) test::Deliver({4});
  EXPECT_EQ(test::DroppedFrames(4), 1u);
  std::vector<CameraData> frames;
  ASSERT_EQ(CameraGetData(4, frames, 0), CAMERA_OK);
  ASSERT_EQ(frames.size(), kRingSize);
  for (std::uint32_t i = 0; i < kRingSize; ++i) {
    EXPECT_EQ(frames[i].sequence, i);
    // At 64 pixels the picture carries four counter bits, so this comparison holds only while
    // kRingSize is at most 16.
    EXPECT_EQ(test::ReadPatternSequence(Bytes(frames[i]), 64, 32), i);
  }
  test::Deliver({4});
  EXPECT_EQ(test::DroppedFrames(4), 2u) << "fetched frames still hold their buffers";
  // Keeps only the newest frame, which moves to frames[0], and gives the other buffers back to the
  // ring.
  frames.erase(frames.begin(), frames.end() - 1);
  test::Deliver({4});
  std::vector<CameraData> next;
  ASSERT_EQ(CameraGetData(4, next, 0), CAMERA_OK);
  ASSERT_EQ(next.size(), 1u);
  // Numbers kRingSize and kRingSize + 1 went to the two dropped frames, so the next one stored is
  // kRingSize + 2.
  EXPECT_EQ(next[0].sequence, kRingSize + 2) << "sequence numbers count the dropped frames";
  // The frame still held must keep its buffer to itself while the freed ones are used again.
  EXPECT_NE(Bytes(next[0]), Bytes(frames[0]));
}

TEST_F(CameraStandIn, ForcedFailuresLeaveTheFramesWaiting) {
  OpenScripted();
  // One failure with result 0x77, tied to camera 5: it must wait for that camera's fetch.
  test::FailNext(test::Call::kGetData, 1, 0x77, 5);
  test::Deliver({4, 5});
  std::vector<CameraData> frames;
  EXPECT_EQ(CameraGetData(5, frames, 0), 0x77);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(CameraGetData(4, frames, 0), CAMERA_OK) << "the failure was for camera 5 only";
  EXPECT_EQ(CameraGetData(5, frames, 0), CAMERA_OK);
  // CameraGetData appends to the vector, so camera 4's frame is still there beside camera 5's.
  EXPECT_EQ(frames.size(), 2u);

  // Unlike a forced failure, this fetch reports success with no frames. The frame stays in the
  // ring, and the second fetch gets it.
  test::FetchNothingNext(6);
  test::Deliver({6});
  frames.clear();
  EXPECT_EQ(CameraGetData(6, frames, 0), CAMERA_OK);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(CameraGetData(6, frames, 0), CAMERA_OK);
  EXPECT_EQ(frames.size(), 1u);

  // The fetches above have taken the reports along with the frames and no timer runs, so it is the
  // forced failure that lets this wait without limit return. A failed wait shows as an empty list.
  test::FailNext(test::Call::kWaitEvents);
  EXPECT_TRUE(CameraWaitEvents(-1).empty());
}

TEST_F(CameraStandIn, TimedCamerasDeliverUntilDeInitWakesTheWaiter) {
  test::SetFrameRate(200);
  ASSERT_EQ(CameraInit(Table()), CAMERA_OK);
  std::uint64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::uint32_t> ids = CameraWaitEvents(-1);
    ASSERT_FALSE(ids.empty());
    std::vector<CameraData> frames;
    ASSERT_EQ(CameraGetData(ids[0], frames, 1000), CAMERA_OK);
    ASSERT_FALSE(frames.empty());
    // Camera 4 need not come first in a report, so its numbers are compared only in the rounds
    // where it does. They must not go backwards.
    if (ids[0] == 4) {
      EXPECT_GE(frames.back().sequence, last);
      last = frames.back().sequence;
    }
  }
  CameraWaitEvents(0);
  std::vector<CameraData> drain;
  // These frames are kept until the end of the case, to be read after CameraDeInit.
  for (const std::uint32_t id : {4u, 5u, 6u, 7u}) CameraGetData(id, drain, 0);
  // A waiter without limit is woken by the stop.
  auto waiter = std::async(std::launch::async, [] {
    // The timers may still report new frames before the stop, so filled lists are passed over
    // until an empty one comes. The stop may fall before or during a wait, and both must end the
    // loop.
    for (;;) {
      if (CameraWaitEvents(-1).empty()) return true;
    }
  });
  EXPECT_EQ(CameraDeInit(), CAMERA_OK);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  void* data = nullptr;
  std::uint64_t size = 0;
  EXPECT_TRUE(drain.front().buffer->GetBuffData(data, size)) << "fetched frames outlive the cameras";
}

// Fetches camera `id`'s next frame, waiting for deliveries as long as it takes (other cameras' reports are
// ignored here: their frames stay waiting for their own fetches).
CameraData NextFrame(std::uint32_t id) {
  std::vector<CameraData> frames;
  while (frames.empty()) {
    // The wait serves only as a pause. Its ids are ignored, and its limit makes the loop look
    // again even when an earlier call already took the report for this camera's frame.
    CameraWaitEvents(100);
    CameraGetData(id, frames, 0);
  }
  EXPECT_EQ(frames.size(), 1u) << "one frame at a time";
  return frames.back();
}

TEST_F(CameraStandIn, TheReleasedPaceWaitsForTheConsumerAndTheLimitEndsTheDeliveries) {
  // Rate, pace and limit are set before CameraInit, which starts the timed deliveries.
  test::SetFrameRate(200);
  test::SetPace(test::Pace::kReleased);
  test::SetFrameLimit(5);
  ASSERT_EQ(CameraInit(Table()), CAMERA_OK);
  CameraData held = NextFrame(4);
  EXPECT_EQ(held.sequence, 0u);
  // Camera 5 runs through its five frames while camera 4's first one is still held.
  for (std::uint64_t sequence = 0; sequence < 5; ++sequence) EXPECT_EQ(NextFrame(5).sequence, sequence);
  std::vector<CameraData> frames;
  EXPECT_EQ(CameraGetData(4, frames, 0), CAMERA_ERR_TIMEOUT) << "camera 4 waits for its frame to come back";
  // Overwriting the frame with an empty one drops its hold on the buffer, which allows camera 4's
  // frame 1.
  held = CameraData{};
  for (std::uint64_t sequence = 1; sequence < 5; ++sequence) EXPECT_EQ(NextFrame(4).sequence, sequence);
  // Camera 4's last four frames took four more ticks: without the limit camera 5 would have delivered again.
  EXPECT_EQ(CameraGetData(5, frames, 0), CAMERA_ERR_TIMEOUT);
  // Cameras 6 and 7 were never fetched from, yet they have no drops either: at this pace a camera
  // waits and does not run into a full ring.
  for (const std::uint32_t id : {4u, 5u, 6u, 7u}) EXPECT_EQ(test::DroppedFrames(id), 0u) << id;
}

TEST_F(CameraStandIn, AFrameFileLoopsAndAnIncompleteOneIsRefused) {
  test_support::ScratchDir dir("plat_camera");
  // A 16 by 8 NV12 frame has 192 bytes. The file holds two of them, filled with 0x11 and 0x22, so
  // one byte tells which was read.
  const std::size_t frame = 16 * 8 * 3 / 2;
  std::string two(2 * frame, '\0');
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = static_cast<char>(i < frame ? 0x11 : 0x22);
  const std::string path = dir.Write("cam5.nv12", two);
  ::setenv("PLAT_CAMERA_NV12_5", path.c_str(), 1);
  // The variable's name ends in the camera id, and it must be set before the cameras are opened.
  OpenScripted(Table(16, 8));
  // One delivery more than the file has frames, so the third must start again at the first.
  for (int i = 0; i < 3; ++i) test::Deliver({5});
  std::vector<CameraData> frames;
  ASSERT_EQ(CameraGetData(5, frames, 0), CAMERA_OK);
  ASSERT_EQ(frames.size(), 3u);
  // The last byte of one frame and the first byte of the next check that the cut between them
  // falls at byte 192.
  EXPECT_EQ(Bytes(frames[0])[frame - 1], 0x11);
  EXPECT_EQ(Bytes(frames[1])[0], 0x22);
  EXPECT_EQ(Bytes(frames[2])[0], 0x11);
  ASSERT_EQ(CameraDeInit(), CAMERA_OK);

  // One byte short leaves 383, which is not a multiple of 192, so the file must be refused when
  // the cameras are opened.
  dir.Write("cam5.nv12", two.substr(1));
  EXPECT_EQ(CameraInit(Table(16, 8)), CAMERA_ERR_SOURCE);
  ::setenv("PLAT_CAMERA_NV12_5", dir.path().c_str(), 1);
  EXPECT_EQ(CameraInit(Table(16, 8)), CAMERA_ERR_SOURCE) << "a directory is no frame file";
  ::unsetenv("PLAT_CAMERA_NV12_5");
}

// A frame its file cannot give any more (cut short, or rewritten shorter, while the camera runs) is dropped and
// counted, said once until a frame can be read again; no frame is made up in its place.
TEST_F(CameraStandIn, AFrameTheFileCannotGiveIsDroppedAndCountedNeverMadeUp) {
  test_support::ScratchDir dir("plat_camera");
  const std::size_t frame = 16 * 8 * 3 / 2;
  std::string two(2 * frame, '\x11');
  std::fill(two.begin() + static_cast<std::ptrdiff_t>(frame), two.end(), '\x22');
  const std::string path = dir.Write("cam5.nv12", two);
  ::setenv("PLAT_CAMERA_NV12_5", path.c_str(), 1);
  OpenScripted(Table(16, 8));
  // Captures the messages of the deliveries alone. The steps below rely on Deliver having read the
  // file by the time it returns, since the file is changed straight afterwards.
  testing::internal::CaptureStderr();
  test::Deliver({5});                                    // frame 0: the file's first
  // Leaves 288 bytes: the first frame whole and 96 bytes of the second.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(frame + frame / 2)), 0);
  test::Deliver({5});                                    // frame 1: half of it is gone
  test::Deliver({5});                                    // frame 2: the first again
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  test::Deliver({5});                                    // frame 3: the file is empty
  test::Deliver({5});                                    // frame 4
  dir.Write("cam5.nv12", std::string(2 * frame, '\x33'));  // rewritten in place
  test::Deliver({5});                                    // frame 5
  const std::string said = testing::internal::GetCapturedStderr();
  std::vector<CameraData> frames;
  ASSERT_EQ(CameraGetData(5, frames, 0), CAMERA_OK);
  ASSERT_EQ(frames.size(), 3u);
  const struct {
    std::uint64_t sequence;
    std::uint8_t byte;
  } expected[] = {{0, 0x11}, {2, 0x11}, {5, 0x33}};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, expected[i].sequence);
    const std::uint8_t* bytes = Bytes(frames[i]);
    ASSERT_NE(bytes, nullptr);
    // Counts the matching bytes over all 192, so a frame only partly filled from the file would
    // fail.
    EXPECT_EQ(std::count(bytes, bytes + frame, expected[i].byte), static_cast<std::ptrdiff_t>(frame))
        << "frame " << frames[i].sequence << " is the file's, whole";
  }
  EXPECT_EQ(test::DroppedFrames(5), 3u);
  const std::string source = "its file " + path;
  // Counts how often a text occurs in the captured output, so that a repeated message is noticed
  // as well as a missing one.
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("plat_camera: camera 5: frame 1 cannot be read from " + source + " (the file holds 96 of its 192 "
                  "bytes); its frames are dropped until one can be read\n"),
            1u)
      << said;
  EXPECT_EQ(count("plat_camera: camera 5: frame 3 cannot be read from " + source + " (the file holds 0 of its 192 "
                  "bytes); its frames are dropped until one can be read\n"),
            1u)
      << said;
  EXPECT_EQ(count("plat_camera: camera 5: frames are read from its file again from frame 2\n"), 1u) << said;
  EXPECT_EQ(count("plat_camera: camera 5: frames are read from its file again from frame 5\n"), 1u) << said;
  // There are two episodes, frame 1 alone and frames 3 with 4. Frame 4 adds to the drop count but
  // prints nothing.
  EXPECT_EQ(count("cannot be read"), 2u) << "once per episode: " << said;
  ::unsetenv("PLAT_CAMERA_NV12_5");
}

TEST_F(CameraStandIn, EveryCallIsRecorded) {
  // The result 0x66 appears in the record as decimal 102.
  test::FailNext(test::Call::kInit, 1, 0x66);
  test::UseScript(true);
  EXPECT_EQ(CameraInit(Table()), 0x66);
  ASSERT_EQ(CameraInit(Table()), CAMERA_OK);
  test::Deliver({4});
  CameraWaitEvents(-1);
  std::vector<CameraData> frames;
  CameraGetData(4, frames, 0);
  const std::vector<test::CallRecord> calls = test::Calls();
  // Two opens, one wait and one fetch: the failed open is recorded too, while the test:: controls
  // such as Deliver are not.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text, "CameraInit result=102 ids=4,5,6,7");
  EXPECT_EQ(calls[1].text, "CameraInit result=0 ids=4,5,6,7");
  EXPECT_EQ(calls[2].text, "CameraWaitEvents result=0 ids=4");
  ASSERT_EQ(frames.size(), 1u);
  char stamp[48];
  // The nanoseconds are padded to nine digits, so 5 ns reads as .000000005. Two 64-bit numbers of
  // up to 20 digits, the dot and the closing null need 42 characters, which fit.
  std::snprintf(stamp, sizeof stamp, "%llu.%09llu", static_cast<unsigned long long>(frames[0].timestampSec),
                static_cast<unsigned long long>(frames[0].timestampNsec));
  EXPECT_EQ(calls[3].text, std::string("CameraGetData id=4 result=0 frames=1 seq=0 stamps=") + stamp);
  EXPECT_EQ(test::DroppedRecords(), 0u);
}

}  // namespace
}  // namespace plat::camera
