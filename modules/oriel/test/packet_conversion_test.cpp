// The conversion on several workers: packets reach the sink converted and in the order they came, whatever order
// the workers finish in; the packet buffers are reused; a packet that cannot be converted is counted, not handed on.
#include "oriel/packet_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "oriel/data_wrapper.h"
#include "test_support.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using oriel_test::Bytes;
using zelvar::test_packets::as_data;
using zelvar::test_packets::make_frame;

struct Seen {
  std::uint64_t idx;
  std::uint16_t sub_idx;
  std::uint32_t points;
  std::uint32_t type;
  std::uint64_t scan;
};

class ConversionTest : public ::testing::Test {
 protected:
  void Collect(oriel::ConvertedPacket packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_TRUE(packet.packet);
    seen_.push_back(
        {packet.packet->idx, packet.packet->sub_idx, packet.packet->item_number, packet.packet->type, packet.scan});
    buffers_.GiveBuffer(std::move(packet.packet), packet.capacity);
  }
  std::vector<Seen> SeenCopy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  oriel_test::LibraryLog library_log_;
  oriel::DataWrapper buffers_;
  std::mutex mutex_;  // guards seen_
  std::vector<Seen> seen_;
};

TEST_F(ConversionTest, PacketsOfVaryingSizeArriveConvertedAndInOrderFromFourWorkers) {
  std::vector<Bytes> packets;
  std::vector<std::uint32_t> expected_points;
  for (std::uint64_t idx = 1; idx <= 6; ++idx) {
    // Frames of 1 to 400 blocks: small packets finish early and overtake large ones on other workers.
    const std::uint32_t blocks = idx % 2 == 0 ? 400 : static_cast<std::uint32_t>(idx);
    for (Bytes& packet : make_frame(5, idx, 8, blocks)) {
      expected_points.push_back(zelvar::ZelvDataPacketUtils::get_points_count(as_data(packet)));
      packets.push_back(std::move(packet));
    }
  }
  {
    oriel::PacketConversion conversion(buffers_, [this](oriel::ConvertedPacket p) { Collect(std::move(p)); }, 4);
    // Each packet's scan number travels with it: here its index times 10.
    for (const Bytes& packet : packets) conversion.Submit(as_data(packet), as_data(packet)->idx * 10);
    conversion.Drain();
    EXPECT_EQ(conversion.FailedConversions(), 0u);
  }
  const std::vector<Seen> seen = SeenCopy();
  ASSERT_EQ(seen.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const zelvar::ZelvDataPacket* source = as_data(packets[i]);
    EXPECT_EQ(seen[i].idx, source->idx) << i;
    EXPECT_EQ(seen[i].sub_idx, source->sub_idx) << i;
    EXPECT_EQ(seen[i].scan, source->idx * 10) << i;
    EXPECT_EQ(seen[i].points, expected_points[i]) << i;
    EXPECT_EQ(seen[i].type, zelvar::kZelvItemTypeEnXyzA) << "type 5 converts to 6";
  }
  // Every buffer came back, and the same packets converted again one at a time make no new one. (How many the
  // four workers made depends on how far the submissions ran ahead of them.)
  const std::size_t made = buffers_.FreeBuffers();
  EXPECT_GT(made, 0u);
  {
    oriel::PacketConversion again(buffers_, [this](oriel::ConvertedPacket p) { Collect(std::move(p)); }, 1);
    for (const Bytes& packet : packets) {
      again.Submit(as_data(packet), 1);
      again.Drain();
    }
  }
  EXPECT_EQ(SeenCopy().size(), 2 * packets.size());
  EXPECT_EQ(buffers_.FreeBuffers(), made);
}

TEST_F(ConversionTest, APacketThatCannotBeConvertedIsCountedAndTheOthersStillFollowInOrder) {
  std::vector<Bytes> packets = make_frame(1, 7, 3, 4);
  // The middle packet claims more blocks than it holds: the conversion's own check refuses it.
  zelvar::ZelvDataPacket* bad = as_data(packets[1]);
  bad->item_number = bad->item_number + 1;
  zelvar::test_packets::reseal(packets[1]);
  oriel::PacketConversion conversion(buffers_, [this](oriel::ConvertedPacket p) { Collect(std::move(p)); }, 2);
  for (const Bytes& packet : packets) conversion.Submit(as_data(packet), 1);
  conversion.Drain();
  EXPECT_EQ(conversion.FailedConversions(), 1u);
  const std::vector<Seen> seen = SeenCopy();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sub_idx, as_data(packets[0])->sub_idx);
  EXPECT_EQ(seen[1].sub_idx, as_data(packets[2])->sub_idx);
}

TEST(PacketBuffers, AReturnedBufferIsHandedOutAgainAndTheListIsBounded) {
  oriel::DataWrapper data;
  std::size_t capacity = 0;
  oriel::PacketBuffer first = data.TakeBuffer(1000, &capacity);
  ASSERT_TRUE(first);
  EXPECT_EQ(capacity, 1000u);
  const void* address = first.get();
  data.GiveBuffer(std::move(first), capacity);
  EXPECT_EQ(data.FreeBuffers(), 1u);
  std::size_t again = 0;
  oriel::PacketBuffer reused = data.TakeBuffer(800, &again);
  EXPECT_EQ(reused.get(), address) << "a large enough buffer is reused";
  EXPECT_EQ(again, 1000u);
  std::size_t larger = 0;
  data.GiveBuffer(std::move(reused), again);
  oriel::PacketBuffer grown = data.TakeBuffer(2000, &larger);
  EXPECT_EQ(larger, 2000u) << "a buffer too small stays on the list";
  EXPECT_EQ(data.FreeBuffers(), 1u);

  for (std::size_t i = 0; i < oriel::DataWrapper::kKeptBuffers + 10; ++i) {
    data.GiveBuffer(oriel::PacketBuffer(static_cast<zelvar::ZelvDataPacket*>(std::malloc(64))), 64);
  }
  EXPECT_EQ(data.FreeBuffers(), oriel::DataWrapper::kKeptBuffers) << "overflow: the extra buffers are freed";
}

}  // namespace
