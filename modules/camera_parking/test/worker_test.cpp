// The node's workers over the scripted camera stand-in and a fake pipeline: which worker a delivery wakes, the
// newest frame only, deliveries made before a worker waits, the start barrier, and stopping.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ara/com/runtime.h"
#include "ara/com/transport/in_process_transport.h"
#include "camera_parking/camera_config.h"
#include "camera_parking/camera_parking.h"
#include "plat/camera/camera.h"
#include "plat/camera/camera_test.h"
#include "test_support/log_capture.h"

namespace camera_parking {
namespace {

using namespace std::chrono_literals;

// What the fake pipelines did, and gates that hold a worker in its set-up.
struct Recorder {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<std::pair<int, std::uint64_t>> runs;  // slot, frame sequence
  // Gates start open, so a worker is held only in the tests that close its gate.
  std::array<bool, kCameraCount> init_open{true, true, true, true};
  std::array<bool, kCameraCount> run_open{true, true, true, true};  // false: runFrame waits after recording
  std::array<bool, kCameraCount> awaiting{};  // results still to come after a frame (until the next poll)
  std::array<int, kCameraCount> polls{};
  std::array<int, kCameraCount> inits{};
  std::array<int, kCameraCount> allocations{};
  std::array<int, kCameraCount> allocation_result{};  // what allocateMemory returns

  // Counts the runs of all slots together, including those recorded before the call. Gives false
  // after 20 seconds, so a lost wake-up fails the test rather than hanging it.
  bool WaitRuns(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return runs.size() >= count; });
  }
  bool WaitInit(int slot) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return inits[slot] > 0; });
  }
  // Has to come before the worker reaches init, hence before Start. Closing a gate can make no
  // waiter's condition true, so nobody is notified.
  void Hold(int slot) {
    std::lock_guard<std::mutex> lock(mutex);
    init_open[slot] = false;
  }
  // Opens both gates of the slot, whichever one the worker is held at. Tests and workers wait on
  // the same condition variable with different conditions, so notify_one could wake the wrong
  // thread.
  void Release(int slot) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      init_open[slot] = true;
      run_open[slot] = true;
    }
    changed.notify_all();
  }
  void HoldRuns(int slot) {
    std::lock_guard<std::mutex> lock(mutex);
    run_open[slot] = false;
  }
  bool WaitPolls(int slot, int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return polls[slot] >= count; });
  }
  // Returns a copy made under the lock, so a test can inspect it while workers go on recording.
  std::vector<std::pair<int, std::uint64_t>> Runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
};

// Stands in for a camera's pipelines: each call is recorded under the shared mutex and then
// announced or held at a gate. It keeps a reference to the recorder, which must outlive it.
class FakePipeline final : public CameraPipeline {
 public:
  FakePipeline(Recorder& recorder, int slot) : recorder_(recorder), slot_(slot) {}
  int init(const boost::property_tree::ptree&, std::uint8_t first_camera_id) override {
    std::unique_lock<std::mutex> lock(recorder_.mutex);
    // Each slot is given the first camera's id, 4, and not its own.
    EXPECT_EQ(first_camera_id, 4);
    ++recorder_.inits[slot_];
    recorder_.changed.notify_all();
    // The count is raised and announced before this wait, so WaitInit returns while the worker is
    // still held here. Waiting gives up the mutex, which lets the other workers record and the
    // test call Release.
    recorder_.changed.wait(lock, [&] { return recorder_.init_open[slot_]; });
    return 0;
  }
  int allocateMemory() override {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    ++recorder_.allocations[slot_];
    return recorder_.allocation_result[slot_];
  }
  void runFrame(const plat::camera::CameraData& frame) override {
    // Slot and camera id differ by 4: slot 2 must be handed frames of camera 6.
    EXPECT_EQ(frame.cameraId, static_cast<std::uint32_t>(slot_ + 4));
    std::unique_lock<std::mutex> lock(recorder_.mutex);
    // Recorded before the gate, so a test can tell through WaitRuns that the worker is inside the
    // frame.
    recorder_.runs.emplace_back(slot_, frame.sequence);
    recorder_.awaiting[slot_] = true;
    recorder_.changed.notify_all();
    recorder_.changed.wait(lock, [&] { return recorder_.run_open[slot_]; });
  }
  bool awaitsResults() const override {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.awaiting[slot_];
  }
  std::chrono::milliseconds pollPeriod() const override { return 5ms; }
  void poll() override {
    {
      std::lock_guard<std::mutex> lock(recorder_.mutex);
      ++recorder_.polls[slot_];
      // Polls 1 and 2 leave results outstanding and poll 3 clears them. The count is not reset by
      // a new frame, so after a second frame the fourth poll clears the flag at once.
      recorder_.awaiting[slot_] = recorder_.polls[slot_] < 3;  // results come on the third poll
    }
    recorder_.changed.notify_all();
  }

 private:
  Recorder& recorder_;
  const int slot_;
};

boost::property_tree::ptree ValidTree() {
  boost::property_tree::ptree tree;
  // The lengths differ between neighbouring cameras, so that a value read from the wrong section
  // shows up in gopLength.
  const char* gops[] = {"30", "25", "30", "60"};
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    const std::string s = SectionName(i) + ".";
    tree.put(s + "inputImageWidth", "1920");
    tree.put(s + "inputImageHeight", "1080");
    tree.put(s + "outputImageWidth", "64");
    tree.put(s + "outputImageHeight", "48");
    tree.put(s + "cropTopOffset", "0");
    tree.put(s + "cropLeftOffset", "0");
    tree.put(s + "encoderGopNumber", gops[i]);
  }
  return tree;
}

class Workers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ara::com::internal::Runtime::Instance().SetTransport(std::make_unique<ara::com::transport::InProcessTransport>());
  }
  void SetUp() override {
    plat::camera::test::Reset();
    plat::camera::test::UseScript(true);
  }
  void TearDown() override {
    // Gates are opened first: a worker held in init or runFrame waits on the recorder alone and
    // would not notice the stop, so the join would hang. This also covers a test that ended early
    // at a failed assertion.
    for (int slot = 0; slot < static_cast<int>(kCameraCount); ++slot) recorder_.Release(slot);
    node_.stop();
    if (runner_.joinable()) runner_.join();
    plat::camera::test::Reset();
  }

  // Runs the node and waits until its cameras are open, so that scripted deliveries reach them.
  void Start() {
    StartRunning(ValidTree());
    ASSERT_TRUE(log_.WaitFor("Camera read data thread created"));
  }
  void StartRunning(const boost::property_tree::ptree& tree) {
    // The tree is captured by value, so the thread does not depend on the caller's copy staying
    // alive.
    runner_ = std::thread([this, tree] { node_.run(tree); });
  }
  // Waits until the reader has finished the cycle of this delivery.
  void DeliverAndWait(const std::vector<std::uint32_t>& ids) {
    // Taken before the delivery, so lines of earlier cycles do not count: with two already logged,
    // the wait is for the third.
    const std::size_t cycles = log_.Count("number of ready camera: ");
    plat::camera::test::Deliver(ids);
    ASSERT_TRUE(log_.WaitFor("number of ready camera: ", cycles + 1));
  }
  // Waits until worker `slot` (camera slot + 4) has ended `count` cycles.
  bool WaitCycles(int slot, std::size_t count) {
    return log_.WaitFor("Runtime test" + std::to_string(slot + 4) + ": ", count);
  }

  // Members are destroyed in reverse order. The log and the recorder stand before the node because
  // its pipelines refer to the recorder until they are gone.
  test_support::LogCapture log_;
  Recorder recorder_;
  RavuzaDeroviz node_{[this](RavuzaDeroviz&, std::uint8_t slot) {
    return std::make_unique<FakePipeline>(recorder_, slot);
  }};
  std::thread runner_;
};

TEST_F(Workers, ADeliveryOfFiveAndSevenWakesWorkersOneAndThreeOnly) {
  Start();
  DeliverAndWait({5, 7});
  EXPECT_EQ(log_.Count("number of ready camera: 2"), 1u);
  ASSERT_TRUE(WaitCycles(1, 1) && WaitCycles(3, 1));
  DeliverAndWait({6});  // a later cycle: workers 0 and 2 had every chance to run by its end
  ASSERT_TRUE(WaitCycles(2, 1));
  EXPECT_EQ(log_.Count("Runtime test4: "), 0u);
  const auto runs = recorder_.Runs();
  ASSERT_EQ(runs.size(), 3u);
  // Sequences count per camera from 0: this is camera 6's first frame, although two frames of
  // other cameras came earlier.
  EXPECT_EQ(runs.back(), (std::pair<int, std::uint64_t>{2, 0}));
  const std::uint32_t gops[] = {30, 25, 30, 60};
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(node_.gopLength(static_cast<std::uint8_t>(slot)), gops[slot]);
}

TEST_F(Workers, AWorkerBusyWithAFrameHoldsUpNoOtherCamera) {
  // Closed before Start, so that the very first frame already finds the gate shut.
  recorder_.HoldRuns(0);
  Start();
  DeliverAndWait({4});
  ASSERT_TRUE(recorder_.WaitRuns(1)) << "worker 0 is inside its frame";
  // The reader fetches camera 4's next frame into its slot while worker 0 is busy, then camera 5's.
  DeliverAndWait({4, 5});
  // The total of two is worker 0's held frame plus camera 5's first, which could not arrive if the
  // busy worker blocked the reader or its neighbour.
  ASSERT_TRUE(recorder_.WaitRuns(2));
  EXPECT_EQ(recorder_.Runs()[1], (std::pair<int, std::uint64_t>{1, 0}));
  recorder_.Release(0);
  ASSERT_TRUE(recorder_.WaitRuns(3));
  EXPECT_EQ(recorder_.Runs()[2], (std::pair<int, std::uint64_t>{0, 1})) << "camera 4's frame fetched meanwhile";
}

// Frames fetched while the worker was busy and never processed (replaced by a newer one, or still in the slot at the
// stop) are in the camera's closing line.
TEST_F(Workers, FramesDiscardedInTheSlotOrLeftThereAtTheStopAreCounted) {
  recorder_.HoldRuns(0);
  Start();
  DeliverAndWait({4});
  ASSERT_TRUE(recorder_.WaitRuns(1)) << "worker 0 is inside frame 0";
  DeliverAndWait({4});
  DeliverAndWait({4});  // frame 2 replaces frame 1
  // Stopped while worker 0 is still held. Released first, it could take frame 2 from the slot and
  // process it, and the counts below would change.
  node_.stop();
  recorder_.Release(0);
  runner_.join();
  EXPECT_EQ(recorder_.Runs(), (std::vector<std::pair<int, std::uint64_t>>{{0, 0}}));
  // Of three frames, frame 0 was processed. Frame 1 was replaced by frame 2, which was still in
  // the slot at the stop, so both count as discarded.
  EXPECT_EQ(log_.Count("camera 4: 1 frames processed, 2 not (2 of them discarded in the slot, for a newer one or at "
                       "the stop)"),
            1u);
}

TEST_F(Workers, PipelinesAwaitingResultsArePolledWithoutANewFrameUntilTheResultsCame) {
  Start();
  DeliverAndWait({6});
  ASSERT_TRUE(recorder_.WaitPolls(2, 3));
  ASSERT_TRUE(WaitCycles(2, 1));
  DeliverAndWait({7});  // a later cycle: worker 2 had every chance to poll again by its end
  ASSERT_TRUE(recorder_.WaitRuns(2));
  // The node is still running, so the counters are read directly only under the recorder's mutex.
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.polls[2], 3) << "no poll once nothing is awaited";
  EXPECT_EQ(recorder_.polls[0], 0) << "a worker without frames does not poll";
}

TEST_F(Workers, AFailedFetchLeavesItsWorkerAsleepWhileTheNextCameraIsFetched) {
  // The forced result 0x77 is the decimal 119 in the log line checked below.
  plat::camera::test::FailNext(plat::camera::test::Call::kGetData, 1, 0x77, 5);
  Start();
  // Both cameras are in one delivery, with the failing one first, so worker 3's cycle shows that
  // the reader went on after the error.
  DeliverAndWait({5, 7});
  ASSERT_TRUE(WaitCycles(3, 1));
  DeliverAndWait({6});
  ASSERT_TRUE(WaitCycles(2, 1));
  EXPECT_EQ(log_.Count("Camera5failed to get data with error 119"), 1u);
  EXPECT_EQ(log_.Count("Runtime test5: "), 0u);
  for (const auto& run : recorder_.Runs()) EXPECT_NE(run.first, 1);
}

TEST_F(Workers, OfTwoDeliveriesBeforeTheWorkerRunsOnlyTheNewestIsProcessed) {
  // Keeps worker 0 in its set-up, so both deliveries are sure to be in the slot before it first
  // looks.
  recorder_.Hold(0);
  Start();
  ASSERT_TRUE(recorder_.WaitInit(0));
  DeliverAndWait({4});
  DeliverAndWait({4});
  recorder_.Release(0);
  ASSERT_TRUE(recorder_.WaitRuns(1));
  ASSERT_TRUE(WaitCycles(0, 1));
  EXPECT_EQ(recorder_.Runs(), (std::vector<std::pair<int, std::uint64_t>>{{0, 1}}));
  // The reader and the worker share the slot, so its fields are read under its own mutex. The
  // worker has taken frame 1 and emptied the slot, and frame 0 is the one discarded.
  auto& slot = node_.cameraPool()->slots[0];
  std::lock_guard<std::mutex> lock(slot.mutex);
  EXPECT_FALSE(slot.ready);
  EXPECT_TRUE(slot.frames.empty());
  EXPECT_EQ(slot.discarded, 1u);
}

TEST_F(Workers, ADeliveryBeforeTheFirstWaitIsNotLost) {
  recorder_.Hold(2);
  Start();
  ASSERT_TRUE(recorder_.WaitInit(2));
  // The notification goes out while worker 2 is still in init and nobody waits for it. The frame
  // is processed later only if the worker checks the slot's state before sleeping.
  DeliverAndWait({6});
  EXPECT_EQ(log_.Count("Camera 6 Image successfully pushed to the vector"), 1u);
  recorder_.Release(2);
  ASSERT_TRUE(recorder_.WaitRuns(1));
  EXPECT_EQ(recorder_.Runs()[0], (std::pair<int, std::uint64_t>{2, 0}));
}

TEST_F(Workers, AnEmptyFetchProcessesNothing) {
  plat::camera::test::FetchNothingNext(4);
  Start();
  DeliverAndWait({4});
  // The worker does wake and end a cycle, it just finds no frame. Waiting for that cycle gives the
  // empty check below its meaning.
  ASSERT_TRUE(WaitCycles(0, 1));
  EXPECT_TRUE(recorder_.Runs().empty());
  DeliverAndWait({4});
  ASSERT_TRUE(recorder_.WaitRuns(1));
  EXPECT_EQ(recorder_.Runs()[0], (std::pair<int, std::uint64_t>{0, 1})) << "the newest of the two waiting frames";
}

TEST_F(Workers, NothingRunsBeforeAllFourWorkersAreReady) {
  recorder_.Hold(3);
  Start();
  ASSERT_TRUE(recorder_.WaitInit(3));
  DeliverAndWait({4});
  for (int slot = 0; slot < 3; ++slot) {
    // Three warnings from each of workers 0 to 2 show that they keep waiting, and not just that
    // they reached the barrier.
    ASSERT_TRUE(log_.WaitFor("waiting for other cameras in camera " + std::to_string(slot + 4), 3)) << slot;
  }
  EXPECT_EQ(log_.Count("waiting for other cameras in camera 7"), 0u);
  EXPECT_TRUE(recorder_.Runs().empty());
  recorder_.Release(3);
  ASSERT_TRUE(recorder_.WaitRuns(1));
  // The frame delivered while the barrier was closed stayed in its slot and is processed once
  // worker 3 is ready.
  EXPECT_EQ(recorder_.Runs()[0], (std::pair<int, std::uint64_t>{0, 0}));
  const auto warnings = log_.With("waiting for other cameras in camera 4");
  EXPECT_EQ(warnings[0].level, ara::log::LogLevel::kWarn);
}

TEST_F(Workers, IdsOutsideTheTableWakeNoWorker) {
  Start();
  // Valid ids are 4 to 7. Taken modulo 4, id 8 would fall into slot 0 and id 3 into slot 3, which
  // is why cameras 4 and 7 are checked below.
  DeliverAndWait({8, 3});
  DeliverAndWait({5});
  ASSERT_TRUE(recorder_.WaitRuns(1));
  ASSERT_TRUE(WaitCycles(1, 1));
  EXPECT_EQ(log_.Count("Runtime test4: "), 0u) << "id 8 would have landed in camera 4's slot";
  EXPECT_EQ(log_.Count("Runtime test7: "), 0u);
  EXPECT_EQ(recorder_.Runs(), (std::vector<std::pair<int, std::uint64_t>>{{1, 0}}));
}

// A camera that cannot open ends the start before anything is offered: one fatal line naming the cameras, their
// sources and the library's result.
TEST_F(Workers, AFailedCameraInitEndsTheStartBeforeTheServicesAreOffered) {
  plat::camera::test::FailNext(plat::camera::test::Call::kInit, 1, 0x0C42);
  // Called on the test's own thread, since run is expected to return by itself when the start
  // fails.
  EXPECT_FALSE(node_.run(ValidTree()));
  const auto fatal = log_.With("Camera init failed: ");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, ara::log::LogLevel::kFatal);
  // One forced failure names all four cameras, each with its device, and the result is printed in
  // hexadecimal without the leading zero.
  EXPECT_NE(fatal[0].message.find("Camera init failed: cameras 4 (device ZORERA_BU18TM41_OX03C10), 5 (device "
                                  "ZORERA_BU18TM41_OX03C10), 6 (device ZORERA_BU18TM41_OX03C10), 7 (device "
                                  "ZORERA_BU18TM41_OX03C10): a failure forced by a test (result 0xc42)"),
            std::string::npos)
      << fatal[0].message;
  EXPECT_EQ(node_.providers(), nullptr) << "no service was offered";
  EXPECT_EQ(log_.Count("Skeleton for: "), 0u);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.inits, (std::array<int, 4>{0, 0, 0, 0})) << "no worker started";
}

// A camera whose pipelines cannot be set up ends the node: the others stop at the start barrier and run says so.
TEST_F(Workers, APipelineThatCannotBeSetUpEndsTheRun) {
  // Slot 2 is camera 6. Its init succeeds and the memory step then gives a non-zero result, which
  // the node treats as failure and logs in hexadecimal.
  recorder_.allocation_result[2] = 0x3001;
  EXPECT_FALSE(node_.run(ValidTree()));
  EXPECT_EQ(log_.Count("camera 6: its pipelines cannot run (memory failed with result 0x3001); stopping"), 1u);
  EXPECT_TRUE(recorder_.Runs().empty());
}

TEST_F(Workers, AConfigurationThatFailsTheCheckStartsNothing) {
  boost::property_tree::ptree tree = ValidTree();
  // Replaces the valid 25 and leaves the other settings as they were, so the error can come from
  // this key alone.
  tree.put("cam_5.encoderGopNumber", "0");
  StartRunning(tree);
  // Joins without calling stop: run has to end by itself once the check fails.
  runner_.join();
  EXPECT_EQ(log_.Count("Configuration error: cam_5.encoderGopNumber: 0 is not a GOP length (at least 1)"), 1u);
  EXPECT_EQ(node_.providers(), nullptr);
  EXPECT_TRUE(plat::camera::test::Calls().empty()) << "CameraInit is never called";
}

}  // namespace
}  // namespace camera_parking
