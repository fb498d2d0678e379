/*
 * Checks flagged datagrams, copies their channel units into a decoded packet and turns date bytes
 * into epoch microseconds. ReadFlaggedLayout derives the offsets from the header and tests them
 * against the datagram; ReadChannelUnits has no bounds check of its own and relies on such a test
 * having passed. Nothing here keeps state between calls.
 */
#include "packet_fields.h"

namespace korva::lidar::wire {

namespace {
// Integer division truncates toward zero, so an inexact negative quotient is lowered by one: -1 /
// 12 gives -1 here, not 0.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Days from 1970-01-01 to a proleptic Gregorian date (month 1..12); exact for every year.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years run from March, which puts the leap day last. 1970-01-01 is thus month 10 of 1969: era
  // 4, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}
}  // namespace

std::int64_t UtcSeconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                        std::int64_t minute, std::int64_t second) {
  // Months outside 1..12 move the year, as timegm does; days, hours, minutes and seconds count on linearly.
  year += FloorDiv(month - 1, 12);
  // Month 0 of 1970 becomes month 12 of 1969, and month 13 becomes month 1 of the next year.
  month = month - 1 - FloorDiv(month - 1, 12) * 12 + 1;
  return DaysFromCivil(year, month, 1) * 86400 + (day - 1) * 86400 + hour * 3600 + minute * 60 + second;
}

void ReadChannelUnits(const std::uint8_t* packet, const BlockGeometry& geometry, std::size_t blocks,
                      std::size_t lasers, LidarDecodedPacket& out) {
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::uint8_t* unit = packet + geometry.BlockAt(block) + geometry.first_unit;
    for (std::size_t laser = 0; laser < lasers; ++laser, unit += geometry.unit_size) {
      // Points are stored block by block, so users of the packet must index with the same block *
      // lasers + laser.
      const std::size_t k = block * lasers + laser;
      out.distances[k] = LoadLe16(unit);
      out.reflectivities[k] = unit[2];
      out.elevations[k] = 0.0f;
    }
  }
}

bool ReadFlaggedLayout(const UdpPacket& pkt, FlaggedLayout* layout) {
  // The 12 header bytes must be known to fit before the counts and flags are read from them.
  if (!HasDelimiter(pkt, 0xEE, 0xFF) || !EndFits(FlaggedLayout::kHeaderSize, pkt)) return false;
  const std::uint8_t flags = pkt.buffer[11];
  layout->lasers = pkt.buffer[6];
  layout->blocks = pkt.buffer[7];
  layout->sequence = (flags & FlaggedLayout::kSequenceFlag) != 0;
  layout->safety = (flags & FlaggedLayout::kSafetyFlag) != 0;
  const std::size_t unit = (flags & FlaggedLayout::kConfidenceFlag) != 0 ? 4 : 3;
  layout->geometry = {FlaggedLayout::kHeaderSize, 2 + unit * layout->lasers, 0, 2, unit};
  // With 2 blocks, 128 lasers and no flags a block takes 386 bytes, so safety_at and tail are both
  // 788 and the datagram needs 814 bytes.
  layout->safety_at = layout->geometry.BlockAt(layout->blocks) + 4;  // after the body check value
  layout->tail = layout->safety_at + (layout->safety ? FlaggedLayout::kSafetySize : 0);
  const std::size_t end = layout->tail + FlaggedLayout::kTailSize + (layout->sequence ? 4 : 0);
  // The layout is already filled in when this fails, so its contents count only after a true
  // result.
  return PointCountFits(layout->blocks, layout->lasers) && EndFits(end, pkt);
}

bool ReadFlaggedSequence(const UdpPacket& pkt, std::uint32_t* sequence) {
  FlaggedLayout layout;
  if (!ReadFlaggedLayout(pkt, &layout) || !layout.sequence) return false;
  *sequence = LoadLe32(pkt.buffer + layout.tail + FlaggedLayout::kTailSize);
  return true;
}

void SetPacketCounts(LidarDecodedPacket& out, std::size_t blocks, std::size_t lasers, double distance_unit) {
  out.block_num = static_cast<std::uint16_t>(blocks);
  out.laser_num = static_cast<std::uint16_t>(lasers);
  out.points_num = static_cast<std::uint32_t>(blocks * lasers);
  out.points_in_packet = out.points_num;
  out.distance_unit = distance_unit;
  out.scan_complete = 0;
  out.state_code = kNoStateCode;
  out.mode_code = kNoStateCode;
  out.turn_steps = 0;
  out.turn_lead = 0;
}

void ClearPacketCounts(LidarDecodedPacket& out) {
  // Timestamps and codes are left as they are, so a caller may set the timestamps before clearing.
  out.points_num = 0;
  out.points_in_packet = 0;
  out.block_num = 0;
  out.laser_num = 0;
  out.scan_complete = 0;
  out.turn_steps = 0;
  out.turn_lead = 0;
}

std::uint64_t SensorTimestamp(const std::uint8_t* date, std::uint32_t micros, YearRule rule) {
  const std::uint8_t year_byte = date[0];
  std::int64_t seconds = 0;
  if (year_byte == 0) {
    seconds = LoadBe32(date + 2);
  } else if (rule == YearRule::kSince1900From70 && year_byte < 70) {
    return 0;
  } else {
    // Year byte 124 gives 2024 under all three rules; 24 gives 2024 only under kSince2000Below100,
    // and 224 only under kSince1900Above200.
    std::int64_t year = year_byte;
    if (rule == YearRule::kSince2000Below100) {
      year += year < 100 ? 2000 : 1900;
    } else if (rule == YearRule::kSince1900Above200) {
      year = 1900 + (year >= 200 ? year - 100 : year);
    } else {
      year += 1900;
    }
    seconds = UtcSeconds(year, date[1], date[2], date[3], date[4], date[5]);
  }
  // A date before the epoch (month 0 of 1970, say) has no unsigned microsecond count: 0.
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000000u + micros;
}

}  // namespace korva::lidar::wire
