#include "oriel/callback_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_point_cloud_port.h"
#include "oriel/server_logger.h"
#include "test_support.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using oriel_test::Bytes;
using zelvar::test_packets::as_data;
using zelvar::test_packets::as_status;
using zelvar::test_packets::make_frame;

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    auto port = std::make_unique<oriel_test::FakePointCloudPort>();
    port_ = port.get();
    publisher_ = std::make_unique<oriel::PointCloudPublisher>(&oriel::ServerLogger(), std::move(port));
    processor_ = std::make_unique<oriel::CallbackProcessor>(publisher_.get(), [this] { return now_; });
  }

  // Frame idx as `packets` type-1 packets of 3 blocks (12 points each).
  static std::vector<Bytes> Frame(std::uint64_t idx, std::uint32_t packets) { return make_frame(1, idx, packets, 3); }

  void Feed(const Bytes& packet) { EXPECT_EQ(oriel::data_callback(1, processor_.get(), as_data(packet)), 0); }
  void FeedFrame(std::uint64_t idx, std::uint32_t packets) {
    for (const Bytes& packet : Frame(idx, packets)) Feed(packet);
  }

  std::size_t Queued() const { return port_->Data().QueuedPackets(); }

  oriel_test::PlatformLog platform_log_;
  oriel_test::LibraryLog library_log_;  // level 6, the library's default
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  oriel_test::FakePointCloudPort* port_ = nullptr;
  std::unique_ptr<oriel::PointCloudPublisher> publisher_;
  std::unique_ptr<oriel::CallbackProcessor> processor_;
};

TEST_F(ProcessorTest, StartsInTheWaitingState) {
  EXPECT_EQ(processor_->frames(), -1);
  EXPECT_EQ(processor_->frame_index(), -1);
  EXPECT_EQ(processor_->sub_frame_index(), -1);
  EXPECT_FALSE(processor_->is_done());
}

TEST_F(ProcessorTest, DropsThePartialFirstFrameAndCountsTheRest) {
  const auto f10 = Frame(10, 2);
  const auto f11 = Frame(11, 2);
  const auto f12 = Frame(12, 1);
  ASSERT_EQ(zelvar::ZelvDataPacketUtils::get_points_count(as_data(f11[0])), 12u);

  Feed(f10[0]);
  EXPECT_EQ(processor_->frames(), 0);
  EXPECT_EQ(processor_->frame_index(), 10);
  Feed(f10[1]);
  EXPECT_EQ(Queued(), 0u);  // both frame-10 packets dropped
  EXPECT_EQ(processor_->frames(), 0);

  Feed(f11[0]);
  EXPECT_EQ(processor_->frames(), 1);
  EXPECT_EQ(processor_->frame_index(), 11);
  EXPECT_EQ(processor_->frame_packets(), 1u);
  EXPECT_EQ(processor_->frame_points(), 12u);
  Feed(f11[1]);
  EXPECT_EQ(processor_->frame_packets(), 2u);
  EXPECT_EQ(processor_->frame_points(), 24u);
  EXPECT_EQ(processor_->sub_frame_index(), 1);
  EXPECT_TRUE(platform_log_.With("Lidar pints =====").size() == 1u);  // the first counted frame's start

  Feed(f12[0]);
  EXPECT_EQ(processor_->frames(), 2);
  EXPECT_EQ(processor_->frame_packets(), 1u);
  EXPECT_EQ(processor_->frame_points(), 12u);
  EXPECT_EQ(Queued(), 3u);  // 11, 11, 12
  const auto pints = platform_log_.With("Lidar pints =====");
  ASSERT_EQ(pints.size(), 2u);
  EXPECT_EQ(pints[1].message, "Lidar pints =====24");  // the point total of frame 11
  for (const auto& record : platform_log_.Records()) {
    if (record.message.rfind("Lidar pints", 0) == 0) {
      EXPECT_EQ(record.function, "process_data");
    }
  }
}

TEST_F(ProcessorTest, ANewIndexAfterOnePacketStartsCounting) {
  FeedFrame(10, 1);
  FeedFrame(11, 1);
  EXPECT_EQ(processor_->frames(), 1);
  EXPECT_EQ(processor_->frame_index(), 11);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(ProcessorTest, RateLineAboutOnceASecond) {
  FeedFrame(1, 1);  // dropped: the joined frame
  for (std::uint64_t idx = 2; idx <= 22; ++idx) {
    FeedFrame(idx, 1);
    now_ += std::chrono::milliseconds(100);
  }
  // Counted frames start at 0, 100, ..., 2000 ms: the 11th (1000 ms) and the 21st (2000 ms) write the line.
  const auto lines = platform_log_.With("Packets received in ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Packets received in 1000is equal to 9");
  EXPECT_EQ(lines[1].message, "Packets received in 1000is equal to 9");
}

TEST_F(ProcessorTest, ConvertedPacketsArePublishedWithTheirPointsAndRingZero) {
  publisher_->Start();
  FeedFrame(10, 1);
  FeedFrame(11, 2);
  FeedFrame(12, 1);
  while (port_->Data().HasData()) {
    publisher_->ProcessPacket();
    publisher_->PublishIfComplete();
  }
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].points.size(), 24u);
  for (const LidarPoint& point : sent[0].points) {
    EXPECT_EQ(point.ring, 0);
    EXPECT_EQ(point.reserved, 0);
    EXPECT_GT(point.x * point.x + point.y * point.y + point.z * point.z, 1.0F);  // the builder's 10..40 m ring
  }
}

TEST_F(ProcessorTest, PacketFailingTheCheckChangesNothing) {
  FeedFrame(10, 1);
  FeedFrame(11, 1);
  Bytes corrupt = Frame(12, 1)[0];
  corrupt[80] ^= 0x01;  // checksum no longer matches
  library_log_.Drain();
  Feed(corrupt);
  EXPECT_NE(library_log_.Drain().find("corrupted pkt"), std::string::npos);
  EXPECT_EQ(processor_->frames(), 1);
  EXPECT_EQ(processor_->frame_index(), 11);
  EXPECT_EQ(processor_->frame_packets(), 1u);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(ProcessorTest, PacketTheConversionRefusesCountsWithNoPoints) {
  FeedFrame(10, 1);
  FeedFrame(11, 1);
  // A type-5 block with scan line 12 lies outside the conversion's row table.
  zelvar::test_packets::BlockSpec block;
  block.scan_line = 12;
  block.slots[0][0].distance = 2000;
  zelvar::test_packets::HeaderSpec header;
  header.idx = 11;
  const Bytes refused = zelvar::test_packets::make_sphere_packet(5, {block}, header);
  ASSERT_TRUE(zelvar::ZelvDataPacketUtils::check_data_packet(as_data(refused), refused.size()));
  Feed(refused);
  EXPECT_EQ(processor_->frame_packets(), 2u);
  EXPECT_EQ(processor_->frame_points(), 12u);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(ProcessorTest, EndOfInputAndCannotReadSetDone) {
  struct Case {
    std::int32_t level;
    std::int32_t code;
    bool done;
    bool failed;
  };
  const Case cases[] = {{6, 8, false, false}, {1, 1, false, false}, {1, 7, false, false},
                        {6, 3, false, false}, {6, 7, true, false},  {1, 3, true, true}};
  for (const Case& c : cases) {
    oriel::CallbackProcessor processor(publisher_.get());
    oriel::message_callback(1, &processor, 0, c.level, c.code, "text");
    EXPECT_EQ(processor.is_done(), c.done) << c.level << "/" << c.code;
    EXPECT_EQ(processor.input_failed(), c.failed) << c.level << "/" << c.code;
    EXPECT_EQ(processor.failure_text(), c.failed ? "text" : "") << c.level << "/" << c.code;
  }
  // What ended the input first decides: a cannot-read after the end changes nothing.
  oriel::CallbackProcessor ended(publisher_.get());
  oriel::message_callback(1, &ended, 0, 6, 7, "end");
  oriel::message_callback(1, &ended, 0, 1, 3, "late");
  EXPECT_FALSE(ended.input_failed());
}

TEST_F(ProcessorTest, EndOfInputLogsTheLastFrame) {
  FeedFrame(10, 1);
  FeedFrame(11, 3);
  library_log_.Drain();
  oriel::message_callback(1, processor_.get(), 0, 6, 7, "end of file");
  const std::string text = library_log_.Drain();
  EXPECT_NE(text.find("end ----- idx: 11, sub_idx: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("sum_packet 3, sum_point: 36"), std::string::npos) << text;
  EXPECT_TRUE(processor_->is_done());
}

TEST_F(ProcessorTest, StatusPacketsAreChecked) {
  Bytes status = zelvar::test_packets::make_status_packet();
  library_log_.Drain();
  EXPECT_EQ(oriel::status_callback(1, processor_.get(), as_status(status)), 0);
  EXPECT_EQ(library_log_.Drain().find("corrupted pkt->idx"), std::string::npos);
  std::uint64_t idx = 77;
  std::memcpy(&status[26], &idx, sizeof(idx));  // without resealing: the checksum fails
  EXPECT_EQ(oriel::status_callback(1, processor_.get(), as_status(status)), 0);
  EXPECT_NE(library_log_.Drain().find("corrupted pkt->idx = 77"), std::string::npos);
}

TEST(ProcessorDeathTest, NullPacketsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  oriel::PointCloudPublisher publisher(&oriel::ServerLogger(), std::make_unique<oriel_test::FakePointCloudPort>());
  oriel::CallbackProcessor processor(&publisher);
  EXPECT_DEATH(oriel::data_callback(1, &processor, nullptr), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(oriel::status_callback(1, &processor, nullptr), "condition check failed: \\(pkt\\)");
}

}  // namespace
