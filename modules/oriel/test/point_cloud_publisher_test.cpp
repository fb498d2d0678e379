#include "oriel/point_cloud_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fake_point_cloud_port.h"
#include "oriel/data_wrapper.h"
#include "oriel/server_logger.h"
#include "plat/platform_clock.h"
#include "test_support.h"
#include "test_support/wait_until.h"

namespace {

using oriel_test::EnXyzPacket;
using oriel_test::FakePointCloudPort;
using oriel_test::ToConverted;
using test_support::WaitUntil;

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    auto port = std::make_unique<FakePointCloudPort>();
    port_ = port.get();
    publisher_ = std::make_unique<oriel::PointCloudPublisher>(&oriel::ServerLogger(), std::move(port));
  }

  // Copies and publishes until the queue is empty, as the publishing loop does.
  void Drain() {
    while (port_->Data().HasData()) {
      publisher_->ProcessPacket();
      publisher_->PublishIfComplete();
    }
  }

  void Add(const oriel_test::Bytes& bytes, bool ring_ids_valid = false) {
    publisher_->AddPacket(ToConverted(bytes, ring_ids_valid));
  }

  oriel_test::PlatformLog log_;
  FakePointCloudPort* port_ = nullptr;
  std::unique_ptr<oriel::PointCloudPublisher> publisher_;
};

TEST_F(PublisherTest, StartOffersWithThePoolAndTakesTheFirstSlot) {
  EXPECT_TRUE(publisher_->Start());
  EXPECT_EQ(port_->InitCalls(), std::vector<bool>{true});
  EXPECT_EQ(publisher_->CurrentSlot(), 0);
}

TEST_F(PublisherTest, NextFrameClosesTheFrameAndStaysQueued) {
  publisher_->Start();
  Add(EnXyzPacket(7, 2, 0.0F));
  Add(EnXyzPacket(7, 3, 10.0F));
  Add(EnXyzPacket(7, 1, 20.0F));
  Add(EnXyzPacket(8, 4, 30.0F));
  for (int i = 0; i < 4; ++i) {  // three copies, then the frame-8 packet completes frame 7
    publisher_->ProcessPacket();
    publisher_->PublishIfComplete();
  }
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<float> expected_x = {0, 1, 10, 11, 12, 20};
  ASSERT_EQ(sent[0].points.size(), expected_x.size());
  for (std::size_t i = 0; i < expected_x.size(); ++i) {
    EXPECT_EQ(sent[0].points[i].x, expected_x[i]) << i;
    EXPECT_EQ(sent[0].points[i].reserved, 0) << i;
  }
  EXPECT_EQ(sent[0].header.frame_id, "zv_points");
  EXPECT_EQ(port_->Data().QueuedPackets(), 1u);  // frame 8 opens the next sample
  EXPECT_EQ(publisher_->CurrentSlot(), 0);       // the fake refills at once
  publisher_->ProcessPacket();
  EXPECT_EQ(port_->Data().QueuedPackets(), 0u);
  EXPECT_EQ(port_->Sent().size(), 1u);  // frame 8 is never closed, so never sent
}

TEST_F(PublisherTest, FramesAreClosedOnlyByAnotherFrameIndex) {
  publisher_->Start();
  Add(EnXyzPacket(5, 1, 1.0F));
  Add(EnXyzPacket(6, 2, 2.0F));
  Add(EnXyzPacket(5, 3, 3.0F));
  Drain();
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].points.size(), 1u);
  EXPECT_EQ(sent[1].points.size(), 2u);
  EXPECT_EQ(sent[1].points[0].x, 2.0F);
}

TEST_F(PublisherTest, EmptyPacketOnlyRestampsTheHeader) {
  publisher_->Start();
  Add(EnXyzPacket(7, 2));
  Add(EnXyzPacket(7, 0));
  publisher_->ProcessPacket();
  const auto first_stamp = port_->GetSample(0)->header;
  const plat::PlatformTime before = plat::ReadPlatformClock();
  publisher_->ProcessPacket();
  const plat::PlatformTime after = plat::ReadPlatformClock();
  Add(EnXyzPacket(8, 1));
  publisher_->ProcessPacket();
  publisher_->PublishIfComplete();
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].points.size(), 2u);
  // The sample carries the platform time at which its last packet (the empty one) was copied.
  const auto stamp = [](std::int64_t sec, std::int64_t nsec) { return sec * 1000000000 + nsec; };
  const std::int64_t sent_stamp = stamp(sent[0].header.sec, sent[0].header.nsec);
  EXPECT_GE(sent_stamp, stamp(before.sec, before.nsec));
  EXPECT_LE(sent_stamp, stamp(after.sec, after.nsec));
  EXPECT_GE(sent_stamp, stamp(first_stamp.sec, first_stamp.nsec));
}

TEST_F(PublisherTest, RingIsTheLowByteOfRingIdOrZeroWithoutConverter) {
  publisher_->Start();
  Add(EnXyzPacket(7, 1), true);   // ring_id 300
  Add(EnXyzPacket(7, 1), false);  // ring_id bytes present but not written by a converter
  Add(EnXyzPacket(8, 1));
  Drain();
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].points.size(), 2u);
  EXPECT_EQ(sent[0].points[0].ring, 44);
  EXPECT_EQ(sent[0].points[1].ring, 0);
}

TEST_F(PublisherTest, TypeFourPacketsGiveTheirIntensityAndRing) {
  std::vector<zelvar::test_packets::XyzSpec> points(3);
  for (int i = 0; i < 3; ++i) {
    points[i].x = static_cast<float>(i);
    points[i].intensity = static_cast<std::uint16_t>(250 + i);  // 8 bits in type 4: 250, 251, 252
    points[i].ring_id = static_cast<std::uint16_t>(0x1234 + i);
  }
  zelvar::test_packets::HeaderSpec header;
  header.idx = 7;
  publisher_->Start();
  Add(zelvar::test_packets::make_xyz_packet(4, points, header), true);
  Add(EnXyzPacket(8, 1));
  Drain();
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[0].points[i].x, static_cast<float>(i));
    EXPECT_EQ(sent[0].points[i].intensity, 250 + i);
    EXPECT_EQ(sent[0].points[i].ring, 0x34 + i);
  }
}

TEST_F(PublisherTest, UnreadableAndNullPacketsAreDropped) {
  publisher_->Start();
  oriel_test::Bytes past_end = EnXyzPacket(7, 3);
  past_end[39] = 9;  // item_number 9 in a packet sized for 3
  Add(past_end);
  Add(past_end);
  publisher_->AddPacket(oriel::ConvertedPacket{});
  Add(EnXyzPacket(7, 2));
  Add(EnXyzPacket(8, 2));
  Drain();
  EXPECT_EQ(publisher_->UnreadablePackets(), 2u);
  EXPECT_EQ(log_.With("Skipped a converted packet: records run past the packet").size(), 1u);
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].points.size(), 2u);
}

TEST_F(PublisherTest, WaitsForAFreeSlotWithOneWarningAndResumes) {
  publisher_->Start();
  for (std::int32_t slot = 0; slot < FakePointCloudPort::kSlots; ++slot) {
    port_->SetState(slot, 1);
  }
  std::thread waiter([this] { publisher_->PrepareNextSample(); });
  ASSERT_TRUE(WaitUntil([this] { return port_->FindCalls() > 20; }));  // it keeps looking
  port_->SetState(4, 0);
  waiter.join();
  EXPECT_EQ(publisher_->CurrentSlot(), 4);
  EXPECT_EQ(publisher_->SlotWaits(), 1u);
  EXPECT_EQ(log_.With("No free sample in the pool").size(), 1u);
  EXPECT_EQ(log_.With("Sample slot 4 free after").size(), 1u);
}

TEST_F(PublisherTest, PublishingLoopWaitsWhileThePoolIsBusyAndNeverUsesMinusOne) {
  port_->HoldSentSlots(true);  // a sent slot stays sent until the test frees it
  publisher_->Start();
  for (std::int32_t slot = 1; slot < FakePointCloudPort::kSlots; ++slot) {
    port_->SetState(slot, 1);
  }
  std::thread loop([this] { publisher_->Run(); });
  Add(EnXyzPacket(7, 1));
  Add(EnXyzPacket(8, 2));
  Add(EnXyzPacket(9, 3));
  // Frame 7 goes out in slot 0; then no slot is free.
  ASSERT_TRUE(WaitUntil([this] { return publisher_->SlotWaits() == 1; }));
  EXPECT_EQ(port_->Sent().size(), 1u);
  port_->SetState(3, 0);
  ASSERT_TRUE(WaitUntil([this] { return publisher_->SlotWaits() == 2; }));  // frame 8 sent from slot 3
  port_->SetState(0, 0);
  ASSERT_TRUE(WaitUntil([this] { return port_->Data().QueuedPackets() == 0; }));
  publisher_->RequestStop();
  loop.join();
  EXPECT_EQ(port_->SentSlots(), (std::vector<std::int32_t>{0, 3}));
  const auto sent = port_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].points.size(), 2u);
  EXPECT_EQ(log_.With("No free sample in the pool").size(), 2u);  // one line per wait
}

TEST_F(PublisherTest, StopEndsTheLoopOnceTheQueueIsDrained) {
  publisher_->Start();
  Add(EnXyzPacket(7, 1));
  Add(EnXyzPacket(7, 1));
  Add(EnXyzPacket(8, 5));
  publisher_->RequestStop();
  publisher_->Run();  // returns: stop requested and nothing left
  EXPECT_EQ(port_->Data().QueuedPackets(), 0u);
  ASSERT_EQ(port_->Sent().size(), 1u);
  EXPECT_EQ(port_->Sent()[0].points.size(), 2u);
}

TEST_F(PublisherTest, StopNowEndsAWaitForASlot) {
  publisher_->Start();
  for (std::int32_t slot = 0; slot < FakePointCloudPort::kSlots; ++slot) {
    port_->SetState(slot, 1);
  }
  std::thread waiter([this] { publisher_->PrepareNextSample(); });
  ASSERT_TRUE(WaitUntil([this] { return publisher_->SlotWaits() == 1; }));
  publisher_->RequestStopNow();
  waiter.join();
  EXPECT_EQ(publisher_->CurrentSlot(), -1);
  publisher_->Run();  // no slot: returns at once
}

// The end of a replay: scans still queued while every slot is busy are sent once the refill frees one.
TEST_F(PublisherTest, StopAtTheEndOfTheInputWaitsForASlotAndSendsTheQueuedScans) {
  port_->HoldSentSlots(true);
  publisher_->Start();
  for (std::int32_t slot = 1; slot < FakePointCloudPort::kSlots; ++slot) {
    port_->SetState(slot, 1);
  }
  std::thread loop([this] { publisher_->Run(); });
  const std::unique_ptr<void, std::function<void(void*)>> join_on_failure(this, [&](void*) {
    if (!loop.joinable()) return;
    publisher_->RequestStopNow();
    loop.join();
  });
  Add(EnXyzPacket(7, 1));
  Add(EnXyzPacket(8, 2));
  Add(EnXyzPacket(9, 3));
  ASSERT_TRUE(WaitUntil([this] { return publisher_->SlotWaits() == 1; }));  // frame 7 sent, no slot free
  publisher_->RequestStop();
  const std::uint64_t looked = port_->FindCalls();
  ASSERT_TRUE(WaitUntil([&] { return port_->FindCalls() > looked + 20; }));  // still looking for a slot
  port_->SetState(3, 0);
  ASSERT_TRUE(WaitUntil([this] { return publisher_->SlotWaits() == 2; }));  // frame 8 sent from slot 3
  port_->SetState(0, 0);
  loop.join();
  EXPECT_EQ(port_->SentSlots(), (std::vector<std::int32_t>{0, 3}));
  ASSERT_EQ(port_->Sent().size(), 2u);
  EXPECT_EQ(port_->Sent()[1].points.size(), 2u);
}

// The queue's bound: twice the points of the largest scan pushed so far, the scan being pushed included.
TEST_F(PublisherTest, FullQueueDropsTheOldestPacketsAndCountsThem) {
  oriel::DataWrapper& data = port_->Data();
  data.SetPolicy(oriel::QueueFullPolicy::kDropOldest);
  Add(EnXyzPacket(1, 4));
  Add(EnXyzPacket(2, 4));  // two scans of 4 points: 8 of 8
  EXPECT_EQ(data.LimitPoints(), 8u);
  Add(EnXyzPacket(3, 4));  // a third: the oldest packet makes room
  EXPECT_EQ(data.QueuedPackets(), 2u);
  const oriel::QueueStatistics stats = data.Statistics();
  EXPECT_EQ(stats.dropped_packets, 1u);
  EXPECT_EQ(stats.peak_points, 8u);
  EXPECT_EQ(log_.With("Converted-packet queue full").size(), 1u);
  Add(EnXyzPacket(4, 4));  // the same episode: no second warning
  EXPECT_EQ(data.Statistics().dropped_packets, 2u);
  EXPECT_EQ(log_.With("Converted-packet queue full").size(), 1u);
  publisher_->Start();
  Drain();  // down to half the bound: the episode ends with its count
  ASSERT_EQ(log_.With("Converted-packet queue has room again: 2 packets dropped").size(), 1u);
}

// However many scans a full queue drops, one it cut is never sent: the scan being copied loses its rest, and what
// was copied of it counts as dropped with it. Every packet pushed is sent, dropped or still queued, once; the packets
// a scan lacks count only when it is sent.
TEST_F(PublisherTest, AnOverloadedQueueNeverSendsAScanItCutAndCountsEveryPacketOfIt) {
  oriel::DataWrapper& data = port_->Data();
  data.SetPolicy(oriel::QueueFullPolicy::kDropOldest);
  publisher_->Start();
  constexpr std::uint64_t kScans = 14;
  constexpr std::uint64_t kPackets = 4;  // of one point each: the bound is 8 points
  for (std::uint64_t packet = 0; packet < kPackets; ++packet) Add(EnXyzPacket(1, 1, static_cast<float>(packet)));
  publisher_->SetScanMissing(1, 3);
  publisher_->ProcessPacket();  // scan 1 is being copied, one packet of it taken
  ASSERT_EQ(data.QueuedPackets(), kPackets - 1);
  for (std::uint64_t scan = 2; scan <= kScans; ++scan) {
    // Each scan closes before the next one's packets come, with the packets it lacks.
    if (scan > 2) publisher_->SetScanMissing(scan - 1, scan - 1);
    for (std::uint64_t packet = 0; packet < kPackets; ++packet) {
      Add(EnXyzPacket(scan, 1, static_cast<float>(packet)));
    }
  }
  Drain();
  const oriel::QueueStatistics stats = data.Statistics();
  // Scans 1 to 12 were dropped (scan 1 cut while copied); 13 was sent, 14 waits for a later scan.
  EXPECT_EQ(stats.dropped_scans, 12u);
  EXPECT_EQ(stats.dropped_packets, 12 * kPackets);
  EXPECT_EQ(publisher_->TruncatedScans(), 1u);
  ASSERT_EQ(port_->Sent().size(), 1u);
  EXPECT_EQ(port_->Sent()[0].points.size(), kPackets);
  EXPECT_EQ(publisher_->PublishedSamples() * kPackets + stats.dropped_packets + data.QueuedPackets() +
                port_->GetSample(publisher_->CurrentSlot())->points.size(),
            kScans * kPackets);
  EXPECT_EQ(publisher_->MissingPackets(), 13u) << "only the sent scan's";
  ASSERT_EQ(log_.With("Converted-packet queue has room again").size(), 1u);
  EXPECT_NE(log_.With("Converted-packet queue has room again")[0].message.find(std::to_string(12 * kPackets) +
                                                                               " packets dropped"),
            std::string::npos);
}

TEST_F(PublisherTest, FullQueueMakesTheProducerWaitWhenItCan) {
  oriel::DataWrapper& data = port_->Data();
  data.SetPolicy(oriel::QueueFullPolicy::kBlockProducer);
  Add(EnXyzPacket(1, 4));
  Add(EnXyzPacket(2, 4));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    Add(EnXyzPacket(3, 4));
    pushed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return data.QueuedPackets() == 2u; }));
  EXPECT_FALSE(pushed.load());  // not decided by time: nothing was taken, so no room can have been made
  publisher_->Start();
  publisher_->ProcessPacket();  // frame 1 taken: room for frame 3
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(data.QueuedPackets(), 2u);
  EXPECT_EQ(data.Statistics().dropped_packets, 0u);
}

TEST_F(PublisherTest, CloseReleasesAWaitingProducer) {
  oriel::DataWrapper& data = port_->Data();
  data.SetPolicy(oriel::QueueFullPolicy::kBlockProducer);
  Add(EnXyzPacket(1, 4));
  Add(EnXyzPacket(2, 4));
  std::thread producer([&] { Add(EnXyzPacket(3, 4)); });
  publisher_->RequestStopNow();  // closes the queue and releases what it holds
  producer.join();
  EXPECT_EQ(data.QueuedPackets(), 0u);
  Add(EnXyzPacket(4, 4));
  EXPECT_EQ(data.QueuedPackets(), 0u);
  EXPECT_GE(data.Statistics().closed_packets, 1u);
}

TEST_F(PublisherTest, RefusedSendsAreNotCountedAsPublished) {
  publisher_->Start();
  port_->AcceptSends(false);
  for (std::uint64_t idx = 1; idx <= 3; ++idx) {
    Add(EnXyzPacket(idx, 1));
    Drain();
  }
  EXPECT_EQ(publisher_->PublishedSamples(), 0u);
  EXPECT_EQ(publisher_->RefusedSamples(), 2u);
}

TEST_F(PublisherTest, AFailedOfferStartsNothing) {
  port_->SetOfferResult(false);
  EXPECT_FALSE(publisher_->Start());
  EXPECT_EQ(publisher_->CurrentSlot(), -1);
}

}  // namespace
