/*
 * Generates whole scans: a series of datagrams with sensor times, the points a decoder should get
 * from them, and marks on the datagrams where a new frame begins. BuildScan resolves the counts
 * and picks a generator for the kind of layout: spinning, mirror-angle, single-column or
 * mirror-frame. Each generator works out the angles and the time of a datagram, then fills the
 * packet spec and the expected points from the same values before a packet builder makes the
 * bytes. Test data is a plain function of datagram, block and laser indices, so equal specs give
 * equal scans. Check a spec with ScanSpecFits first, since the generators rely on what it
 * verifies.
 */
#include "korva_test_packets/scan_builder.h"

#include <algorithm>

#include "korva_test_packets/correction_builders.h"

namespace korva::lidar::test_packets {

namespace {
// 4.x mirror frames start every 120 degrees; with pauses each ends 76.25 degrees after its start.
constexpr std::uint16_t kMirrorFrameSpacing = 12000;
constexpr std::uint16_t kPauseFrameSpan = 7625;
constexpr std::size_t kMirrorFrames = 3;

// Stays within 500 to 20499, so it is never 0 and fits 16 bits. Datagram 1, block 2, laser 3 gives
// 500 + 7 + 26 + 87 = 620. The mixed factors make neighbouring channels differ, so swapped lasers
// or blocks show up in a comparison.
std::uint16_t DistanceCount(std::size_t packet, std::size_t block, std::size_t laser) {
  return static_cast<std::uint16_t>(500 + (packet * 7 + block * 13 + laser * 29) % 20000);
}
std::uint8_t Reflectivity(std::size_t packet, std::size_t block, std::size_t laser) {
  return static_cast<std::uint8_t>((packet + block * 3 + laser * 5) % 256);
}

struct Defaults {
  std::size_t lasers;
  std::size_t blocks;
  std::size_t mirror_columns = 0;
};
// Used for counts the spec leaves at 0. Only the 2.x layouts give a column count; for the others
// it stays 0.
Defaults DefaultsFor(ScanLayout layout) {
  switch (layout) {
    case ScanLayout::kSorrel40: return {40, 10};
    case ScanLayout::kSorrel64: return {64, 6};
    case ScanLayout::k1_4: return {128, 2};
    case ScanLayout::k2_4:
    case ScanLayout::k2_5: return {64, 4, 8};
    case ScanLayout::k3_1: return {64, 4};
    case ScanLayout::k3_2: return {128, 2};
    case ScanLayout::k4_1:
    case ScanLayout::k4_3: return {128, 2};
    case ScanLayout::k6_1: return {32, 8};
    case ScanLayout::k7_2: return {128, 1};
  }
  return {1, 1};
}

// Microseconds of sensor time for one turn.
std::uint64_t TurnUs(const ScanSpec& spec) {
  // At 600 rpm a turn takes 100000 us. A speed of 0 or below counts as 600, which avoids a
  // division by zero and a huge unsigned value.
  return 60000000u / static_cast<std::uint64_t>(spec.spin_rpm > 0 ? spec.spin_rpm : 600);
}

// The sensor time of datagram `index`: `period_us` apart, or (period 0) `swept` hundredths of a degree of the
// turns since the scan's first block, or (`steps` not 0) `swept` steps of a turn of `steps`.
std::uint64_t SensorTime(const ScanSpec& spec, std::size_t index, std::uint64_t swept, std::uint64_t steps = 36000) {
  // A fixed period overrides the geometry: times then depend on the datagram's index alone.
  if (spec.period_us != 0) return spec.start_time_us + index * std::uint64_t{spec.period_us};
  // Multiplying before dividing keeps the fraction of a turn: at 600 rpm, 9000 of 36000 steps
  // gives 9000 * 100000 / 36000 = 25000 us. Zero steps are treated as one to keep the division
  // valid.
  return spec.start_time_us + swept * TurnUs(spec) / (steps != 0 ? steps : 1);
}

// A block layout's datagram of `blocks` blocks at the given azimuths, stamped `sensor_time_us`.
ScanPacket BlockPacket(const ScanSpec& spec, std::size_t index, std::size_t lasers,
                       const std::vector<std::uint16_t>& azimuths, std::uint64_t sensor_time_us) {
  const bool mirror = spec.layout == ScanLayout::k4_1 || spec.layout == ScanLayout::k4_3;
  BlockPacketSpec packet;
  packet.lasers = lasers;
  packet.distance_unit_mm = spec.layout == ScanLayout::kSorrel40 ? 4 : 5;
  // Only Build4x reads this; the other builders called below fix their own minor.
  packet.minor = spec.layout == ScanLayout::k4_1 ? 1 : 3;
  // 1.4 with a sequence number; 3.2 with every flag (sequence, safety section, 4-byte units).
  packet.with_sequence = mirror || spec.layout == ScanLayout::k1_4 || spec.layout == ScanLayout::k3_2;
  packet.with_safety = spec.layout == ScanLayout::k3_2;
  packet.four_byte_units = spec.layout == ScanLayout::k3_2;
  // Numbers start at 1 for datagram 0.
  packet.sequence = static_cast<std::uint32_t>(index + 1);
  packet.spin_speed = spec.spin_rpm;
  ScanPacket out;
  out.sensor_time_us = sensor_time_us;
  // True for the layouts here whose last four bytes are a sequence number, which is what Renumber
  // depends on.
  out.numbered = spec.layout != ScanLayout::kSorrel40 && spec.layout != ScanLayout::kSorrel64;
  packet.date = EpochDate(out.sensor_time_us);
  // Metres per distance count. BuildSorrel40 writes no unit byte, so its 4 mm is fixed here. A
  // count of 620 is 2.48 m at 4 mm and 3.1 m at 5 mm.
  const double unit = spec.layout == ScanLayout::kSorrel40 ? 0.004 : packet.distance_unit_mm / 1000.0;
  for (std::size_t b = 0; b < azimuths.size(); ++b) {
    BlockSpec block;
    block.azimuth = azimuths[b];
    block.fine_azimuth = mirror ? static_cast<std::uint8_t>((index * 31 + b * 17) % 256) : 0;
    for (std::size_t l = 0; l < lasers; ++l) {
      const ChannelSpec channel{DistanceCount(index, b, l), Reflectivity(index, b, l)};
      block.channels.push_back(channel);
      ExpectedPoint point;
      point.ring = static_cast<std::uint16_t>(l);
      point.distance = channel.distance * unit;
      // With a mirror, the fine azimuth adds 1/256 steps of a hundredth of a degree: azimuth 12000
      // with fine 128 gives (128 + 3072000) / 25600 = 120.005 degrees.
      point.azimuth = mirror ? (block.fine_azimuth + 256.0 * block.azimuth) / 25600.0 : block.azimuth / 100.0;
      point.intensity = channel.reflectivity;
      out.points.push_back(point);
    }
    packet.blocks.push_back(block);
  }
  switch (spec.layout) {
    case ScanLayout::kSorrel40: out.bytes = BuildSorrel40(packet); break;
    case ScanLayout::kSorrel64: out.bytes = BuildSorrel64(packet); break;
    case ScanLayout::k1_4: out.bytes = Build1_4(packet); break;
    case ScanLayout::k3_1: out.bytes = Build3_1(packet); break;
    case ScanLayout::k3_2: out.bytes = Build3_2(packet); break;
    case ScanLayout::k6_1: out.bytes = Build6_1(packet); break;
    // Of the layouts BuildScan sends here, only 4.1 and 4.3 reach this case.
    default: out.bytes = Build4x(packet); break;
  }
  return out;
}

// Spinning layouts: the azimuth sweeps on by a step per block and wraps at 360 degrees; a frame starts with the
// datagram holding a block below its predecessor (1.4: the first block at or beyond 359.00 degrees after a
// wrap). The scan ends before the start of frame `frames` + 1.
std::vector<ScanPacket> SpinningScan(const ScanSpec& spec, std::size_t lasers, std::size_t blocks) {
  constexpr std::uint32_t k1_4FrameStart = 35900;
  std::vector<ScanPacket> scan;
  std::uint32_t azimuth = spec.start_azimuth % 36000u;
  std::uint32_t previous = 0;
  std::size_t starts = 0;
  bool wrap_seen = true;  // 1.4: the stream's first block at 359 degrees starts a frame as well
  // The only way out is the frame start beyond the number asked for, so the length follows from
  // the sweep and not from a datagram count.
  for (std::size_t index = 0;; ++index) {
    std::vector<std::uint16_t> azimuths;
    bool wrapped = false;
    for (std::size_t b = 0; b < blocks; ++b) {
      // The very first block has no predecessor to fall below. A drop may come between two
      // datagrams as well as inside one, so `previous` is carried over.
      const bool dropped = (index > 0 || b > 0) && azimuth < previous;
      if (spec.layout != ScanLayout::k1_4) {
        wrapped = wrapped || dropped;
      } else if (index > 0) {  // datagram 0 is not decoded
        wrap_seen = wrap_seen || dropped;
        // A drop arms the flag and a frame start clears it, so of the many blocks between 359.00
        // and 360 degrees only the first in each turn starts a frame.
        if (azimuth >= k1_4FrameStart && wrap_seen) {
          wrapped = true;
          wrap_seen = false;
        }
      }
      azimuths.push_back(static_cast<std::uint16_t>(azimuth));
      previous = azimuth;
      azimuth = (azimuth + spec.azimuth_step) % 36000u;
    }
    // Leaves before the datagram is built, so it is not part of the scan. With 2 frames asked for,
    // the scan holds two datagrams marked as starts and ends just ahead of the third.
    if (wrapped && ++starts > spec.frames) break;
    // Counts the angle without wrapping, so time keeps rising from turn to turn. Datagram 3 with
    // 10 blocks and a step of 20 has swept 600, which at 600 rpm is 1666 us.
    const std::uint64_t swept = std::uint64_t{index} * blocks * spec.azimuth_step;  // of its first block
    ScanPacket packet = BlockPacket(spec, index, lasers, azimuths, SensorTime(spec, index, swept));
    packet.starts_frame = wrapped;
    scan.push_back(std::move(packet));
  }
  return scan;
}
}  // namespace

// ParseScanLayout compares against these names, so a new layout needs an entry here and in that
// function's candidate list.
const char* ScanLayoutName(ScanLayout layout) {
  switch (layout) {
    case ScanLayout::kSorrel40: return "sorrel40";
    case ScanLayout::kSorrel64: return "sorrel64";
    case ScanLayout::k1_4: return "1.4";
    case ScanLayout::k2_4: return "2.4";
    case ScanLayout::k2_5: return "2.5";
    case ScanLayout::k3_1: return "3.1";
    case ScanLayout::k3_2: return "3.2";
    case ScanLayout::k4_1: return "4.1";
    case ScanLayout::k4_3: return "4.3";
    case ScanLayout::k6_1: return "6.1";
    case ScanLayout::k7_2: return "7.2";
  }
  return "?";
}

// Names must match exactly, including case. On failure `*layout` is left untouched.
bool ParseScanLayout(const std::string& name, ScanLayout* layout) {
  for (ScanLayout candidate :
       {ScanLayout::kSorrel40, ScanLayout::kSorrel64, ScanLayout::k1_4, ScanLayout::k2_4, ScanLayout::k2_5,
        ScanLayout::k3_1, ScanLayout::k3_2, ScanLayout::k4_1, ScanLayout::k4_3, ScanLayout::k6_1, ScanLayout::k7_2}) {
    if (name == ScanLayoutName(candidate)) {
      *layout = candidate;
      return true;
    }
  }
  return false;
}

namespace {
struct Counts {
  std::size_t lasers;
  std::size_t blocks;
  std::size_t mirror_columns;
};
Counts CountsOf(const ScanSpec& spec) {
  const Defaults defaults = DefaultsFor(spec.layout);
  const std::size_t lasers =
      spec.layout == ScanLayout::kSorrel40 ? 40 : (spec.lasers != 0 ? spec.lasers : defaults.lasers);
  const std::size_t blocks = spec.layout == ScanLayout::kSorrel40 ? 10
                             : spec.layout == ScanLayout::k7_2   ? 1
                                                                 : (spec.blocks != 0 ? spec.blocks : defaults.blocks);
  return {lasers, blocks, spec.mirror_columns != 0 ? spec.mirror_columns : defaults.mirror_columns};
}

bool IsMirrorAngleLayout(ScanLayout layout) { return layout == ScanLayout::k2_4 || layout == ScanLayout::k2_5; }

// 2.x: columns swept over +/-60 degrees of azimuth and +/-12.5 degrees of elevation on a 0.25 degree grid;
// frame f carries frame id f (mod 256) in each of its datagrams.
std::vector<ScanPacket> MirrorAngleScan(const ScanSpec& spec, const Counts& counts) {
  constexpr std::int16_t kQuarterDegree = 128;  // in 1/512 degree
  const std::size_t per_column = counts.lasers / counts.mirror_columns;
  std::vector<ScanPacket> scan;
  // One frame more than asked for, because the first is not marked as a start: the scan then holds
  // exactly `frames` marked datagrams.
  for (std::size_t frame = 0; frame <= spec.frames; ++frame) {
    for (std::size_t p = 0; p < spec.frame_packets; ++p) {
      const std::size_t index = scan.size();
      MirrorPacketSpec packet;
      packet.lasers = counts.lasers;
      packet.columns = counts.mirror_columns;
      packet.distance_unit_mm = 5;
      packet.frame_id = static_cast<std::uint8_t>(frame % 256);
      ScanPacket out;
      // A frame counts as one full turn divided into its datagrams: with 100 per frame at 600 rpm,
      // they lie 1000 us apart.
      out.sensor_time_us = SensorTime(spec, index, frame * spec.frame_packets + p, spec.frame_packets);
      packet.date = EpochDate(out.sensor_time_us);
      for (std::size_t b = 0; b < counts.blocks; ++b) {
        MirrorBlockSpec block;
        for (std::size_t c = 0; c < counts.mirror_columns; ++c) {
          const std::size_t g = (p * counts.blocks + b) * counts.mirror_columns + c;  // column of the frame
          MirrorColumnSpec column;
          // The cast to int comes before the subtraction, as an unsigned difference would wrap.
          // Results span -240 to 240 quarter degrees, at most 30720 in the field's unit, which
          // fits 16 bits. Column 1 gives 7 - 240 = -233, or -58.25 degrees. Since 7 and 481 share
          // no factor, all 481 positions come up before one repeats.
          column.azimuth = static_cast<std::int16_t>(kQuarterDegree * (static_cast<int>(g * 7 % 481) - 240));
          column.elevation = static_cast<std::int16_t>(kQuarterDegree * (static_cast<int>(g * 3 % 101) - 50));
          for (std::size_t k = 0; k < per_column; ++k) {
            // Rings run on from column to column: with 8 lasers per column, laser 3 of column 2 is
            // ring 19.
            const std::size_t channel = c * per_column + k;
            const ChannelSpec unit{DistanceCount(index, b, channel), Reflectivity(index, b, channel)};
            column.channels.push_back(unit);
            ExpectedPoint point;
            point.ring = static_cast<std::uint16_t>(channel);
            point.distance = unit.distance * 0.005;
            // Expected azimuths are turned by 90 degrees against the field: -58.25 in the datagram
            // is expected as 31.75.
            point.azimuth = 90.0 + column.azimuth / 512.0;
            point.elevation = column.elevation / 512.0;
            point.intensity = unit.reflectivity;
            out.points.push_back(point);
          }
          block.columns.push_back(column);
        }
        packet.blocks.push_back(block);
      }
      out.bytes = spec.layout == ScanLayout::k2_4 ? Build2_4(packet) : Build2_5(packet);
      out.starts_frame = frame > 0 && p == 0;
      scan.push_back(std::move(out));
    }
  }
  return scan;
}
}  // namespace

// Tests the counts after defaults are filled in, so a spec full of zeros can pass. It catches
// early what would make Build1_4 or BuildMirror abort, or divide by zero in MirrorAngleScan.
// `*reason` is written only on failure.
bool ScanSpecFits(const ScanSpec& spec, std::string* reason) {
  const Counts counts = CountsOf(spec);
  if (spec.layout == ScanLayout::k1_4 && counts.blocks > 8) {
    *reason = "1.4 carries at most 8 blocks per datagram";
    return false;
  }
  if (IsMirrorAngleLayout(spec.layout) &&
      (counts.mirror_columns == 0 || counts.lasers % counts.mirror_columns != 0 || spec.frame_packets == 0)) {
    *reason = "2.4 and 2.5 need columns that divide the lasers and at least one datagram per frame";
    return false;
  }
  return true;
}

// Rewrites the sequence number in place, low byte first, so a test can make gaps, repeats or wraps
// in a finished scan. Datagrams without a number are left as they are, and the rest of the bytes
// and the expected points do not change.
void Renumber(ScanPacket& packet, std::uint32_t sequence) {
  if (!packet.numbered || packet.bytes.size() < 4) return;
  std::uint8_t* at = packet.bytes.data() + packet.bytes.size() - 4;
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(sequence >> (8 * k));
}

std::vector<ScanPacket> BuildScan(const ScanSpec& spec) {
  const Counts counts = CountsOf(spec);
  const std::size_t lasers = counts.lasers;
  const std::size_t blocks = counts.blocks;
  if (IsMirrorAngleLayout(spec.layout)) return MirrorAngleScan(spec, counts);
  std::vector<ScanPacket> scan;
  if (spec.layout == ScanLayout::k7_2) {
    // One column per datagram; the column index returns to 0 at each frame.
    for (std::size_t frame = 0; frame <= spec.frames; ++frame) {
      for (std::size_t column = 0; column < spec.columns; ++column) {
        const std::size_t index = scan.size();
        ColumnPacketSpec packet;
        packet.column = static_cast<std::uint16_t>(column);
        packet.distance_unit_mm = 5;
        ScanPacket out;
        // A turn is divided into `columns` steps, so each frame takes one turn of sensor time.
        out.sensor_time_us = SensorTime(spec, index, frame * spec.columns + column, spec.columns);
        out.numbered = true;
        packet.date = EpochDate(out.sensor_time_us);
        packet.sequence = static_cast<std::uint32_t>(index + 1);
        // The expected points get no angles here: the datagram carries a column index and no
        // azimuth or elevation.
        for (std::size_t k = 0; k < lasers; ++k) {
          const ChannelSpec channel{DistanceCount(index, 0, k), Reflectivity(index, 0, k)};
          packet.channels.push_back(channel);
          ExpectedPoint point;
          point.ring = static_cast<std::uint16_t>(k);
          point.distance = channel.distance * 0.005;
          point.intensity = channel.reflectivity;
          out.points.push_back(point);
        }
        out.bytes = Build7_2(packet);
        out.starts_frame = frame > 0 && column == 0;
        scan.push_back(std::move(out));
      }
    }
    return scan;
  }
  if (spec.layout != ScanLayout::k4_1 && spec.layout != ScanLayout::k4_3) return SpinningScan(spec, lasers, blocks);

  // 4.x: mirror frames starting at 0, 120 and 240 degrees, swept block by block. With jumps a frame covers as
  // many whole datagrams as fit 10 degrees short of the next start; with pauses it ends at 76.25 degrees.
  const std::uint32_t span = spec.mirror_boundary == MirrorBoundary::kPause ? kPauseFrameSpan
                                                                            : kMirrorFrameSpacing - 1001;
  const std::size_t step_per_packet = std::size_t{spec.azimuth_step} * blocks;
  // Rounds up, so the last datagram still begins before the span ends. With step 20 and 4 blocks,
  // a pause frame has 7624 / 80 + 1 = 96 datagrams, the last beginning at 7600. A step of 0 gives
  // one datagram per frame.
  const std::size_t packets_per_frame = step_per_packet == 0 ? 1 : (span - 1) / step_per_packet + 1;
  for (std::size_t frame = 0; frame <= spec.frames; ++frame) {
    // Frames go round the three start angles: frame 4 begins at 12000 again.
    const std::uint32_t start = static_cast<std::uint32_t>((frame % kMirrorFrames) * kMirrorFrameSpacing);
    for (std::size_t p = 0; p < packets_per_frame; ++p) {
      std::vector<std::uint16_t> azimuths;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint32_t offset = static_cast<std::uint32_t>((p * blocks + b) * spec.azimuth_step);
        // Blocks past the end of the span are held at its last azimuth; in that example the last
        // datagram holds 7600, 7620, 7625 and 7625. Without this limit they would run into the gap
        // before the next frame.
        azimuths.push_back(static_cast<std::uint16_t>(start + (offset < span ? offset : span)));
      }
      const std::uint64_t first_offset = std::min<std::uint64_t>(p * step_per_packet, span);
      // Each frame counts for the full 12000, so the gap between mirror frames takes sensor time
      // too: at 600 rpm frame 1 begins 33333 us after frame 0.
      const std::uint64_t swept = frame * std::uint64_t{kMirrorFrameSpacing} + first_offset;
      ScanPacket packet = BlockPacket(spec, scan.size(), lasers, azimuths, SensorTime(spec, scan.size(), swept));
      const bool first = frame > 0 && p == 0;
      // A frame boundary is marked in one of two ways: as a start seen from the azimuth jump, or
      // as a pause ahead of the datagram. Frame 0 gets neither.
      packet.starts_frame = first && spec.mirror_boundary == MirrorBoundary::kJump;
      packet.pause_before = first && spec.mirror_boundary == MirrorBoundary::kPause;
      scan.push_back(std::move(packet));
    }
  }
  return scan;
}

// Matches the frame limits BuildScan uses with pauses. Offsets and adjustments are left empty, so
// BuildMirrorCorrection writes them as zeros.
Bytes PauseScanCorrection() {
  MirrorCorrectionSpec spec;
  spec.minor = 5;
  spec.channels = 128;
  spec.mirror_frames = kMirrorFrames;
  spec.resolution = 1;
  for (std::size_t f = 0; f < kMirrorFrames; ++f) {
    spec.start_frames.push_back(static_cast<std::int64_t>(f * kMirrorFrameSpacing) * 256);
    // Limits are in 1/256 of a hundredth of a degree. Adding 255 takes in every fine azimuth at
    // the last coarse step: frame 1 runs from 12000 * 256 = 3072000 to 19625 * 256 + 255 =
    // 5024255. Such values need the 4-byte width that minor 5 selects.
    spec.end_frames.push_back(static_cast<std::int64_t>(f * kMirrorFrameSpacing + kPauseFrameSpan) * 256 + 255);
  }
  return BuildMirrorCorrection(spec);
}

}  // namespace korva::lidar::test_packets
