// One LiDAR data packet after the version parser's decode step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korva::lidar {

// Points one decoded packet can hold (blocks times lasers).
constexpr std::size_t kMaxPointsPerPacket = 512;
// state_code and mode_code when the packet carries none.
constexpr std::uint8_t kNoStateCode = 255;

struct LidarDecodedPacket {
  std::uint64_t host_timestamp;    // host monotonic microseconds at decode (GetMonotonicMicros64)
  std::uint64_t sensor_timestamp;  // the packet's own time, microseconds since the epoch
  double distance_unit;            // metres per distance count
  std::uint32_t points_in_packet;  // points the packet carries (set by some parsers)
  std::uint32_t points_num;        // blocks times lasers
  std::uint16_t block_num;         // 0: the packet carries no points
  std::uint16_t laser_num;         // channels per block
  std::int32_t packet_index;       // position inside its frame, 0-based (written by the processing loop)
  std::uint8_t scan_complete;      // this packet starts a new frame
  std::uint8_t reflectivities[kMaxPointsPerPacket];
  std::uint16_t distances[kMaxPointsPerPacket];  // raw distance counts
  float azimuths[kMaxPointsPerPacket];           // in the parser's angle unit
  float elevations[kMaxPointsPerPacket];
  std::uint16_t block_azimuth;  // azimuth of the last block decoded
  std::uint16_t spin_speed;     // revolutions per minute
  std::uint8_t state_code;      // kNoStateCode when the packet has no safety section
  std::uint8_t mode_code;
  // Where the packet lies on the LiDAR's turn, for a frame's one-turn bound (set by the decode): the first and the
  // last block's azimuth (hundredths of a degree; 7.2: the column), on a turn of turn_steps positions (36000; 7.2:
  // the columns of a frame). turn_steps 0: a layout without turns (2.x), or a packet without blocks.
  std::uint16_t first_turn_position;
  std::uint16_t last_turn_position;
  std::uint16_t turn_steps;
  // Set by the parser front: the positions from the last block of the datagram decoded before to this one's first
  // block, whole turns its sequence numbers show were lost between them included.
  std::uint32_t turn_lead;
};
// Point index inside a packet = block index * laser_num + channel index.

}  // namespace korva::lidar
