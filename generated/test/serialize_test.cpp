/*
 * Pins the binary wire format by comparing serialized samples with hand-written bytes and decoding
 * them again. Fields follow one another in description order, little-endian and without padding;
 * strings and sequences start with a 4-byte count. Decoding must use up its input exactly, and the
 * tests cut, extend or forge bytes to reach each refusal. Memory buffers go through an installed
 * table of callbacks, which the last tests replace with a counting fake and clear again at the
 * end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera_frame_bytes.h"
#include "field_codec/serialize.h"
#include "types/cam2cam_perception.h"
#include "types/camera_h265_image.h"
#include "types/can2swc.h"
#include "types/lidar2lidar_perception.h"
#include "types/lidar_point_cloud.h"
#include "types/swc2can.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fields::DecodeStatus;

// Hands over the exact size, so the status also tells whether bytes were missing or left over.
template <typename T>
DecodeStatus Decode(const Bytes& bytes, T& out) {
  return fields::DeserializeFrom(bytes.data(), bytes.size(), out);
}

TEST(Serialize, Swc2CanIsIndexThenValueLittleEndian) {
  SWC2CAN sample;
  sample.command_index = 7;
  sample.command_value = 0x0102030405060708ULL;
  const Bytes expected = {
      0x07,                                            // command_index
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // command_value
  };
  EXPECT_EQ(fields::Serialize(sample), expected);

  SWC2CAN back;
  ASSERT_EQ(Decode(expected, back), DecodeStatus::kOk);
  EXPECT_EQ(back.command_index, 7);
  EXPECT_EQ(back.command_value, 0x0102030405060708ULL);

  // The sample takes 1 + 8 = 9 bytes: 8 are truncated, 10 leave one trailing, and an empty input
  // is truncated as well.
  Bytes short_by_one(expected.begin(), expected.end() - 1);
  EXPECT_EQ(Decode(short_by_one, back), DecodeStatus::kTruncated);
  Bytes one_more = expected;
  one_more.push_back(0);
  EXPECT_EQ(Decode(one_more, back), DecodeStatus::kTrailingBytes);
  EXPECT_EQ(Decode(Bytes{}, back), DecodeStatus::kTruncated);
}

TEST(Serialize, EmptyPointCloudIsAZeroLengthThenTheHeader) {
  LidarPointCloudNew cloud;
  cloud.header.sec = 0x11223344;
  cloud.header.nsec = 5;
  cloud.header.frame_id = "zv";
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x00,  // points: count 0
      0x44, 0x33, 0x22, 0x11,  // header.sec
      0x05, 0x00, 0x00, 0x00,  // header.nsec
      0x02, 0x00, 0x00, 0x00,  // header.frame_id length
      'z',  'v',
  };
  EXPECT_EQ(fields::Serialize(cloud), expected);
}

TEST(Serialize, PointsTravelAsOneBlockOfSixteenByteRecords) {
  LidarPointCloudNew cloud;
  cloud.points = {{1.5F, -2.0F, 3.25F, 0xABCD, 44, 0}, {0.0F, 0.0F, 1.0F, 7, 255, 0}};
  cloud.header.frame_id = "zv_points";
  const Bytes bytes = fields::Serialize(cloud);
  // Count 4, two points of 16, sec 4, nsec 4, string length 4 and nine characters make 57 bytes.
  ASSERT_EQ(bytes.size(), 4u + 2 * 16 + 4 + 4 + 4 + 9);
  EXPECT_EQ(bytes[0], 2);  // count
  // The block equals the points in memory, reserved byte included, so this comparison relies on a
  // little-endian host.
  EXPECT_EQ(std::memcmp(bytes.data() + 4, cloud.points.data(), 32), 0);
  const Bytes first_point = {0x00, 0x00, 0xC0, 0x3F,   // x = 1.5
                             0x00, 0x00, 0x00, 0xC0,   // y = -2.0
                             0x00, 0x00, 0x50, 0x40,   // z = 3.25
                             0xCD, 0xAB,               // intensity
                             44,                       // ring
                             0};                       // reserved
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 20), first_point);

  LidarPointCloudNew back;
  ASSERT_EQ(Decode(bytes, back), DecodeStatus::kOk);
  ASSERT_EQ(back.points.size(), 2u);
  EXPECT_EQ(back.points[1].ring, 255);
  EXPECT_EQ(back.points[0].intensity, 0xABCD);
  EXPECT_EQ(back.header.frame_id, "zv_points");
}

TEST(Serialize, CountsLargerThanTheBytesLeftAreRefusedBeforeAllocating) {
  // The count claims 4,294,967,295 points with four bytes left. At 16 bytes each that would be
  // almost 64 GiB, so the check has to come before the resize; a capacity of 0 shows that nothing
  // was reserved.
  const Bytes huge_points = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  LidarPointCloudNew cloud;
  EXPECT_EQ(Decode(huge_points, cloud), DecodeStatus::kTruncated);
  EXPECT_EQ(cloud.points.capacity(), 0u);

  // Twelve zero bytes give no points, sec 0 and nsec 0; then frame_id claims 2,147,483,647
  // characters while one is left.
  const Bytes huge_string = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  EXPECT_EQ(Decode(huge_string, cloud), DecodeStatus::kTruncated);

  // A point block one byte short.
  Bytes bytes = fields::Serialize(LidarPointCloudNew{{LidarPoint{}}, {}});
  // Keeps the count of 1 and 15 of the 16 bytes that point needs.
  bytes.resize(4 + 15);
  EXPECT_EQ(Decode(bytes, cloud), DecodeStatus::kTruncated);
}

TEST(Serialize, RecordCountsAreCheckedAgainstTheRecordsWireSize) {
  // An object takes 33 bytes on the wire (id 4, classification 1, seven floats), 36 in memory.
  perception::LiDAR2LiDARPerception perception;
  perception.objects.resize(2);
  perception.objects[0].id = 0x01020304;
  perception.objects[1].classification = 5;
  perception.objects[1].yaw = 1.5F;
  perception.header.frame_id = "l";
  const Bytes bytes = fields::Serialize(perception);
  // 4 + 66 + 12 + 1 = 83 bytes; the 33-byte wire size counts here, not the 36 bytes in memory.
  ASSERT_EQ(bytes.size(), 4u + 2 * 33 + 4 + 4 + 4 + 1);
  perception::LiDAR2LiDARPerception back;
  ASSERT_EQ(Decode(bytes, back), DecodeStatus::kOk);  // exactly the bytes two objects need
  EXPECT_EQ(fields::Serialize(back), bytes);

  // A count of 40 objects followed by 100 bytes: three would fit, so nothing may be allocated.
  Bytes forged = {40, 0, 0, 0};
  // Forty objects need 40 * 33 = 1320 bytes. Comparing the count with the bytes left would let 40
  // pass against 100, so the check has to include the record size.
  forged.resize(4 + 100, 0);
  perception::LiDAR2LiDARPerception out;
  EXPECT_EQ(Decode(forged, out), DecodeStatus::kTruncated);
  EXPECT_EQ(out.objects.capacity(), 0u);
}

TEST(Serialize, CameraImageRoundTripAndInvalidBool) {
  CameraH265Image image;
  image.tag = 20;
  image.cameraIndex = 2;
  image.data = {0x00, 0x00, 0x01, 0x40};
  image.header = {1, 2, "plat_camera_instance_71"};
  image.isKeyFrame = true;
  Bytes bytes = fields::Serialize(image);
  CameraH265Image back;
  ASSERT_EQ(Decode(bytes, back), DecodeStatus::kOk);
  EXPECT_EQ(back.data, image.data);
  EXPECT_EQ(back.header.frame_id, "plat_camera_instance_71");
  EXPECT_TRUE(back.isKeyFrame);

  // Makes sure the next line changes the flag and not some other field.
  ASSERT_EQ(bytes.back(), 1);  // isKeyFrame is the last byte
  bytes.back() = 2;
  // The length is still right, so only the value can be refused: a bool on the wire is 0 or 1.
  EXPECT_EQ(Decode(bytes, back), DecodeStatus::kInvalidValue);
}

TEST(Serialize, Can2SwcRoundTripKeepsEveryMember) {
  CAN2SWC record{};
  int counter = 1;
  // Distinct values in every member, through the description itself.
  auto fill = [&counter](auto& self, auto& value) -> void {
    using V = std::remove_reference_t<decltype(value)>;
    // Numbers take the next value; anything else is visited as a described struct, member by
    // member. The lambda receives itself as self because it cannot name itself. Values run 2, 3 up
    // to 200, then 1 and round again, so no member is left at zero.
    if constexpr (std::is_arithmetic_v<V>) {
      value = static_cast<V>(counter++ % 200 + 1);
    } else {
      fields::VisitFields(value, [&](const char*, auto& member) { self(self, member); });
    }
  };
  fill(fill, record);
  const Bytes bytes = fields::Serialize(record);
  CAN2SWC back{};
  ASSERT_EQ(Decode(bytes, back), DecodeStatus::kOk);
  EXPECT_EQ(fields::Serialize(back), bytes);
  // Direct comparisons back up the byte comparison, which sees only what the description visits.
  EXPECT_EQ(back.VCU_Info_1_Signals.current_angle, record.VCU_Info_1_Signals.current_angle);
  EXPECT_EQ(back.Message_HS_CAN_101_Signals.crc8, record.Message_HS_CAN_101_Signals.crc8);
  // Without this, two members that both stayed zero would pass the comparison above.
  EXPECT_NE(back.Message_HS_CAN_101_Signals.crc8, 0);
  EXPECT_LT(bytes.size(), sizeof(CAN2SWC));  // packed: no padding on the wire
}

TEST(Serialize, ResetKeepsCapacityButClearsEveryValue) {
  LidarPointCloudNew cloud;
  // Room for 1000 with only 10 in use, so the check below can tell kept capacity from a fresh
  // allocation.
  cloud.points.reserve(1000);
  cloud.points.resize(10);
  cloud.header = {3, 4, "zv_points"};
  fields::ResetKeepingCapacity(cloud);
  EXPECT_TRUE(cloud.points.empty());
  EXPECT_GE(cloud.points.capacity(), 1000u);
  // Equal bytes to a new cloud mean that count, stamp and frame id are all back at their defaults.
  EXPECT_EQ(fields::Serialize(cloud), fields::Serialize(LidarPointCloudNew{}));
}

// A stand-in for the memory-buffer HAL: buffers are byte vectors.
struct FakeBufferPlane {
  // The list lasts for the whole process and is not emptied between tests, so handles keep
  // counting up.
  static std::vector<Bytes>& Buffers() {
    static std::vector<Bytes> buffers;
    return buffers;
  }
  // Counts buffers given back, across tests; a test that is not the first to return one compares
  // with a count taken at its start.
  static int& SentCount() {
    static int count = 0;
    return count;
  }
  // The handle is the position in the list, not an address. Starting at 1 keeps the first handle
  // from being null, which stands for no buffer.
  static Mbuf* Make(const Bytes& bytes) {
    Buffers().push_back(bytes);
    return reinterpret_cast<Mbuf*>(Buffers().size());  // 1-based index
  }
  // Works only for handles from Make; a null handle would index before the first buffer.
  static Bytes& Of(Mbuf* handle) { return Buffers()[reinterpret_cast<std::uintptr_t>(handle) - 1]; }
};

void InstallFakeBufferPlane() {
  // Growing the list would invalidate references returned by Of; with room for 16 they stay valid
  // while the tests add their few buffers.
  FakeBufferPlane::Buffers().reserve(16);
  // The callbacks look up a buffer's bytes, give a buffer back and make one from received bytes,
  // in that order. Giving back only counts, so the contents stay readable afterwards.
  mbuf_plane::Install({
      [](Mbuf* buffer, const std::uint8_t** data, std::size_t* size) {
        *data = FakeBufferPlane::Of(buffer).data();
        *size = FakeBufferPlane::Of(buffer).size();
        return 0;
      },
      [](Mbuf*) { ++FakeBufferPlane::SentCount(); },
      [](const std::uint8_t* data, std::size_t size) { return FakeBufferPlane::Make(Bytes(data, data + size)); },
  });
}

TEST(Serialize, MemoryBufferTravelsBesideTheFields) {
  InstallFakeBufferPlane();
  perception::Cam2CamPerceptionStruct frame;
  frame.dataLength = 3;
  frame.cameraIndex = 1;
  frame.rawData = FakeBufferPlane::Make({0xB0, 0xB1, 0xB2});
  // Fields take 4 + 1 + 8 + 4 = 17 bytes, then an 8-byte block length and 3 buffer bytes: 28 in
  // all. The handle itself is not sent.
  const Bytes bytes = fields::Serialize(frame);
  const Bytes& expected = generated_test::kCameraFrameWithBuffer;
  EXPECT_EQ(bytes, expected);

  perception::Cam2CamPerceptionStruct received;
  ASSERT_EQ(Decode(bytes, received), DecodeStatus::kOk);
  ASSERT_NE(received.rawData, nullptr);
  EXPECT_NE(received.rawData, frame.rawData);  // the receiver's own buffer
  EXPECT_EQ(FakeBufferPlane::Of(received.rawData), (Bytes{0xB0, 0xB1, 0xB2}));

  // Gives the sender's buffer back and clears the pointer, so the frame cannot return it twice.
  fields::ReleaseRawData(frame);
  EXPECT_EQ(FakeBufferPlane::SentCount(), 1);
  EXPECT_EQ(frame.rawData, nullptr);

  // The block length still says 3 but only two buffer bytes follow.
  Bytes cut(expected.begin(), expected.end() - 1);
  EXPECT_EQ(Decode(cut, received), DecodeStatus::kTruncated);
  // An empty table takes the fake's place, so its callbacks do not outlast the test.
  mbuf_plane::Install({});
}

// A sample whose decode fails after its buffer was adopted must not keep that buffer: the receiver drops the
// sample, so nobody would ever return the buffer to its pool.
TEST(Serialize, BufferAdoptedForASampleThatFailsToDecodeIsReturned) {
  InstallFakeBufferPlane();
  const Bytes one_trailing_byte = generated_test::CameraFrameWithOneTrailingByte();
  const int returned_before = FakeBufferPlane::SentCount();
  perception::Cam2CamPerceptionStruct received;
  // The whole buffer block is read before the extra byte is noticed, so a buffer already exists
  // when the decode fails.
  EXPECT_EQ(Decode(one_trailing_byte, received), DecodeStatus::kTrailingBytes);
  EXPECT_EQ(received.rawData, nullptr);
  EXPECT_EQ(FakeBufferPlane::SentCount(), returned_before + 1) << "the adopted buffer went back";

  // Without the extra byte the receiver keeps the buffer until it gives it back.
  const Bytes good(one_trailing_byte.begin(), one_trailing_byte.end() - 1);
  ASSERT_EQ(Decode(good, received), DecodeStatus::kOk);
  ASSERT_NE(received.rawData, nullptr);
  // A successful decode gives nothing back: the receiver now owns the buffer, and the count moves
  // only after the explicit release below.
  EXPECT_EQ(FakeBufferPlane::SentCount(), returned_before + 1);
  fields::ReleaseReceivedRawData(received);
  EXPECT_EQ(received.rawData, nullptr);
  EXPECT_EQ(FakeBufferPlane::SentCount(), returned_before + 2);
  mbuf_plane::Install({});
}

}  // namespace
