// Builds Zelvar packets of every type as byte vectors, with a correct size and CRC-32C checksum, for tests and
// for the LiDAR emulator. Nothing here is used by the library itself.
//
// Every make_* function returns a packet that passes ZelvDataPacketUtils::check_data_packet (or
// check_status_packet) unless the request itself asks for something the check refuses (for example a return mode of 0).
// To build a broken packet, change the bytes afterwards and call reseal() when the checksum should still match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvar/zelv_packets.h"

namespace zelvar::test_packets {

using Bytes = std::vector<uint8_t>;

// Header fields shared by data and message packets.
struct HeaderSpec {
  uint8_t major_version = kZelvMajorVersion;
  uint8_t minor_version = kZelvMinorVersion;
  double start_time_us = 1.0e6;
  uint8_t lidar_mode = 3;
  uint64_t idx = 1;
  uint16_t sub_idx = 0;
  uint32_t return_mode = kZelvReturnModeSingle;  // spherical types: 1 one return, 2 or 3 two returns
  bool scan_half = false;
  bool last_sub_frame = false;
};

// One point slot of a spherical block. distance in raw units (5 mm for type 1, 2.5 mm for types 5, 7, 9); 0 is
// an empty slot. intensity keeps its low 8 bits for type 1.
struct SlotSpec {
  uint32_t distance = 0;
  uint16_t intensity = 0;
  bool second_return = false;
  uint16_t extra_value = 0;  // types 5, 7, 9 only
};

// One spherical block (types 1, 5, 7, 9). Deltas are relative to channel 0 and must fit their bit widths (the
// builder aborts otherwise).
struct BlockSpec {
  int16_t horizontal_angle = 0;
  int16_t vertical_angle = 0;
  uint16_t time_offset_10us = 0;
  uint16_t block_tag = 0;  // 14 bits
  uint16_t scan_line = 0;  // 9 bits
  uint8_t facet = 0;       // 3 bits
  int16_t h_angle_diff[3] = {0, 0, 0};  // channels 1..3
  int16_t v_angle_diff[3] = {0, 0, 0};
  SlotSpec slots[2][4] = {};  // [return][channel]; the second return is used with return modes 2 and 3
};

// One Cartesian point (types 4, 6, 8, 10).
struct XyzSpec {
  float x = 0, y = 0, z = 0, distance = 0;
  uint16_t time_offset_10us = 0;
  uint16_t scan_line = 0;  // type 4: scan_line; types 6, 8, 10: scan_row
  uint8_t facet = 0;
  uint8_t channel = 0;
  uint8_t return_index = 0;
  uint16_t block_tag = 0;
  uint16_t intensity = 0;
  uint16_t ring_id = 0;
};

// Status packet contents beyond the header (everything else is zero).
struct StatusSpec {
  uint8_t major_version = kZelvMajorVersion;
  uint8_t minor_version = kZelvMinorVersion;
  double start_time_us = 1.0e6;
  std::vector<uint32_t> fault_ids;  // bits to set (0..191)
  uint64_t total_frame = 0;
  uint64_t point_sent = 0;
};

// Item size of `type` for a return mode (0 for message types and invalid combinations).
uint16_t item_size_for(uint32_t type, uint32_t return_mode);

// A data packet of `type` with `item_number` zeroed items (spherical: every slot empty).
Bytes make_data_packet(uint32_t type, uint32_t item_number, const HeaderSpec& header = {});

// A spherical packet (type 1, 5, 7 or 9) of the given blocks.
Bytes make_sphere_packet(uint32_t type, const std::vector<BlockSpec>& blocks, const HeaderSpec& header = {});

// A Cartesian packet (type 4, 6, 8 or 10) of the given points.
Bytes make_xyz_packet(uint32_t type, const std::vector<XyzSpec>& points, const HeaderSpec& header = {});

// A message packet (type 2 or 3): item of 40 + max(text length + 1, 1) bytes, text NUL-terminated.
Bytes make_message_packet(uint32_t level, uint32_t code, const std::string& text, uint32_t type = kZelvItemTypeMessage,
                          const HeaderSpec& header = {});

// A 674-byte status packet.
Bytes make_status_packet(const StatusSpec& spec = {});

// A synthetic frame of `sub_frames` spherical packets of `blocks_per_packet` blocks: sub_idx 0.., the last one
// flagged last_sub_frame, start times 100 us apart from header.start_time_us, every slot filled with a
// deterministic non-zero distance (a ring at 10 m to 40 m) sweeping the horizontal angle.
std::vector<Bytes> make_frame(uint32_t type, uint64_t idx, uint32_t sub_frames, uint32_t blocks_per_packet,
                              const HeaderSpec& header = {});

// The protocol-1 form of a current data or message packet (54-byte header, items from 54, size - 16, version 1.0)
// and of a status packet (598 bytes, version 1.0), with their checksums.
Bytes to_protocol_v1(const Bytes& current_packet);

// A raw-data datagram: the 10-byte big-endian header, then the payload.
Bytes make_raw4_datagram(const Raw4UdpHeader& header, const std::string& payload);

// Sets the checksum again after the bytes were changed (uses the packet's own size field).
void reseal(Bytes& packet);

// Views of a built packet (the vector must outlive them and not be resized).
inline ZelvDataPacket* as_data(Bytes& packet) { return reinterpret_cast<ZelvDataPacket*>(packet.data()); }
inline const ZelvDataPacket* as_data(const Bytes& packet) {
  return reinterpret_cast<const ZelvDataPacket*>(packet.data());
}
inline ZelvStatusPacket* as_status(Bytes& packet) { return reinterpret_cast<ZelvStatusPacket*>(packet.data()); }
inline const ZelvStatusPacket* as_status(const Bytes& packet) {
  return reinterpret_cast<const ZelvStatusPacket*>(packet.data());
}

// All packets of a list concatenated, as a recorded point-cloud stream file holds them.
Bytes concat(const std::vector<Bytes>& packets);

}  // namespace zelvar::test_packets
