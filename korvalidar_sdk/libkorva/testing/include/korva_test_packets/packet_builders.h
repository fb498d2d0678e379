// Builds Korva data packets of every layout as bytes, for tests and the LiDAR emulator. Every field is written
// little-endian at its place in the layout; a builder's result passes its parser's checks. To build a broken
// packet, change the bytes afterwards (the offsets below name the header fields tests patch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korva::lidar::test_packets {

using Bytes = std::vector<std::uint8_t>;

// Header fields of the versioned layouts (after the 6-byte pre-header).
constexpr std::size_t kLaserCountAt = 6;
constexpr std::size_t kBlockCountAt = 7;
constexpr std::size_t kDistanceUnitAt = 9;
constexpr std::size_t kFlagsAt = 11;
// 1.4 and 3.2: the flag bits of byte 11.
constexpr std::uint8_t kSequenceFlag = 0x01;
constexpr std::uint8_t kSafetyFlag = 0x04;
constexpr std::uint8_t kConfidenceFlag = 0x10;
// 2.4 and 2.5: the column count C.
constexpr std::size_t k2xColumnCountAt = 11;
// Sorrel64 header.
constexpr std::size_t kP64LaserCountAt = 2;
constexpr std::size_t kP64BlockCountAt = 3;
// 7.2: the channel count N (16 bits) and the column index after the N channel units.
constexpr std::size_t k7_2ChannelCountAt = 15;
constexpr std::size_t k7_2ColumnAt(std::size_t channels) { return 25 + 5 * channels + 7; }

// The six date bytes and the microsecond count as a packet carries them. A year byte of 0 means the four bytes
// from `day` on hold big-endian epoch seconds (EpochDate).
struct DateSpec {
  std::uint8_t year = 24;  // the byte as written: its meaning depends on the layout's year rule
  std::uint8_t month = 1;
  std::uint8_t day = 2;
  std::uint8_t hour = 3;
  std::uint8_t minute = 4;
  std::uint8_t second = 5;
  std::uint32_t micros = 678;
};
// Year byte 0 and big-endian seconds: the form every layout reads the same way.
DateSpec EpochDate(std::uint64_t epoch_micros);

struct ChannelSpec {
  std::uint16_t distance = 0;  // counts of the packet's distance unit
  std::uint8_t reflectivity = 0;
};

struct BlockSpec {
  std::uint16_t azimuth = 0;       // hundredths of a degree
  std::uint8_t fine_azimuth = 0;   // 4.x only: 1/25600 degree
  std::uint8_t azimuth_state = 0;  // 1.4 only: the block's 2-bit azimuth state (blocks 0 to 7)
  std::vector<ChannelSpec> channels;  // missing channels are written as zeros
};

// A block layout's packet: Sorrel40, Sorrel64, 1.4, 3.1, 3.2, 4.x, 6.1.
struct BlockPacketSpec {
  std::size_t lasers = 0;  // the header's laser count (Sorrel40: always 40)
  std::vector<BlockSpec> blocks;
  std::uint8_t distance_unit_mm = 4;
  std::int16_t spin_speed = 600;
  DateSpec date;
  std::uint8_t minor = 3;       // 4.x: 1 or 3
  bool with_sequence = false;   // 1.4, 3.2, 4.x: flag bit 0 and the sequence number (3.1 and 6.1 always have one)
  std::uint32_t sequence = 0;
  // 1.4 and 3.2.
  bool with_safety = false;      // flag bit 2: the 17-byte safety section
  std::uint8_t state_code = 0;   // 1.4: bits 7 to 5 of the safety section's byte 1
  bool four_byte_units = false;  // flag bit 4: channel units of distance, reflectivity and confidence
  std::uint8_t mode_code = 0;    // 1.4: the low 4 bits of tail byte 11
};

// 1262 bytes (or `length`: 1256, 1260, 1262 or 1266; the date needs 1262); 10 blocks of 40 lasers.
Bytes BuildSorrel40(const BlockPacketSpec& spec, std::size_t length = 1262);
// 8-byte header, blocks, 22-byte tail, then `padding` zero bytes.
Bytes BuildSorrel64(const BlockPacketSpec& spec, std::size_t padding = 0);
// Blocks, body check value, safety section and tail T of 26 bytes (then the sequence number) as the flags say.
Bytes Build1_4(const BlockPacketSpec& spec);
Bytes Build3_1(const BlockPacketSpec& spec);
Bytes Build3_2(const BlockPacketSpec& spec);
Bytes Build4x(const BlockPacketSpec& spec);
Bytes Build6_1(const BlockPacketSpec& spec);

// 2.4 and 2.5: blocks of C columns, each with its own azimuth and elevation and L / C channels.
struct MirrorColumnSpec {
  std::int16_t azimuth = 0;  // 1/512 degree
  std::int16_t elevation = 0;
  std::vector<ChannelSpec> channels;  // missing channels are written as zeros
};
struct MirrorBlockSpec {
  std::vector<MirrorColumnSpec> columns;  // missing columns are written as zeros
};
struct MirrorPacketSpec {
  std::size_t lasers = 0;   // L
  std::size_t columns = 1;  // C (the builder writes L / C channels per column)
  std::vector<MirrorBlockSpec> blocks;
  std::uint8_t distance_unit_mm = 4;
  std::uint8_t frame_id = 0;
  DateSpec date;  // year since 1900, 200 and above minus 100
};
// N bytes: ((L / C x 4 + 4) x C + 2) x B + 48 (2.4) or ((L / C x 3 + 5) x C + 2) x B + 80 (2.5).
Bytes Build2_4(const MirrorPacketSpec& spec);
Bytes Build2_5(const MirrorPacketSpec& spec);

// One 7.2 column.
struct ColumnPacketSpec {
  std::uint16_t column = 0;
  std::vector<ChannelSpec> channels;
  std::uint8_t distance_unit_mm = 4;
  DateSpec date;
  std::uint32_t sequence = 0;
};
Bytes Build7_2(const ColumnPacketSpec& spec);

// `blocks` blocks with azimuths start, start + step, ... (mod 36000) and channel l of block b at distance
// base + 10 b + l, reflectivity l + b.
std::vector<BlockSpec> SweepBlocks(std::size_t blocks, std::size_t lasers, std::uint16_t start, std::uint16_t step,
                                   std::uint16_t base_distance = 1000);

}  // namespace korva::lidar::test_packets
