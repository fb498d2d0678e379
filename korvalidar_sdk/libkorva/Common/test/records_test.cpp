// The library's records: sizes consumers rely on, packet construction and copies, frame reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korva/lidar/lidar_decoded_frame.h"
#include "korva/lidar/lidar_point.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar {
namespace {

TEST(RecordsTest, SizesAreFixed) {
  // A changed size breaks code built against the old layout, so a failure here means consumers
  // must be rebuilt or adapted.
  EXPECT_EQ(sizeof(UdpPacket), 1504u);
  EXPECT_EQ(sizeof(LidarPointXYZIRT), 32u);
  EXPECT_EQ(kTimeoutMarkerLength, 1180u);
}

TEST(UdpPacketTest, ConstructionCopiesAtMostTheBuffer) {
  std::vector<std::uint8_t> bytes(1600);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a copy shifted by a few
  // bytes is noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    const std::uint8_t* data;
    int len;
    std::uint16_t expected_len;
  };
  // 1500 bytes still fit; 1501 is not cut to 1500 but gives an empty packet. Negative lengths and
  // a null pointer also give length 0.
  const Case cases[] = {
      {bytes.data(), 99, 99},    {bytes.data(), 1500, 1500}, {bytes.data(), 1501, 0}, {bytes.data(), 1600, 0},
      {bytes.data(), 0, 0},      {bytes.data(), -1, 0},      {bytes.data(), -70000, 0}, {nullptr, 10, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    const UdpPacket packet(c.data, c.len);
    EXPECT_EQ(packet.packet_len, c.expected_len) << "len " << c.len;
    EXPECT_EQ(packet.is_timeout, 0);
    // Checks the whole buffer: past the accepted length, and everywhere in a refused packet, the
    // bytes must be zero.
    for (std::size_t i = 0; i < kUdpPacketBufferSize; ++i) {
      const std::uint8_t expected = i < c.expected_len ? bytes[i] : 0;
      ASSERT_EQ(packet.buffer[i], expected) << "len " << c.len << " byte " << i;
    }
  }
}

TEST(UdpPacketTest, CopyCarriesBufferLengthAndFlagAndResetKeepsTheBytes) {
  std::vector<std::uint8_t> bytes(1500, 0xAB);
  UdpPacket packet(bytes.data(), 1500);
  packet.is_timeout = 1;
  UdpPacket copy;
  copy = packet;
  EXPECT_EQ(copy.packet_len, 1500);
  EXPECT_EQ(copy.is_timeout, 1);
  EXPECT_EQ(copy.buffer[1499], 0xAB);
  copy.Reset();
  EXPECT_EQ(copy.packet_len, 0);
  EXPECT_EQ(copy.is_timeout, 0);
  // Reset leaves old bytes behind, so readers must go by packet_len and not by the buffer's
  // contents.
  EXPECT_EQ(copy.buffer[0], 0xAB);
}

TEST(LidarDecodedFrameTest, DefaultCapacities) {
  LidarDecodedFrame<LidarPointXYZIRT> frame;
  EXPECT_EQ(frame.point_capacity(), 2048000u);
  EXPECT_EQ(frame.packet_capacity(), 4000u);
  // Starts at -1 because 0 is already a valid packet index.
  EXPECT_EQ(frame.last_packet_index.load(), -1);
  EXPECT_EQ(frame.frame_index, 0u);
  EXPECT_EQ(frame.state_code, 255);
}

// Looks at raw bytes, so it works for any record type and covers padding too.
template <typename T>
bool AllZero(const T* data, std::size_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + count * sizeof(T), [](unsigned char b) { return b == 0; });
}

TEST(LidarDecodedFrameTest, BuffersStartZeroed) {
  // Small sizes keep this quick; the default frame would hold 2,048,000 points of 32 bytes, about
  // 65 MB.
  constexpr std::uint32_t kPoints = 4096;
  constexpr std::uint32_t kPackets = 8;
  LidarDecodedFrame<LidarPointXYZIRT> frame(kPoints, kPackets);
  EXPECT_TRUE(AllZero(frame.points.get(), kPoints));
  // Time stamps and packet azimuths have one entry per packet, the other arrays one per point, so
  // the count must match the array.
  EXPECT_TRUE(AllZero(frame.sensor_timestamps.get(), kPackets));
  EXPECT_TRUE(AllZero(frame.packet_azimuths.get(), kPackets));
  EXPECT_TRUE(AllZero(frame.reflectivities.get(), kPoints));
  EXPECT_TRUE(AllZero(frame.azimuths.get(), kPoints));
  EXPECT_TRUE(AllZero(frame.elevations.get(), kPoints));
  EXPECT_TRUE(AllZero(frame.distances.get(), kPoints));
}

TEST(LidarDecodedFrameTest, ResetClearsCountsAndKeepsThePoints) {
  LidarDecodedFrame<LidarPointXYZIRT> frame(16, 4);
  // The added 0.5 keeps even point 0 away from zero, so a cleared point would show.
  for (int i = 0; i < 16; ++i) frame.points[i].x = static_cast<float>(i) + 0.5f;
  frame.host_timestamp = 123;
  frame.points_num = 16;
  frame.last_packet_index = 3;
  frame.laser_num = 4;
  frame.block_num = 2;
  frame.packet_num = 2;
  frame.scan_complete = 1;
  frame.state_code = 1;
  frame.mode_code = 2;

  frame.Reset();
  EXPECT_EQ(frame.host_timestamp, 0u);
  EXPECT_EQ(frame.points_num.load(), 0u);
  EXPECT_EQ(frame.last_packet_index.load(), -1);
  EXPECT_EQ(frame.laser_num, 0);
  EXPECT_EQ(frame.block_num, 0);
  EXPECT_EQ(frame.packet_num, 0);
  EXPECT_EQ(frame.scan_complete, 0);
  EXPECT_EQ(frame.state_code, 255);
  EXPECT_EQ(frame.mode_code, 255);
  // Reset also counts frames: the index goes from 0 to 1 here and to 2 after the second call.
  EXPECT_EQ(frame.frame_index, 1u);
  // The old points stay in memory, so only points_num tells which ones belong to the current
  // frame.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(frame.points[i].x, static_cast<float>(i) + 0.5f);
  frame.Reset();
  EXPECT_EQ(frame.frame_index, 2u);
}

}  // namespace
}  // namespace korva::lidar
