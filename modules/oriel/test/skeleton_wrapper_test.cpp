// The point-cloud port of each build over the middleware (Cyclone DDS on loopback): the build's own service,
// samples as the publisher assembles them.
#include "oriel/skeleton_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "isolated_at_start.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_logger.h"
#include "oriel/service_variants.h"
#include "test_support.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/wait_until.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv3lidarservice/zelv3lidarservice_proxy.h"
#include "vexa/ap/zelv4lidarservice/zelv4lidarservice_proxy.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"

namespace {

// Publishes frames of 3 packets (2 points each) until the subscriber has a sample; returns the frames sent.
template <typename Proxy>
std::uint64_t PublishUntilReceived(oriel::PointCloudPublisher& publisher,
                                   test_support::PointCloudSubscriber<Proxy>& sub) {
  // Any start value would do as long as the return below subtracts the same number; the difference
  // is the count of frames queued.
  std::uint64_t idx = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Samples sent before the subscriber has found the service may be lost, so new frames are sent
  // until one arrives. After 30 seconds the loop gives up without a failure of its own, and the
  // callers' WaitForSamples check reports it.
  while (sub.Count() == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int packet = 0; packet < 3; ++packet) {
      // The three packets share one idx and so belong to one frame. The packet number is passed as
      // the start of the x values, which makes the packets' order visible in the received sample.
      publisher.AddPacket(oriel_test::ToConverted(oriel_test::EnXyzPacket(idx, 2, static_cast<float>(packet))));
    }
    ++idx;
    // The queue is emptied on this thread, with no worker involved. Completion is asked after each
    // packet, not once per batch, so a frame can go out between two packets.
    while (publisher.Port().Data().HasData()) {
      publisher.ProcessPacket();
      publisher.PublishIfComplete();
    }
    // A zero timeout takes in what has already arrived without blocking. The result is ignored
    // because the loop condition looks at Count.
    sub.WaitForSamples(1, std::chrono::seconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return idx - 100;
}

template <typename Service, typename Proxy>
void ExpectServiceCarriesFrames() {
  test_support::PointCloudSubscriber<Proxy> subscriber;
  // The port comes from the variant's make_port, so the factory is tested together with the
  // service it creates.
  oriel::PointCloudPublisher publisher(&oriel::ServerLogger(),
                                       oriel::MakeServerVariant<Service>().make_port(Service::kPortName,
                                                                                     &oriel::ServerLogger()));
  ASSERT_TRUE(publisher.Start());
  PublishUntilReceived(publisher, subscriber);
  ASSERT_TRUE(subscriber.WaitForSamples(1));
  const LidarPointCloudNew sample = subscriber.Samples().front();
  // ASSERT, because the loop below indexes six points and must not run on a shorter sample.
  ASSERT_EQ(sample.points.size(), 6u);
  EXPECT_EQ(sample.header.frame_id, "zv_points");
  // Packet p contributes x = p and p + 1: 0 1, then 1 2, then 2 3. A lost, repeated or reordered
  // packet would change this sequence.
  const float expected_x[] = {0, 1, 1, 2, 2, 3};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sample.points[i].x, expected_x[i]) << i;
    EXPECT_EQ(sample.points[i].reserved, 0) << i;
    EXPECT_EQ(sample.points[i].ring, 0) << i;
  }
  EXPECT_NE(sample.header.sec, 0);
}

TEST(SkeletonWrapper, OrielOffersZelvLiDARService) {
  ExpectServiceCarriesFrames<oriel::OrielService, vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy>();
}
TEST(SkeletonWrapper, Oriel2OffersZelv2LiDARService) {
  ExpectServiceCarriesFrames<oriel::Oriel2Service, vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy>();
}
TEST(SkeletonWrapper, Oriel3OffersZelv3LiDARService) {
  ExpectServiceCarriesFrames<oriel::Oriel3Service, vexa::ap::zelv3lidarservice::proxy::Zelv3LiDARServiceProxy>();
}
TEST(SkeletonWrapper, Oriel4OffersZelv4LiDARService) {
  ExpectServiceCarriesFrames<oriel::Oriel4Service, vexa::ap::zelv4lidarservice::proxy::Zelv4LiDARServiceProxy>();
}

TEST(SkeletonWrapper, OrielNeverSendsItsPerceptionEvent) {
  using Proxy = vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy;
  test_support::PointCloudSubscriber<Proxy> subscriber;
  oriel::PointCloudPublisher publisher(
      &oriel::ServerLogger(), oriel::MakeSkeletonWrapper<oriel::OrielService>(oriel::OrielService::kPortName,
                                                                               &oriel::ServerLogger()));
  ASSERT_TRUE(publisher.Start());
  // The proxy exists only once the service has been found, and it is dereferenced below without a
  // null check.
  ASSERT_TRUE(test_support::WaitUntil([&] { return subscriber.HasProxy(); }, std::chrono::seconds(30)));
  std::size_t perception_samples = 0;
  auto proxy = subscriber.GetProxy();
  // The subscription must come before the publishing, or a perception sample sent in between would
  // go unnoticed.
  proxy->LiDAR2LiDARPerception.Subscribe(4);
  PublishUntilReceived(publisher, subscriber);
  // A received point cloud shows that the connection works, so the zero below cannot come from a
  // service that was never reached.
  ASSERT_TRUE(subscriber.WaitForSamples(1));
  proxy->LiDAR2LiDARPerception.GetNewSamples(
      [&](ara::com::SamplePtr<const perception::LiDAR2LiDARPerception>) { ++perception_samples; });
  EXPECT_EQ(perception_samples, 0u);
  proxy->LiDAR2LiDARPerception.Unsubscribe();
}

// Every refilled sample has room for a full scan, reserved by the refill thread off the publishing thread; the
// samples the pool starts with have none.
TEST(SkeletonWrapper, RefilledSamplesHaveRoomForAFullScan) {
  EXPECT_EQ(ap::cm::kLidarRefillPointCapacity, 2'100'000u);
  oriel::SkeletonWrapper<oriel::OrielService> port(oriel::OrielService::kPortName, &oriel::ServerLogger());
  port.Init(true);
  EXPECT_EQ(port.GetSample(0)->points.capacity(), 0u);
  port.PublishRaw(0);
  // Publishing gives the sample away, and the refill thread puts a new one in the slot. Slot 0 may
  // be read again only when it is kFree, hence the wait.
  ASSERT_TRUE(test_support::WaitUntil([&] { return port.GetSlotState(0) == ap::cm::SlotState::kFree; }));
  const auto& refilled = port.GetSample(0);
  EXPECT_GE(refilled->points.capacity(), 2'100'000u);
  // The room is reserved, not filled: a new sample has capacity but no points, so points added to
  // it start at index 0.
  EXPECT_TRUE(refilled->points.empty());
  // Slot 1 was never published, so it still holds its starting sample; a refill happens per
  // published slot, not for the whole pool.
  EXPECT_EQ(port.GetSample(1)->points.capacity(), 0u);
}

TEST(SkeletonWrapper, PortsAndDescriptionsOfTheFourBuilds) {
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::OrielService>().port_name, "oriel/oriel/OrielPPort");
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::Oriel2Service>().port_name, "oriel2/oriel2/Oriel2PPort");
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::Oriel3Service>().port_name, "oriel3/oriel3/Oriel3PPort");
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::Oriel4Service>().port_name, "oriel4/oriel4/Oriel4PPort");
  // The descriptions do not follow one pattern: the first ends in FRONT1 and the fourth has no
  // FRONT. They are compared exactly, so making them uniform would fail here. kAppId is a single
  // constant, not a field of the variants.
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::OrielService>().app_description, "ORIEL_FRONT1");
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::Oriel2Service>().app_description, "ORIEL2_FRONT");
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::Oriel3Service>().app_description, "ORIEL3_FRONT");
  EXPECT_STREQ(oriel::MakeServerVariant<oriel::Oriel4Service>().app_description, "ORIEL4");
  EXPECT_STREQ(oriel::kAppId, "ZELV1");
}

}  // namespace
