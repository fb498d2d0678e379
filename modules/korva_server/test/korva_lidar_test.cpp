// KorvaLidar on a fake port: what a frame becomes in the sample, the order and count of sends, the queue bound,
// and the results it checks.
#include "korva_server/korva_lidar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service_port.h"
#include "plat/platform_clock.h"
#include "test_support/captured_output.h"
#include "test_support/wait_until.h"

namespace korva_server {
namespace {

using korva_server_test::FakeServicePort;
using korva_server_test::PortRecord;
using Point = korva::lidar::LidarPointXYZIRT;

constexpr const char* kPortName = "calder_test/calder_test/TestPPort";

// A frame of n points (from n % 1000 datagrams): point i has x = i, y = -i, z = i / 2, intensity i % 256 and ring
// i % 128.
std::unique_ptr<LidarFrame> MakeFrame(std::uint32_t n) {
  auto frame = std::make_unique<LidarFrame>(4096, 16);
  for (std::uint32_t i = 0; i < n; ++i) {
    Point& p = frame->points[i];
    p.x = static_cast<float>(i);
    p.y = -static_cast<float>(i);
    p.z = static_cast<float>(i) / 2;
    p.intensity = static_cast<float>(i % 256);
    p.ring = static_cast<std::uint16_t>(i % 128);
    p.timestamp = 1.5;
  }
  frame->points_num = n;
  // Fits 16 bits, as the remainder is at most 999. A frame of 2000 points gets 0 datagrams.
  frame->packet_num = static_cast<std::uint16_t>(n % 1000);  // its datagrams: 1001 points 1, 1002 points 2, ...
  return frame;
}

// The KorvaLidar under test is made at the first call of Korva(), with its port created but not
// offered: Setup or RunActivity does that where a test needs it. Tests with an application thread
// call Korva() before they start it, so that the creation is not raced.
class KorvaLidarTest : public testing::Test {
 protected:
  KorvaLidar& Korva() {
    if (!korva_) {
      korva_ = std::make_unique<KorvaLidar>([this] { return std::make_unique<FakeServicePort>(record_); }, kPortName);
      std::string error;
      EXPECT_TRUE(korva_->CreatePort(&error)) << error;
    }
    return *korva_;
  }
  // Follows the order of the server's frame callback: the frame is queued, then its arrival is
  // marked. The frame is destroyed at the end of the first statement, so HandleFrame must have
  // taken all it needs by then.
  void Deliver(std::uint32_t points) {
    Korva().HandleFrame(*MakeFrame(points));
    Korva().MarkFrameArrived();
  }

  std::shared_ptr<PortRecord> record_ = std::make_shared<PortRecord>();
  std::unique_ptr<KorvaLidar> korva_;
};

TEST_F(KorvaLidarTest, AFrameOfNPointsGivesASampleOfTheFramesPointsFromTheThirdOn) {
  // Point 0 is skipped by HandleFrame and the cloud's point 0 by SendPointCloud: 1001 points give 999.
  Deliver(1001);
  test_support::CaptureStdout();
  Korva().PublishIfReady();
  EXPECT_EQ(test_support::CapturedStdout(), "[SUCCESS] Published Korva Successfully and queue size is = 0\n");
  const auto sent = record_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].points.size(), 999u);
  for (std::size_t k = 0; k < sent[0].points.size(); ++k) {
    // Sample point 0 is frame point 2, with x = 2, y = -2 and z = 1. The last one, k = 998, is
    // frame point 1000, with intensity 1000 % 256 = 232 and ring 1000 % 128 = 104.
    const std::size_t i = k + 2;
    const LidarPoint& p = sent[0].points[k];
    ASSERT_EQ(p.x, static_cast<float>(i));
    ASSERT_EQ(p.y, -static_cast<float>(i));
    ASSERT_EQ(p.z, static_cast<float>(i) / 2);
    ASSERT_EQ(p.intensity, i % 256);
    ASSERT_EQ(p.ring, i % 128);
    ASSERT_EQ(p.reserved, 0);
  }
  EXPECT_EQ(sent[0].header.frame_id, "");
  const plat::PlatformTime now = plat::ReadPlatformClock();
  // The clock is read after the send, so the sample's second cannot be later; the 60 seconds leave
  // room for a slow machine.
  EXPECT_LE(sent[0].header.sec, now.sec);
  EXPECT_GE(sent[0].header.sec, now.sec - 60);
  EXPECT_EQ(Korva().published(), 1u);
}

// Pins the conversion at its edges: the fraction is cut off, not rounded, and a value too large
// wraps instead of stopping at the maximum.
TEST_F(KorvaLidarTest, IntensityIsCutTo16BitsAndRingTo8) {
  struct Case {
    float intensity;
    std::uint16_t ring;
    std::uint16_t sent_intensity;
    std::uint8_t sent_ring;
  };
  // 255.7 gives 255. 70000 - 65536 = 4464 and 300 - 256 = 44 show the wrap; 511 keeps its low 8
  // bits, 255. A negative intensity and NaN, which have no plain conversion to an unsigned
  // integer, are both expected as 0.
  const std::vector<Case> cases = {{255.7f, 37, 255, 37},   {0.0f, 300, 0, 44},     {65535.9f, 255, 65535, 255},
                                   {70000.0f, 256, 4464, 0}, {-1.0f, 511, 0, 255},  {NAN, 0, 0, 0}};
  // Two points more than the cases, because the first two never reach the sample: 6 cases need 8
  // points.
  auto frame = MakeFrame(static_cast<std::uint32_t>(cases.size() + 2));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    frame->points[k + 2].intensity = cases[k].intensity;
    frame->points[k + 2].ring = cases[k].ring;
  }
  Korva().HandleFrame(*frame);
  // Sends directly, past the queue and before any arrival is marked. The empty sample therefore
  // comes first, although the frame was handed over earlier. A cloud that holds only its skipped
  // point is still a successful send.
  ASSERT_TRUE(Korva().SendPointCloud([&] {
    Cloud cloud;
    cloud.points.resize(1);  // a cloud of one point sends none
    return cloud;
  }()));
  Korva().MarkFrameArrived();
  Korva().PublishIfReady();
  const auto sent = record_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].points.empty());
  ASSERT_EQ(sent[1].points.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].intensity);
    EXPECT_EQ(sent[1].points[k].intensity, cases[k].sent_intensity);
    EXPECT_EQ(sent[1].points[k].ring, cases[k].sent_ring);
    EXPECT_EQ(sent[1].points[k].reserved, 0);
  }
}

// Each call sends at most one frame, and the printed size is what remains after that frame was
// taken: 1, then 0.
TEST_F(KorvaLidarTest, TwoFramesOfOnePeriodGoOldestFirstWithQueueSizesOneThenZero) {
  Deliver(1001);
  Deliver(1002);
  test_support::CaptureStdout();
  Korva().PublishIfReady();
  Korva().PublishIfReady();
  Korva().PublishIfReady();  // nothing left: nothing sent, nothing printed
  EXPECT_EQ(test_support::CapturedStdout(),
            "[SUCCESS] Published Korva Successfully and queue size is = 1\n"
            "[SUCCESS] Published Korva Successfully and queue size is = 0\n");
  const auto sent = record_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].points.size(), 999u);
  EXPECT_EQ(sent[1].points.size(), 1000u);
}

// The frame stays queued while no arrival is marked: the early call sends nothing but loses
// nothing, and the same frame goes out after MarkFrameArrived.
TEST_F(KorvaLidarTest, NothingIsSentBeforeTheFirstFrameArrived) {
  Korva().HandleFrame(*MakeFrame(1001));
  Korva().PublishIfReady();
  EXPECT_TRUE(record_->Sent().empty());
  Korva().MarkFrameArrived();
  Korva().PublishIfReady();
  EXPECT_EQ(record_->Sent().size(), 1u);
}

TEST_F(KorvaLidarTest, AFullQueueDropsItsOldestFramesWithOneLinePerEpisode) {
  test_support::CaptureStderr();
  // Twelve frames of 1001 to 1012 points for a queue of ten: the eleventh pushes out the frame of
  // 1001 points, the twelfth the one of 1002.
  for (std::uint32_t i = 0; i < kFrameQueueLimit + 2; ++i) Deliver(1001 + i);
  const std::string first_episode = test_support::CapturedStderr();
  EXPECT_EQ(Korva().queued(), kFrameQueueLimit);
  EXPECT_EQ(Korva().dropped_frames(), 2u);
  EXPECT_EQ(Korva().dropped_datagrams(), 1u + 2u);  // the frames of 1001 and 1002 points
  // The ten frames left have 1003 to 1012 points, and so 3 to 12 datagrams, 75 together.
  EXPECT_EQ(Korva().queued_datagrams(), 3u + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12);
  EXPECT_NE(first_episode.find("Frame queue full (10 frames): dropping the oldest frames (1 so far) @ " +
                               std::string(kPortName)),
            std::string::npos)
      << first_episode;
  EXPECT_EQ(first_episode.find("(2 so far)"), std::string::npos);  // one line for the episode

  Korva().PublishIfReady();  // below the limit again: the next drop starts a new episode
  test_support::CaptureStderr();
  // The publish left nine frames. This one fills the tenth place without a drop; the next one
  // pushes out the frame of 1004 points. The count runs on over the episodes, hence 3 and not 1.
  Deliver(2000);
  Deliver(2001);
  EXPECT_NE(test_support::CapturedStderr().find("(3 so far)"), std::string::npos);
  const auto sent = record_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].points.size(), 1003u - 2);  // the third frame: the first two were dropped
}

// A frame is taken from the queue before it is sent and is not put back on failure. The first call
// fails in Send, the second gets no sample, and the queue is then empty with both frames counted
// as not sent.
TEST_F(KorvaLidarTest, AFailedAllocateOrSendIsReportedAndNotCountedAsPublished) {
  Deliver(1001);
  Deliver(1001);
  record_->send_result = ara::com::ComErrc::kServiceNotOffered;
  test_support::CaptureStdout();
  test_support::CaptureStderr();
  Korva().PublishIfReady();
  record_->send_result = ara::com::ComErrc::kOk;
  record_->allocate_fails = true;
  Korva().PublishIfReady();
  const std::string errors = test_support::CapturedStderr();
  EXPECT_EQ(test_support::CapturedStdout(), "");
  EXPECT_NE(errors.find("Send of a LidarPointCloudNew sample failed: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("No LidarPointCloudNew sample could be allocated"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[ERROR] Korva point cloud not published and queue size is = 0"), std::string::npos)
      << errors;
  EXPECT_EQ(Korva().published(), 0u);
  EXPECT_EQ(Korva().not_sent(), 2u);
}

// Three start-ups: an offer that succeeds, one the port refuses, and a port that cannot be built
// at all.
TEST_F(KorvaLidarTest, SetupOffersAndReportsAFailedOfferOrPort) {
  EXPECT_TRUE(Korva().Setup());
  EXPECT_EQ(record_->Offers(), 1);

  auto refused = std::make_shared<PortRecord>();
  refused->offer_result = ara::com::ComErrc::kMiddlewareUnavailable;
  KorvaLidar unoffered([refused] { return std::make_unique<FakeServicePort>(refused); }, kPortName);
  std::string error;
  ASSERT_TRUE(unoffered.CreatePort(&error));
  test_support::CaptureStderr();
  // False tells the caller that the offer failed; RunServer turns it into exit status 1.
  EXPECT_FALSE(RunActivity(unoffered));  // the loop is not entered
  EXPECT_NE(test_support::CapturedStderr().find("[ERROR] OfferService failed: "), std::string::npos);

  // An exception from the factory must not leave CreatePort: it becomes a false result with the
  // exception's text in error.
  KorvaLidar broken([]() -> std::unique_ptr<LidarServicePort> { throw std::invalid_argument("deployed elsewhere"); },
                    kPortName);
  EXPECT_FALSE(broken.CreatePort(&error));
  EXPECT_EQ(error, "deployed elsewhere");
  test_support::CaptureStderr();
  // Setup without a port reports the failure and does not use the missing port.
  EXPECT_FALSE(broken.Setup());
  EXPECT_NE(test_support::CapturedStderr().find("No service port"), std::string::npos);
}

// Frames that arrive before a reader matched wait for it; what is sent with none matched is counted.
TEST_F(KorvaLidarTest, SetupWaitsForAReaderSoTheFramesQueuedMeanwhileReachIt) {
  KorvaLidar& korva = Korva();
  // Far longer than the test should run, so the wait ends by a matched reader and not by its time
  // limit.
  korva.SetSubscriberWait(std::chrono::minutes(10));
  record_->matched_readers = 0;
  test_support::CaptureStdout();
  std::thread application([&korva] { EXPECT_TRUE(RunActivity(korva)); });
  Deliver(1001);
  Deliver(1002);
  Deliver(1003);
  const auto queries = [this] {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->matched_queries;
  };
  ASSERT_TRUE(test_support::WaitUntil([&] { return queries() >= 2; }));  // still waiting after the frames came
  EXPECT_TRUE(record_->Sent().empty());
  {
    // Locked because the application thread reads this number in MatchedReaders at the same time.
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->matched_readers = 1;
  }
  // All three frames arrived while no reader was matched; a size of 3 shows that none was sent
  // early or lost.
  ASSERT_TRUE(test_support::WaitUntil([&] { return record_->Sent().size() == 3; }));
  korva.RequestStop();
  // Joined before the output and the counts are read, so the application thread can no longer
  // change them.
  application.join();
  EXPECT_NE(test_support::CapturedStdout().find("Reader matched after "), std::string::npos);
  EXPECT_EQ(korva.sent_without_reader(), 0u);
  EXPECT_EQ(korva.DescribeSentWithoutReader(), "");
}

// Missing readers delay the start but do not prevent it: Setup still succeeds. A wait of 0 and a
// wait that runs out print different lines, so that the output tells a chosen setting from a
// reader that did not come.
TEST_F(KorvaLidarTest, WithoutAReaderTheWaitEndsAndEverySampleSentIsCounted) {
  const struct {
    std::chrono::milliseconds wait;
    const char* line;
  } cases[] = {{std::chrono::milliseconds(0), "subscriber_wait_ms 0: publishing without waiting for a reader @ "},
               {std::chrono::milliseconds(1), "No reader within subscriber_wait_ms 1, publishing anyway @ "}};
  for (const auto& c : cases) {
    // A new record and a new KorvaLidar for each case, so the counts start at zero.
    auto record = std::make_shared<PortRecord>();
    record->matched_readers = 0;
    KorvaLidar korva([record] { return std::make_unique<FakeServicePort>(record); }, kPortName);
    std::string error;
    ASSERT_TRUE(korva.CreatePort(&error));
    korva.SetSubscriberWait(c.wait);
    test_support::CaptureStdout();
    ASSERT_TRUE(korva.Setup());
    EXPECT_NE(test_support::CapturedStdout().find(c.line), std::string::npos) << c.line;
    for (std::uint32_t n : {1001u, 1002u}) {
      korva.HandleFrame(*MakeFrame(n));
      korva.MarkFrameArrived();
      korva.PublishIfReady();
    }
    EXPECT_EQ(korva.published(), 2u);
    // The same two samples are in both counts: published includes what was sent while nobody was
    // matched.
    EXPECT_EQ(korva.sent_without_reader(), 2u);
    EXPECT_EQ(korva.DescribeSentWithoutReader(), "2 samples sent while no reader was matched");
  }
}

// RunActivity returns true here: a stop during the wait is a normal end, not a failed offer.
TEST_F(KorvaLidarTest, AStopEndsTheWaitForAReader) {
  KorvaLidar& korva = Korva();
  korva.SetSubscriberWait(std::chrono::minutes(10));
  record_->matched_readers = 0;
  std::thread application([&korva] { EXPECT_TRUE(RunActivity(korva)); });
  // Waits until the port was asked for readers. Without this the stop could come before the wait
  // had begun, and the test would not show that it ends one.
  ASSERT_TRUE(test_support::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->matched_queries > 0;
  }));
  korva.RequestStop();
  application.join();
  EXPECT_TRUE(record_->Sent().empty());
}

TEST_F(KorvaLidarTest, TheApplicationThreadSendsQueuedFramesUntilAStop) {
  KorvaLidar& korva = Korva();
  std::thread application([&korva] { EXPECT_TRUE(RunActivity(korva)); });
  Deliver(1001);
  Deliver(1002);
  // The frames may arrive before or after the offer, depending on the threads; either way both
  // have to be sent.
  ASSERT_TRUE(test_support::WaitUntil([&] { return record_->Sent().size() == 2; }));
  Korva().RequestStop();
  application.join();
  EXPECT_EQ(record_->Offers(), 1);
  // Withdrawn only after the application thread has ended, as in RunServer, so no send can meet a
  // withdrawn service.
  Korva().Withdraw();
  // Read without the record's mutex, which is possible because the application thread was joined.
  EXPECT_EQ(record_->stop_offers, 1);
}

}  // namespace
}  // namespace korva_server
