/*
 * Builds the raw bytes of Lidar datagrams, layout by layout, from specs that tests fill in. Each
 * builder first works out the full length from the laser and block counts, allocates that many
 * zero bytes, and then patches fields in at fixed offsets from the front or from the start of the
 * tail. Bytes that no field touches therefore stay 0, and so do channels a spec leaves out.
 * Layouts that differ only in their tails share a helper for the header and blocks. Counts that do
 * not fit their header field abort the program, because they are mistakes in the calling test.
 */
#include "korva_test_packets/packet_builders.h"

#include <cstdlib>

namespace korva::lidar::test_packets {

namespace {
// Low byte first. The checked at() throws on an offset past the end, so a wrong length calculation
// fails the test instead of writing outside the buffer.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// The six fields are copied as they stand, with no base year added or taken off, which lets
// EpochDate use them to carry something other than a calendar date.
void PutDate(Bytes& b, std::size_t at, const DateSpec& d) {
  const std::uint8_t bytes[6] = {d.year, d.month, d.day, d.hour, d.minute, d.second};
  for (std::size_t i = 0; i < 6; ++i) b.at(at + i) = bytes[i];
}
void PutPreHeader(Bytes& b, std::uint8_t major, std::uint8_t minor) {
  b.at(0) = 0xEE;
  b.at(1) = 0xFF;
  b.at(2) = major;
  b.at(3) = minor;
}
// The channel units of one block at `at`: distance, reflectivity, then unused bytes up to `unit_size`.
void PutChannels(Bytes& b, std::size_t at, const std::vector<ChannelSpec>& channels, std::size_t lasers,
                 std::size_t unit_size) {
  // Stops at the shorter of the two counts: a block with fewer channels keeps zeros for the rest,
  // and surplus channels are ignored so that they cannot run into the next block.
  for (std::size_t l = 0; l < lasers && l < channels.size(); ++l) {
    Put16(b, at + l * unit_size, channels[l].distance);
    b.at(at + l * unit_size + 2) = channels[l].reflectivity;
  }
}
std::uint8_t CountByte(std::size_t count) {
  if (count > 255) std::abort();  // a builder's caller bug: the header holds one byte
  return static_cast<std::uint8_t>(count);
}
}  // namespace

// Packs whole seconds into the last four date bytes, high byte first, with year and month 0. For
// 1000000250000 us the seconds are 1000000 = 0x000F4240, giving day 0x00, hour 0x0F, minute 0x42,
// second 0x40 and micros 250000. Seconds beyond 32 bits wrap.
DateSpec EpochDate(std::uint64_t epoch_micros) {
  const auto seconds = static_cast<std::uint32_t>(epoch_micros / 1000000u);
  DateSpec date;
  date.year = 0;
  date.month = 0;
  date.day = static_cast<std::uint8_t>(seconds >> 24);
  date.hour = static_cast<std::uint8_t>(seconds >> 16);
  date.minute = static_cast<std::uint8_t>(seconds >> 8);
  date.second = static_cast<std::uint8_t>(seconds);
  date.micros = static_cast<std::uint32_t>(epoch_micros % 1000000u);
  return date;
}

Bytes BuildSorrel40(const BlockPacketSpec& spec, std::size_t length) {
  // A shorter `length` is raised to 1256, the least that holds ten blocks of 4 + 40 * 3 = 124
  // bytes and the tail fields up to the microseconds.
  Bytes b(length < 1256 ? 1256 : length, 0);
  for (std::size_t block = 0; block < 10; ++block) {
    const std::size_t at = 124 * block;
    b[at] = 0xFF;
    b[at + 1] = 0xEE;
    // The datagram has ten blocks whatever the spec holds: missing ones keep their FF EE mark with
    // azimuth and channels at 0, and blocks past the tenth are dropped.
    if (block < spec.blocks.size()) {
      Put16(b, at + 2, spec.blocks[block].azimuth);
      PutChannels(b, at + 4, spec.blocks[block].channels, 40, 3);
    }
  }
  Put16(b, 1248, static_cast<std::uint16_t>(spec.spin_speed));
  Put32(b, 1250, spec.date.micros);
  // The date takes bytes 1256 to 1261, so a datagram shorter than 1262 bytes goes out without one.
  if (b.size() >= 1262) PutDate(b, 1256, spec.date);
  return b;
}

Bytes BuildSorrel64(const BlockPacketSpec& spec, std::size_t padding) {
  const std::size_t lasers = spec.lasers;
  // The tail follows an 8-byte header and the blocks. With 64 lasers and 6 blocks it starts at 8 +
  // 194 * 6 = 1172, and its 22 bytes make 1194 before any padding, which comes last.
  const std::size_t tail = 8 + (3 * lasers + 2) * spec.blocks.size();
  Bytes b(tail + 22 + padding, 0);
  b[0] = 0xEE;
  b[1] = 0xFF;
  b[2] = CountByte(lasers);
  b[3] = CountByte(spec.blocks.size());
  b[5] = spec.distance_unit_mm;
  for (std::size_t block = 0; block < spec.blocks.size(); ++block) {
    const std::size_t at = 8 + (3 * lasers + 2) * block;
    Put16(b, at, spec.blocks[block].azimuth);
    PutChannels(b, at + 2, spec.blocks[block].channels, lasers, 3);
  }
  Put16(b, tail + 8, static_cast<std::uint16_t>(spec.spin_speed));
  Put32(b, tail + 10, spec.date.micros);
  PutDate(b, tail + 16, spec.date);
  return b;
}

namespace {
// 1.4 and 3.2: the flagged layout from byte 11 on; `tail_fields` writes the layout's own tail fields at T.
template <typename TailFields>
Bytes BuildFlagged(const BlockPacketSpec& spec, std::uint8_t major, std::uint8_t minor, TailFields tail_fields) {
  const std::size_t lasers = spec.lasers;
  const std::size_t unit = spec.four_byte_units ? 4 : 3;
  const std::size_t block_size = 2 + unit * lasers;
  // Four bytes separate the blocks from the optional 17-byte safety section, and the tail moves
  // back by those 17 when it is there. For 3.2 with every flag, 128 lasers and 2 blocks: blocks of
  // 514 bytes, safety at 1044, tail at 1061, length 1061 + 26 + 4 = 1091.
  const std::size_t safety_at = 12 + block_size * spec.blocks.size() + 4;
  const std::size_t tail = safety_at + (spec.with_safety ? 17 : 0);
  Bytes b(tail + 26 + (spec.with_sequence ? 4 : 0), 0);
  PutPreHeader(b, major, minor);
  b[6] = CountByte(lasers);
  b[7] = CountByte(spec.blocks.size());
  b[9] = spec.distance_unit_mm;
  // These bits must agree with the sizes worked out above, since they announce which optional
  // parts the datagram holds.
  b[11] = static_cast<std::uint8_t>((spec.with_sequence ? kSequenceFlag : 0) | (spec.with_safety ? kSafetyFlag : 0) |
                                    (spec.four_byte_units ? kConfidenceFlag : 0));
  for (std::size_t block = 0; block < spec.blocks.size(); ++block) {
    const std::size_t at = 12 + block_size * block;
    Put16(b, at, spec.blocks[block].azimuth);
    PutChannels(b, at + 2, spec.blocks[block].channels, lasers, unit);
  }
  // The state goes into the top three bits, so 3 becomes 0x60 and bits above the third are lost.
  if (spec.with_safety) b[safety_at + 1] = static_cast<std::uint8_t>(spec.state_code << 5);
  Put16(b, tail + 13, static_cast<std::uint16_t>(spec.spin_speed));
  PutDate(b, tail + 15, spec.date);
  Put32(b, tail + 21, spec.date.micros);
  // The sequence takes the last four bytes of the datagram, the place where Renumber overwrites
  // it.
  if (spec.with_sequence) Put32(b, tail + 26, spec.sequence);
  tail_fields(b, tail);
  return b;
}
}  // namespace

Bytes Build1_4(const BlockPacketSpec& spec) {
  // A ninth block would need a shift below bit 0 in the state word.
  if (spec.blocks.size() > 8) std::abort();  // a builder's caller bug: 2 state bits per block in 16
  return BuildFlagged(spec, 1, 4, [&spec](Bytes& b, std::size_t tail) {
    std::uint16_t states = 0;
    for (std::size_t block = 0; block < spec.blocks.size(); ++block) {
      // Block 0 takes the top two bits and block 7 the lowest two. States 1 and 2 in the first two
      // blocks give 0x4000 | 0x2000 = 0x6000.
      states = static_cast<std::uint16_t>(states | (spec.blocks[block].azimuth_state & 0x3u) << (14 - 2 * block));
    }
    Put16(b, tail + 9, states);
    b.at(tail + 11) = static_cast<std::uint8_t>(spec.mode_code & 0x0F);
  });
}

Bytes Build3_2(const BlockPacketSpec& spec) {
  // The layout adds no tail fields of its own, so the callback does nothing.
  return BuildFlagged(spec, 3, 2, [](Bytes&, std::size_t) {});
}

namespace {
// 3.1 and 6.1: pre-header, counts and blocks of 2 + 4 L bytes from offset 12, then a 28-byte tail at *tail.
Bytes BuildFourByteUnitBlocks(const BlockPacketSpec& spec, std::uint8_t major, std::uint8_t minor,
                              std::size_t* tail) {
  const std::size_t lasers = spec.lasers;
  *tail = 12 + (2 + 4 * lasers) * spec.blocks.size();
  // For 64 lasers and 4 blocks the tail starts at 12 + 258 * 4 = 1044 and the length is 1072. The
  // callers write the tail, as 3.1 and 6.1 place its fields differently.
  Bytes b(*tail + 28, 0);
  PutPreHeader(b, major, minor);
  b[6] = CountByte(lasers);
  b[7] = CountByte(spec.blocks.size());
  b[9] = spec.distance_unit_mm;
  for (std::size_t block = 0; block < spec.blocks.size(); ++block) {
    const std::size_t at = 12 + (2 + 4 * lasers) * block;
    Put16(b, at, spec.blocks[block].azimuth);
    PutChannels(b, at + 2, spec.blocks[block].channels, lasers, 4);
  }
  return b;
}
}  // namespace

Bytes Build3_1(const BlockPacketSpec& spec) {
  std::size_t tail = 0;
  Bytes b = BuildFourByteUnitBlocks(spec, 3, 1, &tail);
  Put16(b, tail + 10, static_cast<std::uint16_t>(spec.spin_speed));
  Put32(b, tail + 12, spec.date.micros);
  PutDate(b, tail + 18, spec.date);
  Put32(b, tail + 24, spec.sequence);
  return b;
}

namespace {
Bytes BuildMirror(const MirrorPacketSpec& spec, std::uint8_t minor, std::size_t column_header,
                  std::size_t unit_size, std::size_t tail_size, std::size_t fixed_size) {
  if (spec.columns == 0) std::abort();  // a builder's caller bug: build C = 0 by patching the bytes
  // Lasers are shared out evenly over the columns; a remainder would be dropped here, which is why
  // ScanSpecFits asks for an exact division.
  const std::size_t per_column = spec.lasers / spec.columns;
  const std::size_t column_size = column_header + unit_size * per_column;
  // Each block ends in two bytes after its last column, left at 0.
  const std::size_t block_size = column_size * spec.columns + 2;
  // `fixed_size` covers the 15 bytes before the blocks, 2 after them and the tail: 15 + 2 + 31 =
  // 48 for 2.4. With 64 lasers, 8 columns and 4 blocks, a column is 36 bytes, a block 290 and the
  // datagram 290 * 4 + 48 = 1208.
  const std::size_t length = block_size * spec.blocks.size() + fixed_size;
  Bytes b(length, 0);
  PutPreHeader(b, 2, minor);
  b[6] = CountByte(spec.lasers);
  b[7] = CountByte(spec.blocks.size());
  b[9] = spec.distance_unit_mm;
  b[11] = CountByte(spec.columns);
  for (std::size_t block = 0; block < spec.blocks.size(); ++block) {
    const auto& columns = spec.blocks[block].columns;
    for (std::size_t c = 0; c < spec.columns && c < columns.size(); ++c) {
      const std::size_t at = 15 + block * block_size + c * column_size;
      Put16(b, at, static_cast<std::uint16_t>(columns[c].azimuth));
      Put16(b, at + 2, static_cast<std::uint16_t>(columns[c].elevation));
      // In 2.5 the column header is 5 bytes, of which only the first four are filled.
      PutChannels(b, at + column_header, columns[c].channels, per_column, unit_size);
    }
  }
  const std::size_t tail = length - tail_size;
  b[tail + 9] = spec.frame_id;
  PutDate(b, tail + 12, spec.date);
  Put32(b, tail + 18, spec.date.micros);
  return b;
}
}  // namespace

Bytes Build2_4(const MirrorPacketSpec& spec) { return BuildMirror(spec, 4, 4, 4, 31, 48); }
Bytes Build2_5(const MirrorPacketSpec& spec) { return BuildMirror(spec, 5, 5, 3, 63, 80); }

Bytes Build4x(const BlockPacketSpec& spec) {
  const std::size_t lasers = spec.lasers;
  // Blocks are one byte longer than in 3.1, for the fine azimuth. With 128 lasers and 2 blocks the
  // tail starts at 12 + 515 * 2 + 4 = 1046, and the length with a sequence number is 1082.
  const std::size_t tail = 12 + (3 + 4 * lasers) * spec.blocks.size() + 4;
  Bytes b(tail + 32 + (spec.with_sequence ? 4 : 0), 0);
  PutPreHeader(b, 4, spec.minor);
  b[6] = CountByte(lasers);
  b[7] = CountByte(spec.blocks.size());
  b[9] = spec.distance_unit_mm;
  b[11] = spec.with_sequence ? 0x01 : 0x00;
  for (std::size_t block = 0; block < spec.blocks.size(); ++block) {
    const std::size_t at = 12 + (3 + 4 * lasers) * block;
    Put16(b, at, spec.blocks[block].azimuth);
    b[at + 2] = spec.blocks[block].fine_azimuth;
    PutChannels(b, at + 3, spec.blocks[block].channels, lasers, 4);
  }
  Put16(b, tail + 18, static_cast<std::uint16_t>(spec.spin_speed));
  Put32(b, tail + 20, spec.date.micros);
  PutDate(b, tail + 26, spec.date);
  if (spec.with_sequence) Put32(b, tail + 32, spec.sequence);
  return b;
}

Bytes Build6_1(const BlockPacketSpec& spec) {
  std::size_t tail = 0;
  Bytes b = BuildFourByteUnitBlocks(spec, 6, 1, &tail);
  // Unlike in 3.1, the date comes before the microseconds; the sequence still fills the last four
  // bytes.
  Put16(b, tail + 11, static_cast<std::uint16_t>(spec.spin_speed));
  PutDate(b, tail + 13, spec.date);
  Put32(b, tail + 19, spec.date.micros);
  Put32(b, tail + 24, spec.sequence);
  return b;
}

Bytes Build7_2(const ColumnPacketSpec& spec) {
  const std::size_t channels = spec.channels.size();
  const std::size_t tail = 25 + 5 * channels;
  Bytes b(tail + 29, 0);
  PutPreHeader(b, 7, 2);
  b[13] = spec.distance_unit_mm;
  // The field is two bytes wide, but CountByte still limits the channels to 255.
  Put16(b, k7_2ChannelCountAt, CountByte(channels));
  PutChannels(b, 25, spec.channels, channels, 5);
  Put16(b, tail + 7, spec.column);
  PutDate(b, tail + 14, spec.date);
  Put32(b, tail + 20, spec.date.micros);
  Put32(b, tail + 25, spec.sequence);
  return b;
}

std::vector<BlockSpec> SweepBlocks(std::size_t blocks, std::size_t lasers, std::uint16_t start, std::uint16_t step,
                                   std::uint16_t base_distance) {
  std::vector<BlockSpec> result(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    // The sum is taken in std::size_t before the wrap, so it does not overflow 16 bits: start
    // 35990 and step 20 put block 1 at 10.
    result[b].azimuth = static_cast<std::uint16_t>((start + step * b) % 36000);
    result[b].channels.resize(lasers);
    for (std::size_t l = 0; l < lasers; ++l) {
      // Every laser and block gets a predictable value: base 1000, block 2, laser 3 gives distance
      // 1023 and, below, reflectivity 5. Both wrap at their field's width.
      result[b].channels[l].distance = static_cast<std::uint16_t>(base_distance + 10 * b + l);
      result[b].channels[l].reflectivity = static_cast<std::uint8_t>(l + b);
    }
  }
  return result;
}

}  // namespace korva::lidar::test_packets
