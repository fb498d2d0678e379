// Reading packet fields: explicit little-endian (and big-endian) loads, the bounds every layout checks before it
// reads, and the packets' date fields. Shared by every packet layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korva/lidar/lidar_decoded_packet.h"
#include "korva/lidar/udp_packet.h"

namespace korva::lidar::wire {

inline std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<unsigned>(p[1]) << 8));
}
inline std::int16_t LoadLeS16(const std::uint8_t* p) { return static_cast<std::int16_t>(LoadLe16(p)); }
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t LoadLeS32(const std::uint8_t* p) { return static_cast<std::int32_t>(LoadLe32(p)); }
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// A timeout marker of the receive thread: no datagram, only the bytes of the last one left in the buffer.
inline bool IsTimeoutMarker(const UdpPacket& pkt) { return pkt.is_timeout != 0; }

// The two delimiter bytes at the start of a real datagram (never a timeout marker).
inline bool HasDelimiter(const UdpPacket& pkt, std::uint8_t first, std::uint8_t second) {
  return !IsTimeoutMarker(pkt) && pkt.packet_len >= 2 && pkt.buffer[0] == first && pkt.buffer[1] == second;
}

// Counts read from a datagram: at least one point and no more than a decoded packet holds.
inline bool PointCountFits(std::size_t blocks, std::size_t lasers) {
  return blocks > 0 && lasers > 0 && blocks * lasers <= kMaxPointsPerPacket;
}

// The end of a layout, computed from its header and flags, lies within the datagram.
inline bool EndFits(std::size_t end, const UdpPacket& pkt) {
  return end <= pkt.packet_len && end <= kUdpPacketBufferSize;
}

// Where the blocks and channel units of a block layout lie (offsets in bytes).
struct BlockGeometry {
  std::size_t first_block;  // block 0
  std::size_t block_size;   // from one block to the next
  std::size_t azimuth_at;   // the block azimuth, inside a block
  std::size_t first_unit;   // channel 0's unit, inside a block
  std::size_t unit_size;    // one channel unit: distance (2 bytes), reflectivity (1), then unused bytes
  std::size_t BlockAt(std::size_t block) const { return first_block + block * block_size; }
};

// The header flags of the 1.4 and 3.2 layouts (byte 11) and where they put the blocks and the tail: blocks of
// 2 + U L bytes from offset 12 (U = 4 with the confidence flag, else 3), a 4-byte body check value, the 17-byte
// safety section when flagged, then the tail T: 26 bytes, and the sequence number at T + 26 when flagged.
struct FlaggedLayout {
  static constexpr std::uint8_t kSequenceFlag = 0x01;
  static constexpr std::uint8_t kSafetyFlag = 0x04;
  static constexpr std::uint8_t kConfidenceFlag = 0x10;
  static constexpr std::size_t kHeaderSize = 12;
  static constexpr std::size_t kSafetySize = 17;
  static constexpr std::size_t kTailSize = 26;  // up to the sequence number
  std::size_t lasers = 0;
  std::size_t blocks = 0;
  bool sequence = false;
  bool safety = false;
  BlockGeometry geometry{};
  std::size_t safety_at = 0;  // E + 4, when flagged
  std::size_t tail = 0;       // T
};

// False unless the datagram starts 0xEE 0xFF, 0 < blocks x lasers <= 512 and everything up to the end (tail,
// and the sequence number when flagged) lies within it.
bool ReadFlaggedLayout(const UdpPacket& pkt, FlaggedLayout* layout);
// The sequence number of a 1.4 or 3.2 datagram that flags one (false when it does not, or its layout is refused).
bool ReadFlaggedSequence(const UdpPacket& pkt, std::uint32_t* sequence);

// Distances and reflectivities of every channel unit in block order, elevations 0. The caller has checked that
// the blocks lie within the datagram and that blocks x lasers fits a decoded packet.
void ReadChannelUnits(const std::uint8_t* packet, const BlockGeometry& geometry, std::size_t blocks,
                      std::size_t lasers, LidarDecodedPacket& out);

// The counts of a decoded packet: blocks x lasers points, its distance unit (metres per count), no frame start
// yet, no state or mode code.
void SetPacketCounts(LidarDecodedPacket& out, std::size_t blocks, std::size_t lasers, double distance_unit);

// A decoded packet without points (refused, counted only, or a frame-closing marker): counts and flag 0.
void ClearPacketCounts(LidarDecodedPacket& out);

// Positions on a turn of block azimuths: hundredths of a degree.
constexpr std::uint16_t kAzimuthTurnSteps = 36000;
// The packet's place on its turn: its first and last position (reduced onto the turn) on a turn of `steps`.
inline void SetTurnPositions(LidarDecodedPacket& out, std::uint32_t first, std::uint32_t last,
                             std::uint16_t steps = kAzimuthTurnSteps) {
  out.first_turn_position = static_cast<std::uint16_t>(first % steps);
  out.last_turn_position = static_cast<std::uint16_t>(last % steps);
  out.turn_steps = steps;
}

// How a layout's year byte counts (a year byte of 0 always means big-endian epoch seconds from the day byte on).
enum class YearRule {
  kSince2000Below100,  // below 100: 2000 + year; 100 and above: 1900 + year
  kSince1900Above200,  // 1900 + year, 200 and above reduced by 100 first
  kSince1900From70,    // 1900 + year; 1 to 69 give a time of 0
};

// Seconds since the epoch of a UTC calendar date (month, day, hour, ... are normalised as timegm does).
std::int64_t UtcSeconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                        std::int64_t minute, std::int64_t second);

// Microseconds since the epoch from six date bytes (year, month, day, hour, minute, second) and a microsecond
// count.
std::uint64_t SensorTimestamp(const std::uint8_t* date, std::uint32_t micros, YearRule rule);

}  // namespace korva::lidar::wire
