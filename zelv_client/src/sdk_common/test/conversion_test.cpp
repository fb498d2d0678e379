/*
 * Runs block packets of types 1, 5, 7 and 9 through the conversion to Cartesian points and
 * compares points, headers, log lines and untouched bytes with values worked out by hand. Most
 * tests build a source from BlockSpec and HeaderSpec, pass it to convert(), and read the result
 * through Converted. Type 1 becomes type 4 with 26-byte points; the others are read as the larger
 * ZelvEnXyzPoint. The destination is filled with 0xAB beforehand, so whatever the conversion
 * leaves alone can be recognised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conversion_tables.h"
#include "log_lines_capture.h"
#include "zelv_sdk_common/ring_id_converter.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using test_packets::as_data;
using test_packets::BlockSpec;
using test_packets::Bytes;
using test_packets::HeaderSpec;
using test_packets::make_sphere_packet;

// More than the largest packet built here needs, so the destination size plays no part unless a
// test passes its own.
constexpr size_t kBigBuffer = 65536;

// Ring id = mode * 1000 + half * 100 + line * 4 + channel, to see which arguments the conversion passed.
class EchoRingIds : public RingIdConverterInterface {
 public:
  uint16_t get_ring_id(int32_t mode, uint32_t half, uint32_t line, uint32_t channel) const override {
    return static_cast<uint16_t>(mode * 1000 + half * 100 + line * 4 + channel);
  }
};

// A block whose every slot of the first return holds `distance`.
BlockSpec full_block(uint32_t distance) {
  BlockSpec block;
  for (auto& slot : block.slots[0]) slot.distance = distance;
  // The second return is one step farther, so a point taken from the wrong return shows up in its
  // distance.
  for (auto& slot : block.slots[1]) slot.distance = distance + 1;
  return block;
}

// One block with a single point in channel `channel`, at the given channel-0 angles.
BlockSpec single_point_block(int16_t h, int16_t v, uint32_t distance, uint32_t channel = 0) {
  BlockSpec block;
  block.horizontal_angle = h;
  block.vertical_angle = v;
  block.slots[0][channel].distance = distance;
  return block;
}

// Converted packet in a buffer of `size` bytes.
struct Converted {
  std::vector<uint8_t> buffer;
  bool ok = false;
  // A view into buffer, not a copy: it holds as long as the vector lives and is not resized.
  ZelvDataPacket* packet() { return reinterpret_cast<ZelvDataPacket*>(buffer.data()); }
  // T has to match the destination type: ZelvXyzPoint for a type 1 source, ZelvEnXyzPoint for
  // types 5, 7 and 9. The two differ in size, so the wrong one would read at wrong offsets.
  template <typename T>
  const T* point(uint32_t i) {
    return packet()->item<T>(i);
  }
};

// Converts into a fresh buffer, not appending. The size is both the allocation and the limit told
// to the conversion, so a write beyond the limit would also leave the vector. The result is kept
// in ok for the caller to test, since some tests expect a refusal.
Converted convert(const Bytes& src, size_t size = kBigBuffer, RingIdConverterInterface* ring_ids = nullptr) {
  Converted out;
  out.buffer.assign(size, 0xAB);
  out.ok = ZelvDataPacketUtils::convert_to_xyz_pointcloud(as_data(src), out.packet(), size, false, ring_ids);
  return out;
}

// The worked example: 10 blocks, one return, 7 empty slots.
Bytes ten_blocks_seven_empty() {
  std::vector<BlockSpec> blocks(10, full_block(1000));
  blocks[0].slots[0][1].distance = 0;
  blocks[2].slots[0][0].distance = 0;
  blocks[2].slots[0][3].distance = 0;
  blocks[5].slots[0][2].distance = 0;
  blocks[7].slots[0][0].distance = 0;
  blocks[7].slots[0][1].distance = 0;
  blocks[9].slots[0][3].distance = 0;
  return make_sphere_packet(1, blocks);
}

TEST(Conversion, TypeOnePacketOfTenBlocksGivesThirtyThreePoints) {
  const Bytes src = ten_blocks_seven_empty();
  // The two counts differ on purpose: this one leaves out empty slots, the public one below counts
  // 10 * 4 slots whether filled or not.
  EXPECT_EQ(ZelvDataPacketUtils::get_points_count(as_data(src)), 33u);
  EXPECT_EQ(zelv_lidar_get_points_count(as_data(src)), 40u);

  Converted out = convert(src);
  ASSERT_TRUE(out.ok);
  ZelvDataPacket* dest = out.packet();
  EXPECT_EQ(dest->type, 4u);
  EXPECT_EQ(dest->item_number, 33u);
  EXPECT_EQ(dest->item_size, 26u);
  // 70 bytes of header and 33 points of 26 bytes: 70 + 858 = 928.
  EXPECT_EQ(dest->common.size, 928u);
  EXPECT_TRUE(ZelvDataPacketUtils::check_checksum(dest));
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(dest, 928));
  // The rest of the header is the source's.
  EXPECT_EQ(dest->idx, as_data(src)->idx);
  EXPECT_EQ(dest->common.start_time_us, as_data(src)->common.start_time_us);
  // The payload begins after the 70-byte header, so this address is byte 928 of the buffer, the
  // first one behind the packet.
  EXPECT_EQ(std::memcmp(dest->payload() + 928 - 70, std::vector<uint8_t>(4, 0xAB).data(), 4), 0)
      << "nothing is written past the last point";
}

TEST(Conversion, AllocatingVariantReturnsAPacketOfTheConvertedSize) {
  const Bytes src = ten_blocks_seven_empty();
  // The packet comes from malloc and belongs to the caller, who releases it with std::free.
  ZelvDataPacket* dest = ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(as_data(src));
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->common.size, 928u);
  EXPECT_EQ(dest->item_number, 33u);
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(dest, 928));
  std::free(dest);

  // Every slot filled, two returns: the buffer of item_number * 4 * 2 points is used up exactly (ASan checks).
  HeaderSpec dual;
  // Return mode 2 stores two returns per block, so 3 blocks give 3 * 4 * 2 = 24 points.
  dual.return_mode = 2;
  const Bytes full = make_sphere_packet(7, std::vector<BlockSpec>(3, full_block(400)), dual);
  dest = ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(as_data(full));
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->type, 8u);
  EXPECT_EQ(dest->item_number, 24u);
  EXPECT_EQ(dest->common.size, 70u + 24u * 30u);
  std::free(dest);

  // A Cartesian packet has nothing to convert to.
  const Bytes xyz = test_packets::make_xyz_packet(4, {test_packets::XyzSpec{}});
  // A Cartesian source yields a null pointer, whereas a message packet ends the process, as the
  // death test at the end shows.
  EXPECT_EQ(ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(as_data(xyz)), nullptr);
}

TEST(Conversion, CentreAnglesGiveTheRangeOnTheForwardAxis) {
  // Type 5: no correction. Raw 2000 * 2.5 mm = 5 m.
  Converted en = convert(make_sphere_packet(5, {single_point_block(0, 0, 2000)}));
  ASSERT_TRUE(en.ok);
  const ZelvEnXyzPoint* p = en.point<ZelvEnXyzPoint>(0);
  EXPECT_EQ(p->x, 0.0f);
  EXPECT_EQ(p->y, 0.0f);
  EXPECT_EQ(p->z, 5.0f);
  EXPECT_EQ(p->distance, 5.0f);

  // Types 1 and 9 add the centre cell of correction A: channel 0 rounds -0.01906 m to -8 and 0.03027 m to 12
  // steps of 2.5 mm; channel 3 (vertical offset 588 cancelled) rounds -0.01747 m to -7 and 0.03108 m to 12.
  const struct {
    uint32_t type;
    // Raw distances differ because the units do: 1000 steps of 5 mm for type 1 and 2000 steps of
    // 2.5 mm for type 9 are both 5 m.
    uint32_t distance;
    uint32_t channel;
    float x, z;
  } cases[] = {
      {1, 1000, 0, -0.02f, 5.03f},
      {1, 1000, 3, -0.0175f, 5.03f},
      {9, 2000, 0, -0.02f, 5.03f},
      {9, 2000, 3, -0.0175f, 5.03f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channel " << c.channel);
    BlockSpec block = single_point_block(0, 0, c.distance, c.channel);
    // Channel 3 looks 588 angle steps away from channel 0, so the block is turned back by as much
    // to bring this channel to the centre cell.
    if (c.channel == 3) block.vertical_angle = -588;
    Converted out = convert(make_sphere_packet(c.type, {block}));
    ASSERT_TRUE(out.ok);
    float x, y, z, distance;
    // The two point layouts are unrelated types, so the common fields are copied out before they
    // are compared.
    if (c.type == 1) {
      const ZelvXyzPoint* q = out.point<ZelvXyzPoint>(0);
      x = q->x, y = q->y, z = q->z, distance = q->distance;
      EXPECT_EQ(q->channel, c.channel);
    } else {
      const ZelvEnXyzPoint* q = out.point<ZelvEnXyzPoint>(0);
      x = q->x, y = q->y, z = q->z, distance = q->distance;
      EXPECT_EQ(q->channel, c.channel);
    }
    EXPECT_FLOAT_EQ(x, c.x);
    EXPECT_EQ(y, 0.0f);
    EXPECT_FLOAT_EQ(z, c.z);
    // The correction moves x and z but not the reported distance, which stays the raw range.
    EXPECT_EQ(distance, 5.0f);
  }
}

TEST(Conversion, NegativeAndWrappingAnglesStayInsideTheTables) {
  // Vertical -32768 is looked up at index 32768 (pi): the point lies behind the sensor.
  Converted back = convert(make_sphere_packet(5, {single_point_block(0, -32768, 2000)}));
  ASSERT_TRUE(back.ok);
  EXPECT_NEAR(back.point<ZelvEnXyzPoint>(0)->x, 0.0f, 1e-6);
  EXPECT_EQ(back.point<ZelvEnXyzPoint>(0)->z, -5.0f);

  // Horizontal -90 degrees: y = -r. For type 1 the cell column (-32 + 22) mod 64 = 54 holds no correction.
  Converted left = convert(make_sphere_packet(1, {single_point_block(-16384, 0, 1000)}));
  // -16384 is a quarter turn to the left. Divided by 512 it is -32 columns, and the measured
  // columns of correction A end at 44, so column 54 adds nothing and x is exactly 0.
  ASSERT_TRUE(left.ok);
  EXPECT_FLOAT_EQ(left.point<ZelvXyzPoint>(0)->y, -5.0f);
  EXPECT_EQ(left.point<ZelvXyzPoint>(0)->x, 0.0f);
  EXPECT_NEAR(left.point<ZelvXyzPoint>(0)->z, 0.0f, 1e-6);

  // Every corner of the angle range, with deltas that wrap the 16-bit sums, for every type that uses a table.
  for (uint32_t type : {1u, 5u, 7u, 9u}) {
    std::vector<BlockSpec> blocks;
    // -13825 lies one step below the angle where table B starts, -13824, and so reaches its
    // wrapped column.
    for (int16_t h : {int16_t{-32768}, int16_t{-32767}, int16_t{-13825}, int16_t{-1}, int16_t{0}, int16_t{32767}}) {
      for (int16_t v : {int16_t{-32768}, int16_t{-600}, int16_t{0}, int16_t{32767}}) {
        BlockSpec block = full_block(800);
        block.horizontal_angle = h;
        block.vertical_angle = v;
        block.h_angle_diff[0] = 255;
        block.h_angle_diff[1] = -256;
        block.h_angle_diff[2] = 1023;
        block.v_angle_diff[0] = 127;
        block.v_angle_diff[1] = -256;
        block.v_angle_diff[2] = 255;
        blocks.push_back(block);
      }
    }
    Converted out = convert(make_sphere_packet(type, blocks));
    ASSERT_TRUE(out.ok) << "type " << type;
    // All slots are filled, so 6 * 4 angle pairs give 24 blocks and 96 points; a missing one would
    // mean that an angle had cost a point.
    EXPECT_EQ(out.packet()->item_number, blocks.size() * 4);
    for (uint32_t i = 0; i < out.packet()->item_number; ++i) {
      const float distance = type == 1 ? out.point<ZelvXyzPoint>(i)->distance : out.point<ZelvEnXyzPoint>(i)->distance;
      // The distance does not depend on the angles: 800 steps are 4 m at 5 mm and 2 m at 2.5 mm. A
      // value taken from the second return would be 801 steps.
      EXPECT_FLOAT_EQ(distance, type == 1 ? 4.0f : 2.0f);
    }
  }
}

TEST(Conversion, CorrectionTableBInterpolatesBetweenColumns) {
  const auto& t = conversion::tables();
  // h = 4196: column (4196 + 13824) div 512 = 35, weight 100; row = scan row 0 (scan line 0, channel 0, facet 0).
  // h = -13825: column -1 mod 64 = 63, replaced by 62 (weight 511).
  const struct {
    int16_t h;
    int column;
    // Share of the right-hand column in 512ths. For h = 4196 the sum is 18020 = 35 * 512 + 100, so
    // column 35 counts 412 parts and column 36 counts 100.
    int weight;
  } cases[] = {{4196, 35, 100}, {-13825, 62, 511}, {-13824, 0, 0}};
  // Recomputes the expected point from the same tables, so it checks the lookup and the mixing;
  // the table contents have their own test below. Column 63 is replaced by 62 because its
  // right-hand neighbour would lie outside the row; both hold zeros, so the correction there is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    Converted out = convert(make_sphere_packet(7, {single_point_block(c.h, 0, 4000)}));
    ASSERT_TRUE(out.ok);
    const ZelvEnXyzPoint* p = out.point<ZelvEnXyzPoint>(0);
    const double r = 10.0;
    const int abs_h = std::abs(static_cast<int>(c.h));
    // The sine table is indexed by the magnitude and the sign put back afterwards, since sine is
    // odd. Cosine is even and needs no sign.
    const double sin_h = (c.h < 0 ? -1.0 : 1.0) * t.sin[abs_h];
    // With the vertical angle at 0 the uncorrected x is 0, so what remains on that axis is the
    // correction alone.
    const double base[3] = {0.0, r * sin_h, r * t.cos[abs_h]};
    const float got[3] = {p->x, p->y, p->z};
    for (int k = 0; k < 3; ++k) {
      // Adding 256, half of 512, before the floor rounds to the nearest millimetre for negative
      // values too. For h = -13824 the x cell is 19 and the weight 0: 512 * 19 + 256 = 9984,
      // divided by 512 is 19.5, floored 19, so x is 0.019 m.
      const int mixed = (512 - c.weight) * t.CorrectionTableB[0][c.column][k] +
                        c.weight * t.CorrectionTableB[0][c.column + 1][k] + 256;
      const double expected = base[k] + std::floor(mixed / 512.0) * 0.001;
      EXPECT_NEAR(got[k], expected, 1e-5) << "axis " << k;
    }
  }
}

TEST(Conversion, CalibrationTablesHoldTheMeasuredCells) {
  const auto& t = conversion::tables();
  EXPECT_EQ(t.sin[16384], 1.0f);
  EXPECT_EQ(t.cos[32768], -1.0f);
  EXPECT_EQ(t.cos[0], 1.0f);
  // Index 65536 is a full turn and has an entry of its own, so the table covers 0 to 65536
  // inclusive.
  EXPECT_EQ(t.cos[65536], 1.0f);

  // Correction A centre cell, channels 0 and 3 (x, z in 2.5 mm).
  EXPECT_EQ(t.CorrectionTableA[6][22][0][0], -8);
  EXPECT_EQ(t.CorrectionTableA[6][22][0][1], 12);
  EXPECT_EQ(t.CorrectionTableA[6][22][3][0], -7);
  EXPECT_EQ(t.CorrectionTableA[6][22][3][1], 12);
  double x, z;
  // The source function gives metres before rounding, the table whole steps of 2.5 mm: -0.01906 /
  // 0.0025 = -7.6 becomes -8, and 0.03027 / 0.0025 = 12.1 becomes 12.
  conversion::correction_a_source(0, 6, 22, &x, &z);
  EXPECT_EQ(x, -0.01906);
  EXPECT_EQ(z, 0.03027);
  conversion::correction_a_source(3, 6, 22, &x, &z);
  EXPECT_EQ(x, -0.01747);
  EXPECT_EQ(z, 0.03108);
  for (int ch = 0; ch < 4; ++ch) {
    // 13 rows and 45 columns are measured, and row 6, column 22 is their middle. The bounds catch
    // a mistyped or shifted cell that a spot check would miss.
    for (int row = 0; row < 13; ++row) {
      for (int column = 0; column < 45; ++column) {
        conversion::correction_a_source(ch, row, column, &x, &z);
        ASSERT_TRUE(x >= -0.029 && x <= -0.011 && z >= 0.027 && z <= 0.038) << ch << " " << row << " " << column;
      }
    }
    // The table is larger than the measured area, 16 by 64, so that wrapped indexes stay inside
    // it. Cells outside the area must be 0, or points at those angles would be moved by a made-up
    // correction.
    for (int row = 0; row < 16; ++row) {
      for (int column = 0; column < 64; ++column) {
        if (row < 13 && column < 45) continue;
        ASSERT_EQ(t.CorrectionTableA[row][column][ch][0], 0);
        ASSERT_EQ(t.CorrectionTableA[row][column][ch][1], 0);
      }
    }
  }

  // Correction B (mm): the measured cells, then rounding to whole millimetres.
  const struct {
    int row, column;
    double dx, dy, dz;
    int qx, qy, qz;
  } cells[] = {
      {0, 0, 18.665, 31.716, 17.082, 19, 32, 17},
      {0, 1, 18.453, 32.118, 14.738, 18, 32, 15},
      {0, 2, 18.249, 32.370, 12.388, 18, 32, 12},
      {100, 27, -21.641, -0.698, -51.301, -22, -1, -51},
  };
  for (const auto& c : cells) {
    double v[3];
    // Rounding goes to the nearest whole millimetre, away from zero as well as towards it: -0.698
    // becomes -1, but -51.301 becomes -51.
    conversion::correction_b_source(c.row, c.column, &v[0], &v[1], &v[2]);
    EXPECT_EQ(v[0], c.dx);
    EXPECT_EQ(v[1], c.dy);
    EXPECT_EQ(v[2], c.dz);
    EXPECT_EQ(t.CorrectionTableB[c.row][c.column][0], c.qx);
    EXPECT_EQ(t.CorrectionTableB[c.row][c.column][1], c.qy);
    EXPECT_EQ(t.CorrectionTableB[c.row][c.column][2], c.qz);
  }
  for (int row = 0; row < 192; ++row) {
    for (int column = 0; column < 64; ++column) {
      for (int k = 0; k < 3; ++k) {
        const int q = t.CorrectionTableB[row][column][k];
        // Table B has 55 measured columns, 0 to 54; the rest have to stay 0 for the same reason as
        // in table A.
        if (column >= 55) {
          ASSERT_EQ(q, 0);
        } else {
          ASSERT_TRUE(q >= -63 && q <= 63) << row << " " << column;
        }
      }
    }
  }

  // Row tables.
  const uint8_t type7_start[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 1, 5};
  // Entry i is 4 * (i % 12) + i / 12, so entry 12 starts again at 1 and entry 13 is 5. The
  // elements are one byte each, which makes sizeof their number.
  for (size_t i = 0; i < sizeof(type7_start); ++i) EXPECT_EQ(t.RowTable[1][i], type7_start[i]);
  EXPECT_EQ(t.RowTable[1][47], 47);
  // The other row table maps each entry to itself.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(t.RowTable[0][i], i);
}

TEST(Conversion, PointsCarryTheBlockAndSlotAttributes) {
  // Type 1, two returns: points come channel by channel, return 0 then 1.
  HeaderSpec header;
  header.return_mode = 3;
  header.scan_half = true;
  header.lidar_mode = 7;
  BlockSpec block;
  block.time_offset_10us = 1234;
  block.block_tag = 0x2AAA;
  block.scan_line = 300;
  block.facet = 5;
  // The slot values are distance, intensity, second-return flag and extra value, in that order.
  // Three of the eight slots are filled, so three points are expected.
  block.slots[0][1] = {100, 200, false, 0};
  block.slots[1][1] = {101, 17, true, 0};
  block.slots[1][3] = {102, 255, false, 0};
  Bytes src = make_sphere_packet(1, {block}, header);
  // These attributes are written straight into the packet bytes, which spoils the checksum;
  // without the reseal further down the conversion would refuse the source.
  ZelvBlock1Head* head = as_data(src)->item<ZelvBlock1Head>(0);
  head->attr_a = 2;
  head->attr_b = 1;
  // Skips the 17-byte block head, the four 4-byte points of return 0 and channel 0 of return 1,
  // which leads to channel 1 of return 1. The source is stored return by return, while the output
  // runs channel by channel.
  Block1Point* second = reinterpret_cast<Block1Point*>(as_data(src)->payload() + 17 + 16 + 4);
  second->attr_a = 3;
  second->attr_b = 9;
  test_packets::reseal(src);

  EchoRingIds ring_ids;
  Converted out = convert(src, kBigBuffer, &ring_ids);
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.packet()->item_number, 3u);
  const struct {
    uint32_t channel, return_index, second_return, intensity, point_a, point_b;
    float distance;
  } expected[] = {{1, 0, 0, 200, 0, 0, 0.5f}, {1, 1, 1, 17, 3, 9, 0.505f}, {3, 1, 0, 255, 0, 0, 0.51f}};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ZelvXyzPoint* p = out.point<ZelvXyzPoint>(i);
    EXPECT_EQ(p->channel, expected[i].channel);
    EXPECT_EQ(p->return_index, expected[i].return_index);
    EXPECT_EQ(p->second_return, expected[i].second_return);
    EXPECT_EQ(p->intensity, expected[i].intensity);
    EXPECT_EQ(p->point_attr_a, expected[i].point_a);
    EXPECT_EQ(p->point_attr_b, expected[i].point_b);
    EXPECT_FLOAT_EQ(p->distance, expected[i].distance);
    EXPECT_EQ(p->scan_line, 300u);
    EXPECT_EQ(p->block_attr_a, 2u);
    EXPECT_EQ(p->facet, 5u);
    EXPECT_EQ(p->block_attr_b, 1u);
    EXPECT_EQ(p->block_tag, 0x2AAAu);
    EXPECT_EQ(p->reserved_39, 0u);
    EXPECT_EQ(p->time_offset_10us, 1234);
    // Shows that mode, scan half, scan line and channel reach the converter unchanged, with a scan
    // half of true passed as 1.
    EXPECT_EQ(p->ring_id, 7 * 1000 + 100 + 300 * 4 + expected[i].channel);
  }

  // Type 7: scan_row from the row table plus 48 per facet; the point attributes copied.
  BlockSpec en;
  en.scan_line = 5;
  en.facet = 3;
  en.block_tag = 0x1555;
  en.slots[0][2] = {400, 40000, true, 777};
  Bytes en_src = make_sphere_packet(7, {en});
  ZelvEnBlock1Head* en_head = as_data(en_src)->item<ZelvEnBlock1Head>(0);
  en_head->attr_a = 3;
  // Here the head takes 18 bytes and a point 8, so this is channel 2 of the first return.
  EnBlock1Point* en_point = reinterpret_cast<EnBlock1Point*>(as_data(en_src)->payload() + 18 + 2 * 8);
  en_point->attr_a = 0x55;
  en_point->attr_b = 2;
  en_point->attr_c = 1;
  test_packets::reseal(en_src);
  Converted en_out = convert(en_src);
  ASSERT_TRUE(en_out.ok);
  ASSERT_EQ(en_out.packet()->item_number, 1u);
  const ZelvEnXyzPoint* q = en_out.point<ZelvEnXyzPoint>(0);
  EXPECT_EQ(q->scan_row, 4u * ((5 * 4 + 2) % 12) + (5 * 4 + 2) / 12 + 48u * 3);
  EXPECT_EQ(q->block_attr_a, 3u);
  EXPECT_EQ(q->facet, 3u);
  EXPECT_EQ(q->return_index, 0u);
  EXPECT_EQ(q->block_tag, 0x1555u);
  EXPECT_EQ(q->point_attr_b, 2u);
  EXPECT_EQ(q->intensity, 40000);
  EXPECT_EQ(q->extra_value, 777);
  EXPECT_EQ(q->point_attr_a, 0x55u);
  EXPECT_EQ(q->second_return, 1u);
  EXPECT_EQ(q->channel, 2u);
  EXPECT_EQ(q->point_attr_c, 1u);
  EXPECT_EQ(q->ring_id, 0xABAB) << "without a converter ring_id is not written";

  // Type 5 adds 32 per facet; type 9 takes the scan line itself.
  BlockSpec plain;
  plain.scan_line = 11;
  plain.facet = 7;
  plain.slots[0][3].distance = 10;
  Converted five = convert(make_sphere_packet(5, {plain}));
  ASSERT_TRUE(five.ok);
  EXPECT_EQ(five.point<ZelvEnXyzPoint>(0)->scan_row, 47u + 32u * 7);
  plain.scan_line = 500;
  Converted nine = convert(make_sphere_packet(9, {plain}));
  ASSERT_TRUE(nine.ok);
  // Neither the facet nor the channel enters the row for type 9: both are non-zero here and the
  // result is still 500.
  EXPECT_EQ(nine.point<ZelvEnXyzPoint>(0)->scan_row, 500u);
}

TEST(Conversion, ScanLinesOutsideTheRowTablesAreRejected) {
  const struct {
    uint32_t type;
    uint16_t scan_line;
    uint8_t facet;
    bool ok;
  } cases[] = {
      {5, 11, 7, true},  {5, 12, 0, false}, {5, 511, 0, false}, {7, 11, 3, true}, {7, 0, 4, false},
      {7, 12, 0, false}, {7, 8, 7, false},  {9, 511, 7, true},  {1, 511, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " scan_line " << c.scan_line << " facet "
                                    << int(c.facet));
    BlockSpec ok_block = full_block(100);
    BlockSpec block = full_block(100);
    block.scan_line = c.scan_line;
    block.facet = c.facet;
    // Even a block with no return at all is refused when its scan line lies outside the tables.
    BlockSpec empty;
    empty.scan_line = c.scan_line;
    empty.facet = c.facet;
    // The bad block stands last in one packet and first in the other. With the untouched
    // destination below, this shows that the blocks are examined before the first point is
    // written.
    for (const auto& blocks : {std::vector<BlockSpec>{ok_block, block}, std::vector<BlockSpec>{empty, ok_block}}) {
      // Has to exist before the conversion runs, or the warning would not be captured.
      test_support::LogLines log;
      Converted out = convert(make_sphere_packet(c.type, blocks));
      EXPECT_EQ(out.ok, c.ok);
      if (!c.ok) {
        EXPECT_TRUE(log.has(kLogWarn, "invalid src datapacket")) << log.dump();
        EXPECT_EQ(out.buffer, std::vector<uint8_t>(kBigBuffer, 0xAB)) << "destination untouched";
      }
    }
  }
}

// The sizes sit on the edges of the checks: 69 cannot hold the header, 70 holds it but not the
// first point (70 + 26 = 96), and 927 is one byte short of the 33rd point. The number logged first
// is the size needed at that moment, the second the size given.
TEST(Conversion, DestinationSizeLimits) {
  const Bytes src = ten_blocks_seven_empty();
  const struct {
    size_t size;
    bool ok;
    const char* line;
  } cases[] = {
      {69, false, "not enough size 70 69"},
      {70, false, "not enough size 96 70"},
      {927, false, "not enough size 928 927"},
      {928, true, nullptr},
      {929, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test_support::LogLines log;
    Converted out = convert(src, c.size);
    EXPECT_EQ(out.ok, c.ok);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.has(kLogWarn, c.line)) << log.dump();
    }
    if (c.ok) {
      EXPECT_EQ(out.packet()->common.size, 928u);
    }
  }
  // A destination one point short keeps the header and the 32 points written.
  Converted short_by_one = convert(src, 927);
  EXPECT_EQ(short_by_one.packet()->item_number, 32u);
  EXPECT_EQ(short_by_one.packet()->type, 4u);
}

TEST(Conversion, RejectedSources) {
  const Bytes good = ten_blocks_seven_empty();
  const struct {
    const char* name;
    Bytes packet;
    const char* line;
  } cases[] = {
      {"cartesian source", test_packets::make_xyz_packet(4, {test_packets::XyzSpec{}}), "invalid type 4"},
      {"message packet", test_packets::make_message_packet(6, 1, "hello"), "invalid type 2"},
      {"broken checksum",
       [&] {
         Bytes b = good;
         // Byte 80 lies behind the 70-byte header, so the damage is in the payload and shows up
         // through the checksum alone. The lambda changes a copy, and the shared packet stays
         // intact.
         b[80] ^= 0x01;
         return b;
       }(),
       "invalid src datapacket"},
      {"return mode 0",
       [&] {
         HeaderSpec h;
         h.return_mode = 0;
         return test_packets::make_data_packet(1, 2, h);
       }(),
       "invalid src datapacket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogLines log;
    // Kept to prove that a refused conversion does not write to its source either.
    const Bytes before = c.packet;
    Converted out = convert(c.packet);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(log.has(kLogWarn, c.line)) << log.dump();
    EXPECT_EQ(c.packet, before);
    EXPECT_EQ(out.buffer, std::vector<uint8_t>(kBigBuffer, 0xAB));
  }
}

TEST(Conversion, AppendMergesLaterPacketsWithTimeAdjustment) {
  HeaderSpec first_header;
  first_header.start_time_us = 1.0e6;
  BlockSpec block = full_block(500);
  block.time_offset_10us = 7;
  const Bytes first = make_sphere_packet(1, {block}, first_header);
  Converted out = convert(first);
  ASSERT_TRUE(out.ok);

  HeaderSpec later = first_header;
  // 1000 microseconds later, which is 100 units of the 10-microsecond point offset.
  later.start_time_us = 1.0e6 + 1000.0;
  block.time_offset_10us = 65500;  // wraps modulo 65536
  const Bytes second = make_sphere_packet(1, {block, block}, later);
  // The last argument turns on appending: the points go behind those already there, so the
  // destination must hold a valid packet on entry.
  ASSERT_TRUE(ZelvDataPacketUtils::convert_to_xyz_pointcloud(as_data(second), out.packet(), kBigBuffer, true));
  ZelvDataPacket* dest = out.packet();
  // 4 points from the first packet and 2 * 4 from the second.
  ASSERT_EQ(dest->item_number, 12u);
  EXPECT_EQ(dest->common.size, 70u + 12u * 26u);
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(dest, kBigBuffer));
  // The merged packet keeps the first start time, so the earlier points need no change, and the
  // later ones are shifted to count from it.
  EXPECT_EQ(dest->common.start_time_us, 1.0e6);
  EXPECT_EQ(out.point<ZelvXyzPoint>(3)->time_offset_10us, 7);
  // Item 4 is the first appended point: 65500 + 100 = 65600, which wraps to 64 in 16 bits.
  EXPECT_EQ(out.point<ZelvXyzPoint>(4)->time_offset_10us, static_cast<uint16_t>(65500 + 100));

  const struct {
    const char* name;
    Bytes src;
    const char* line;
  } failures[] = {
      {"earlier packet",
       [&] {
         HeaderSpec earlier = first_header;
         // A packet that starts before the destination would need a negative shift, so it is
         // refused. The next case fails because type 5 yields another point layout than the
         // 26-byte points already stored.
         earlier.start_time_us = 999000.0;
         return make_sphere_packet(1, {block}, earlier);
       }(),
       "cannot merge earlier packet 999000.000000 1000000.000000"},
      {"other Cartesian type", make_sphere_packet(5, {block}, later), "invalid dest datapacket"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    test_support::LogLines log;
    // The cases share one destination, so each has to leave it exactly as it was, or the next
    // would start from a damaged packet.
    const std::vector<uint8_t> before = out.buffer;
    EXPECT_FALSE(ZelvDataPacketUtils::convert_to_xyz_pointcloud(as_data(f.src), out.packet(), kBigBuffer, true));
    EXPECT_TRUE(log.has(kLogWarn, f.line)) << log.dump();
    EXPECT_EQ(out.buffer, before);
  }

  // A destination that is not a valid packet.
  std::vector<uint8_t> garbage(kBigBuffer, 0);
  test_support::LogLines log;
  EXPECT_FALSE(ZelvDataPacketUtils::convert_to_xyz_pointcloud(
      as_data(second), reinterpret_cast<ZelvDataPacket*>(garbage.data()), garbage.size(), true));
  EXPECT_TRUE(log.has(kLogWarn, "invalid dest datapacket"));
}

TEST(Conversion, PublicFunctionConvertsWithoutRingIds) {
  const Bytes src = ten_blocks_seven_empty();
  std::vector<uint8_t> buffer(2048, 0xAB);
  auto* dest = reinterpret_cast<ZelvDataPacket*>(buffer.data());
  ASSERT_TRUE(zelv_lidar_convert_to_xyz_pointcloud(as_data(src), dest, buffer.size(), false));
  EXPECT_EQ(dest->item_number, 33u);
  // The public function takes no converter, so the ring id keeps whatever the buffer held, here
  // the fill bytes.
  EXPECT_EQ(dest->item<ZelvXyzPoint>(0)->ring_id, 0xABAB);
}

// A source checked already converts to the same bytes without its checksum being computed again: one whose
// checksum no longer matches (a byte changed after the check) still converts, and what it would be refused for
// leaves the checksum out too; its layout is tested all the same.
TEST(Conversion, CheckedSourceConvertsAlikeWithoutItsChecksumAgain) {
  const Bytes src = ten_blocks_seven_empty();
  // Both buffers start out alike, so comparing them whole also covers the bytes behind the
  // converted packet.
  std::vector<uint8_t> checked(2048);
  std::vector<uint8_t> unchecked(2048);
  ASSERT_TRUE(ZelvDataPacketUtils::convert_to_xyz_pointcloud(
      as_data(src), reinterpret_cast<ZelvDataPacket*>(unchecked.data()), unchecked.size(), false));
  ASSERT_TRUE(ZelvDataPacketUtils::convert_checked_to_xyz_pointcloud(
      as_data(src), reinterpret_cast<ZelvDataPacket*>(checked.data()), checked.size()));
  EXPECT_EQ(checked, unchecked);

  Bytes stale = src;
  // Changes the stored checksum and nothing else; the points are still the same, so the converted
  // bytes can be compared with the earlier result.
  stale[offsetof(ZelvCommonHeader, checksum)] ^= 0x01;
  ASSERT_FALSE(ZelvDataPacketUtils::check_data_packet(as_data(stale), stale.size()));
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet_layout(as_data(stale), stale.size()));
  // The two refusal queries differ in the checksum alone: the full one reports an invalid packet,
  // the one for checked sources finds nothing to refuse.
  EXPECT_EQ(ZelvDataPacketUtils::conversion_refusal(as_data(stale)), ZelvConversionRefusal::kInvalidPacket);
  EXPECT_EQ(ZelvDataPacketUtils::checked_conversion_refusal(as_data(stale)), ZelvConversionRefusal::kNone);
  EXPECT_TRUE(ZelvDataPacketUtils::convert_checked_to_xyz_pointcloud(
      as_data(stale), reinterpret_cast<ZelvDataPacket*>(checked.data()), checked.size()));
  EXPECT_EQ(checked, unchecked) << "the destination's checksum is its own";

  // Its layout is tested still: a source claiming more blocks than it holds is refused, checksum or not.
  Bytes overlong = src;
  as_data(overlong)->item_number += 1;
  // Makes the checksum right again, which leaves the block count as the sole reason for a refusal.
  test_packets::reseal(overlong);
  EXPECT_EQ(ZelvDataPacketUtils::checked_conversion_refusal(as_data(overlong)), ZelvConversionRefusal::kInvalidPacket);
  EXPECT_FALSE(ZelvDataPacketUtils::convert_checked_to_xyz_pointcloud(
      as_data(overlong), reinterpret_cast<ZelvDataPacket*>(checked.data()), checked.size()));
}

TEST(ConversionDeathTest, AllocatingVariantRefusesMessagePackets) {
  const Bytes message = test_packets::make_message_packet(6, 1, "hello");
  // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
  // so the message has to be written there before the process ends.
  EXPECT_DEATH(ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(as_data(message)), "invalid type 2");
}

}  // namespace
}  // namespace zelvar
