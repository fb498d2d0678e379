// The camera reader over the scripted camera stand-in: which slots a delivery fills and wakes, failed fetches,
// ids outside the table, only the newest frame kept, and the reader's start and stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera_sdk/camera_hardware.h"
#include "camera_sdk/camera_pool.h"
#include "plat/camera/camera.h"
#include "plat/camera/camera_test.h"
#include "test_support/log_capture.h"

namespace camera_sdk {
namespace {

// Ids 4 to 7 fill the four slots exactly, given the first camera id of 4 used by the fixture.
std::vector<plat::camera::CameraAccessConfig> Table() {
  std::vector<plat::camera::CameraAccessConfig> table;
  for (std::uint32_t id = 4; id <= 7; ++id) {
    plat::camera::CameraAccessConfig row;
    row.model = "ZORERA_BU18TM41_OX03C10";
    row.cameraId = id;
    row.width = 64;
    row.height = 32;
    row.format = "YUV420_NV12";
    table.push_back(row);
  }
  return table;
}

// A copy of a slot's state taken under its mutex, so that expectations run without holding the
// lock the reader needs.
struct SlotView {
  bool ready;
  std::vector<std::uint64_t> sequences;
  std::uint64_t discarded;
};

// Runs a real reader thread against the scripted camera library. Tests deliver ids, wait for the
// cycle's closing log line and then inspect the shared pool, so the log is what synchronises test
// and reader.
class CameraReader : public testing::Test {
 protected:
  void SetUp() override {
    plat::camera::test::Reset();
    plat::camera::test::UseScript(true);
  }
  void TearDown() override {
    // The reader is stopped and joined before the scripted library is reset under it.
    hardware_.reset();
    plat::camera::test::Reset();
  }

  void Start() {
    hardware_->init(Table());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(hardware_->isRunning());
  }

  // Delivers and waits until the reader has logged the end of the cycle.
  void DeliverAndWait(const std::vector<std::uint32_t>& ids) {
    // Counted before the delivery, since the log accumulates: with 3 cycles logged, the wait is
    // for the fourth. Counting afterwards could already include the new cycle and wait for one
    // that never comes.
    const std::size_t cycles = log_.Count("number of ready camera: ");
    plat::camera::test::Deliver(ids);
    ASSERT_TRUE(log_.WaitFor("number of ready camera: ", cycles + 1));
  }

  SlotView View(std::size_t i) {
    CameraPool::Slot& slot = pool_->slots[i];
    std::lock_guard<std::mutex> lock(slot.mutex);
    SlotView view{slot.ready, {}, slot.discarded};
    for (const auto& frame : slot.frames) view.sequences.push_back(frame.sequence);
    return view;
  }

  std::size_t Fetches(std::uint32_t id) {
    std::size_t count = 0;
    for (const auto& call : plat::camera::test::Calls()) {
      // Matches only at the start of the text, and the trailing space keeps id 5 from matching 50.
      if (call.text.rfind("CameraGetData id=" + std::to_string(id) + " ", 0) == 0) ++count;
    }
    return count;
  }

  // Declared before the reader, so it captures from the reader's construction on and outlives it.
  test_support::LogCapture log_;
  std::shared_ptr<CameraPool> pool_ = std::make_shared<CameraPool>();
  std::unique_ptr<CameraHardware> hardware_ = std::make_unique<CameraHardware>(pool_, 4);
};

TEST(CameraSlot, IdsMapModuloTheFirstId) {
  const CameraHardware from4(nullptr, 4);
  // Ids 8 and 3 land on slots 0 and 3, which belong to cameras 4 and 7; the mapping alone does not
  // reject foreign ids, so the reader also checks the table.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{4, 0}, {5, 1}, {6, 2}, {7, 3}, {8, 0}, {3, 3}};
  for (const auto& [id, slot] : cases) EXPECT_EQ(from4.getCameraSlot(id), slot) << int(id);
  const CameraHardware from0(nullptr, 0);
  EXPECT_EQ(from0.getCameraSlot(2), 2);
}

TEST_F(CameraReader, AFailedOpenStartsNoReader) {
  plat::camera::test::FailNext(plat::camera::test::Call::kInit);
  hardware_->init(Table());
  EXPECT_FALSE(hardware_->isRunning());
  const auto fatal = log_.With("Camera init failed");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, ara::log::LogLevel::kFatal);
  // Destroyed before the calls are checked, so that a close made by the destructor would show up:
  // cameras that never opened must not be closed.
  hardware_.reset();
  for (const auto& call : plat::camera::test::Calls()) EXPECT_EQ(call.call, "CameraInit") << call.text;
}

TEST_F(CameraReader, ADeliveryOfFiveAndSevenFillsSlotsOneAndThreeOnly) {
  Start();
  EXPECT_EQ(log_.Count("Camera init completed"), 1u);
  EXPECT_EQ(log_.Count("Camera read data thread created"), 1u);
  DeliverAndWait({5, 7});
  EXPECT_EQ(log_.Count("number of ready camera: 2"), 1u);
  EXPECT_FALSE(View(0).ready);
  EXPECT_TRUE(View(1).ready);
  EXPECT_FALSE(View(2).ready);
  EXPECT_TRUE(View(3).ready);
  // Sequence numbers start at 0, so the first frame of camera 5 is number 0.
  EXPECT_EQ(View(1).sequences, std::vector<std::uint64_t>{0});
  EXPECT_EQ(log_.Count("Camera 5 Image successfully pushed to the vector"), 1u);
  EXPECT_EQ(log_.Count("Camera 7 Image successfully pushed to the vector"), 1u);
}

TEST_F(CameraReader, AFailedFetchLeavesItsSlotAndTheNextIdIsStillFetched) {
  Start();
  plat::camera::test::FailNext(plat::camera::test::Call::kGetData, 1, 0x77, 5);
  DeliverAndWait({5, 7});
  // The scripted result 0x77 appears in decimal, as 119, and the message has no spaces around the
  // id.
  EXPECT_EQ(log_.Count("Camera5failed to get data with error 119"), 1u);
  EXPECT_FALSE(View(1).ready);
  EXPECT_TRUE(View(1).sequences.empty());
  EXPECT_TRUE(View(3).ready);
}

TEST_F(CameraReader, IdsOutsideTheTableAreSkipped) {
  Start();
  DeliverAndWait({8, 3});
  // The count covers reported ids, not fetched ones, so it is 2 although both are skipped.
  EXPECT_EQ(log_.Count("number of ready camera: 2"), 1u);
  EXPECT_EQ(log_.Count("Camera 8 is not a camera of the table, skipped"), 1u);
  EXPECT_EQ(log_.Count("Camera 3 is not a camera of the table, skipped"), 1u);
  // The table check comes before the fetch, so the library is never asked for these ids.
  EXPECT_EQ(Fetches(8) + Fetches(3), 0u);
  for (std::size_t i = 0; i < CameraPool::kCameraCount; ++i) EXPECT_FALSE(View(i).ready) << i;
}

TEST_F(CameraReader, ASlotKeepsOnlyItsNewestFrame) {
  Start();
  // Twice the ring: without discarding, the unprocessed frames would hold every buffer of camera 4's ring.
  for (std::uint32_t round = 0; round < 2 * plat::camera::kRingSize; ++round) DeliverAndWait({4});
  const SlotView slot = View(0);
  EXPECT_TRUE(slot.ready);
  // N deliveries number their frames 0 to N - 1, so the last one kept is N - 1. Each delivery
  // after the first pushes out one older frame, which makes N - 1 discards as well.
  EXPECT_EQ(slot.sequences, std::vector<std::uint64_t>{2 * plat::camera::kRingSize - 1});
  EXPECT_EQ(slot.discarded, 2 * plat::camera::kRingSize - 1);
  EXPECT_EQ(plat::camera::test::DroppedFrames(4), 0u);
}

TEST_F(CameraReader, StopEndsTheReaderAndClosesTheCameras) {
  Start();
  DeliverAndWait({6});
  hardware_->stop();
  // stop joins the reader before returning, so the checks below need no waiting.
  EXPECT_FALSE(hardware_->isRunning());
  std::size_t closes = 0;
  for (const auto& call : plat::camera::test::Calls()) closes += call.text == "CameraDeInit result=0" ? 1 : 0;
  EXPECT_EQ(closes, 1u);
  EXPECT_EQ(log_.Count("No Camera Ready"), 0u) << "the stop's empty wake-up is no error";
  // A repeated stop has to return without effect, because the destructor calls it once more in
  // TearDown.
  hardware_->stop();
}

TEST(CameraYuvBuffer, GivesTheFramesPictureOrFails) {
  plat::camera::CameraData none;
  void* address = nullptr;
  std::uint64_t size = 0;
  EXPECT_TRUE(CameraHardware::getYUVBuffer(address, size, none));
  // A buffer object without memory has to fail just as a missing buffer does.
  none.buffer = std::make_shared<plat::PlatMbuf>(nullptr, 0);
  EXPECT_TRUE(CameraHardware::getYUVBuffer(address, size, none));
  unsigned char picture[24] = {};
  plat::camera::CameraData frame;
  frame.buffer = std::make_shared<plat::PlatMbuf>(picture, sizeof picture);
  // False means success here.
  EXPECT_FALSE(CameraHardware::getYUVBuffer(address, size, frame));
  EXPECT_EQ(address, picture);
  EXPECT_EQ(size, sizeof picture);
}

// A camera whose worker gets no new frame for kStalledCycles deliveries of the others is said once, whether the
// camera stopped delivering or its worker stopped taking; so is its return.
TEST_F(CameraReader, ACameraThatGivesItsWorkerNoFrameWhileTheOthersDoIsSaidOnceAndAgainWhenItComesBack) {
  // Plays the worker: empties the slot and clears its flag, so that the next delivery counts as
  // handed over.
  const auto take = [&](std::size_t i) {
    CameraPool::Slot& slot = pool_->slots[i];
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.frames.clear();
    slot.ready = false;
  };
  const struct {
    const char* name;
    bool delivers;         // camera 5 goes on delivering, untaken
    std::uint32_t said_at;  // the delivery (from 0) after which it is said
    const char* stall;
    const char* again;
  } cases[] = {
      {"the camera stops", false, 9,
       "camera 5: no frame for its worker in the last 10 deliveries of the other cameras (the camera delivered none)",
       "camera 5: frames reach its worker again, after 12 deliveries of the other cameras without one"},
      // The first delivery finds the slot taken.
      {"the worker stops", true, 10,
       "camera 5: no frame for its worker in the last 10 deliveries of the other cameras (its worker has not taken "
       "the camera's frames, which are discarded)",
       "camera 5: frames reach its worker again, after 11 deliveries of the other cameras without one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is cycled by hand because both cases share one test body; the new reader below
    // starts with zeroed stall counters.
    TearDown();
    SetUp();
    hardware_ = std::make_unique<CameraHardware>(pool_, 4);
    log_.Clear();
    Start();
    // Marks cameras 4 and 5 as having delivered, without which neither could stall. The pool is
    // reused, so in the second case this finds slots still full from the first; the two takes
    // empty them before the counting begins.
    DeliverAndWait({4, 5});
    take(0);
    take(1);
    for (std::uint32_t k = 0; k < CameraHardware::kStalledCycles + 2; ++k) {
      // When camera 5 stops, its count is k + 1: it reaches 10 at k = 9 and ends at 12. When its
      // worker stops, k = 0 is still handed over, so the count equals k, reaching 10 at k = 10 and
      // ending at 11.
      DeliverAndWait(c.delivers ? std::vector<std::uint32_t>{4, 5} : std::vector<std::uint32_t>{4});
      // Camera 4 has to be handed over in each cycle, since a cycle without a hand-over adds to no
      // camera's count.
      take(0);
      EXPECT_EQ(log_.Count(c.stall), k < c.said_at ? 0u : 1u) << k;
    }
    EXPECT_EQ(log_.Count(c.stall), 1u);
    EXPECT_EQ(log_.Count("camera 4: no frame"), 0u);
    EXPECT_EQ(log_.Count("camera 6: no frame"), 0u) << "a camera that never delivered is not stalled";
    // Without this the returning frame would find the slot untaken in the second case, and the
    // stall would go on.
    take(1);
    DeliverAndWait({4, 5});
    EXPECT_EQ(log_.Count(c.again), 1u);
  }
}

}  // namespace
}  // namespace camera_sdk
