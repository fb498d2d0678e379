// Wire records of the Zelvar LiDAR: data, message and status packets, their items, and the raw-data UDP header.
//
// Every record is packed (alignment 1) and little-endian, exactly as it travels over UDP, over the TCP point-cloud
// stream and in recorded files; a packet buffer may be viewed as one of these records once its length is known to
// cover it. Bit-level fields use bit-fields in declaration order, which this library's compilers (GCC and Clang on
// little-endian targets) allocate from the lowest bit up, packed across byte boundaries; the static_asserts below
// and the byte tests of the packet library pin that layout.
//
// Accessing members of a packed record through the record is fine; taking the address of a multi-byte member is
// not (it may be unaligned): copy the value instead.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the Zelvar packet records are defined for little-endian targets"
#endif

#define ZELV_PACKED __attribute__((packed))

namespace zelvar {

// Magic numbers of ZelvCommonHeader::magic.
constexpr uint16_t kZelvDataMagic = 0x176A;    // data and message packets
constexpr uint16_t kZelvStatusMagic = 0x186B;  // status packets

// Protocol version this library speaks (major 1 is accepted through the protocol-1 adaptation).
constexpr uint8_t kZelvMajorVersion = 2;
constexpr uint8_t kZelvMinorVersion = 1;

// Largest packet the library handles (the size of one packet-pool buffer).
constexpr size_t kMaxPacketSize = 65536;

// Item types (ZelvDataPacket::type). 0 and values above 10 are invalid.
constexpr uint32_t kZelvItemTypeSphere = 1;       // ZelvBlock1 / ZelvBlock2, converts to 4
constexpr uint32_t kZelvItemTypeMessage = 2;      // MessageItem
constexpr uint32_t kZelvItemTypeMessageLog = 3;   // MessageItem, handled like 2
constexpr uint32_t kZelvItemTypeXyz = 4;          // ZelvXyzPoint
constexpr uint32_t kZelvItemTypeEnSphereA = 5;    // ZelvEnBlock1 / ZelvEnBlock2, converts to 6
constexpr uint32_t kZelvItemTypeEnXyzA = 6;       // ZelvEnXyzPoint
constexpr uint32_t kZelvItemTypeEnSphereB = 7;    // converts to 8
constexpr uint32_t kZelvItemTypeEnXyzB = 8;
constexpr uint32_t kZelvItemTypeEnSphereC = 9;    // converts to 10
constexpr uint32_t kZelvItemTypeEnXyzC = 10;
constexpr uint32_t kZelvItemTypeMax = 10;

constexpr bool zelv_is_sphere_type(uint32_t type) {
  return type == kZelvItemTypeSphere || type == kZelvItemTypeEnSphereA || type == kZelvItemTypeEnSphereB ||
         type == kZelvItemTypeEnSphereC;
}
constexpr bool zelv_is_en_sphere_type(uint32_t type) {
  return type == kZelvItemTypeEnSphereA || type == kZelvItemTypeEnSphereB || type == kZelvItemTypeEnSphereC;
}
constexpr bool zelv_is_xyz_type(uint32_t type) {
  return type == kZelvItemTypeXyz || type == kZelvItemTypeEnXyzA || type == kZelvItemTypeEnXyzB ||
         type == kZelvItemTypeEnXyzC;
}
constexpr bool zelv_is_en_xyz_type(uint32_t type) {
  return type == kZelvItemTypeEnXyzA || type == kZelvItemTypeEnXyzB || type == kZelvItemTypeEnXyzC;
}
constexpr bool zelv_is_message_type(uint32_t type) {
  return type == kZelvItemTypeMessage || type == kZelvItemTypeMessageLog;
}
// The Cartesian type a spherical type converts to (1 -> 4, 5 -> 6, 7 -> 8, 9 -> 10). Only for spherical types.
constexpr uint32_t zelv_xyz_type_of(uint32_t sphere_type) {
  return sphere_type == kZelvItemTypeSphere ? kZelvItemTypeXyz : sphere_type + 1;
}

// Return modes (bits 2..4 of ZelvDataPacket::flags). Every other value is rejected by the data-packet check.
constexpr uint32_t kZelvReturnModeSingle = 1;  // one return per channel
constexpr uint32_t kZelvReturnModeDualA = 2;   // two returns per channel
constexpr uint32_t kZelvReturnModeDualB = 3;   // two returns per channel

// Bits of ZelvDataPacket::flags.
constexpr uint16_t kZelvFlagScanHalf = 0x0001;
constexpr uint16_t kZelvFlagReturnModeMask = 0x001C;
constexpr unsigned kZelvFlagReturnModeShift = 2;
constexpr uint16_t kZelvFlagTwoReturnsMask = 0x0018;  // any of these set: two returns per channel
constexpr uint16_t kZelvFlagLastSubFrame = 0x0080;

// Fault ids of the 192-bit fault set of ZelvStatusPacket.
constexpr uint32_t kZelvFaultIdCount = 192;
constexpr uint32_t kZelvFaultIdGalvoMirror = 57;
constexpr uint32_t kZelvFaultIdMaxDistance = 58;

// Begins every packet (26 bytes).
struct ZELV_PACKED ZelvCommonHeader {
  uint16_t magic;          // kZelvDataMagic or kZelvStatusMagic
  uint8_t major_version;   // 2 (1 through the adaptation)
  uint8_t minor_version;   // 1
  uint8_t reserved_4[2];   // not interpreted
  uint32_t checksum;       // CRC-32C over bytes 0..5 and 10..size-1
  uint32_t size;           // whole packet, header included
  uint8_t reserved_14[2];  // not interpreted
  double start_time_us;    // time base of the packet in microseconds
  uint8_t lidar_mode;      // handed to the ring-id converter
  uint8_t reserved_25;     // not interpreted
};

// Byte range of the checksum field, which the checksum leaves out.
constexpr size_t kZelvChecksumOffset = 6;
constexpr size_t kZelvChecksumSize = 4;

// Data and message packets (magic kZelvDataMagic): 70-byte header, then item_number items of item_size bytes.
struct ZELV_PACKED ZelvDataPacket {
  ZelvCommonHeader common;
  uint64_t idx;             // frame index, +1 per frame
  uint16_t sub_idx;         // sub-frame index within the frame, from 0
  uint8_t reserved_36[2];   // not interpreted
  uint32_t type : 8;        // item type 1..10
  uint32_t item_number : 24;
  uint16_t item_size;       // bytes per item
  uint8_t reserved_44[4];   // not interpreted
  uint16_t flags;           // bit 0 scan_half, bits 2..4 return_mode, bit 7 last_sub_frame
  uint8_t reserved_50[20];  // not interpreted

  uint32_t scan_half() const { return flags & kZelvFlagScanHalf; }
  uint32_t return_mode() const { return (flags & kZelvFlagReturnModeMask) >> kZelvFlagReturnModeShift; }
  bool last_sub_frame() const { return (flags & kZelvFlagLastSubFrame) != 0; }
  // Returns per channel for code that only needs the count: 2 when flags AND 0x18 is not zero, else 1.
  uint32_t returns_per_channel() const { return (flags & kZelvFlagTwoReturnsMask) != 0 ? 2u : 1u; }

  void set_scan_half(bool on) {
    flags = static_cast<uint16_t>(on ? (flags | kZelvFlagScanHalf) : (flags & ~kZelvFlagScanHalf));
  }
  void set_return_mode(uint32_t mode) {
    flags = static_cast<uint16_t>((flags & ~kZelvFlagReturnModeMask) |
                                  ((mode << kZelvFlagReturnModeShift) & kZelvFlagReturnModeMask));
  }
  void set_last_sub_frame(bool on) {
    flags = static_cast<uint16_t>(on ? (flags | kZelvFlagLastSubFrame) : (flags & ~kZelvFlagLastSubFrame));
  }

  // The items (offset 70). The caller knows the packet's buffer holds them.
  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this) + sizeof(ZelvDataPacket); }
  const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(ZelvDataPacket); }
  // Item i as record T (T one of the item records below, matching item_size).
  template <typename T>
  T* item(uint32_t i) {
    return reinterpret_cast<T*>(payload() + static_cast<size_t>(i) * item_size);
  }
  template <typename T>
  const T* item(uint32_t i) const {
    return reinterpret_cast<const T*>(payload() + static_cast<size_t>(i) * item_size);
  }
};

constexpr size_t kZelvDataHeaderSize = 70;

// ---- Type 1: spherical blocks of four channels -------------------------------------------------------------------

// Head of a type-1 block (17 bytes).
struct ZELV_PACKED ZelvBlock1Head {
  int16_t horizontal_angle;   // channel 0, counts of pi/32768 rad
  int16_t vertical_angle;     // channel 0
  uint16_t time_offset_10us;  // block time in 10-us units
  uint16_t block_tag : 14;    // copied into each point
  uint16_t reserved_tag : 2;  // not interpreted
  // 72-bit field over bytes 8..16
  uint64_t scan_line : 9;
  int64_t h_angle_diff_1 : 9;   // horizontal angle of channel 1 minus that of channel 0
  int64_t h_angle_diff_2 : 10;  // channel 2
  int64_t h_angle_diff_3 : 11;  // channel 3
  int64_t v_angle_diff_1 : 8;   // vertical deltas (plus the fixed channel offset of the conversion)
  int64_t v_angle_diff_2 : 9;
  int64_t v_angle_diff_3 : 9;   // bits 56..64
  uint64_t attr_a : 2;          // bits 65..66, copied into ZelvXyzPoint::block_attr_a
  uint64_t facet : 3;           // bits 67..69
  uint64_t attr_b : 1;          // bit 70, copied into ZelvXyzPoint::block_attr_b
  uint64_t reserved_71 : 1;     // not interpreted
};

// One type-1 point slot (one u32).
struct ZELV_PACKED Block1Point {
  uint32_t distance : 17;  // units of 5 mm; 0: no return in this slot
  uint32_t intensity : 8;
  uint32_t second_return : 1;
  uint32_t attr_a : 2;  // copied into ZelvXyzPoint::point_attr_a
  uint32_t attr_b : 4;  // copied into ZelvXyzPoint::point_attr_b
};

// Type-1 block with one return (item_size 33) and with two returns (item_size 49): points[r][c] at 17 + 16r + 4c.
struct ZELV_PACKED ZelvBlock1 {
  ZelvBlock1Head header;
  Block1Point points[4];
};
struct ZELV_PACKED ZelvBlock2 {
  ZelvBlock1Head header;
  Block1Point points[2][4];
};

constexpr double kZelvBlock1DistanceUnitM = 0.005;

// ---- Types 5, 7, 9: enhanced spherical blocks --------------------------------------------------------------------

// Head of an enhanced block (18 bytes).
struct ZELV_PACKED ZelvEnBlock1Head {
  int16_t horizontal_angle;
  int16_t vertical_angle;
  uint16_t time_offset_10us;
  // u64 of angle deltas at offset 6
  int64_t h_angle_diff_1 : 11;
  int64_t h_angle_diff_2 : 11;
  int64_t h_angle_diff_3 : 12;
  int64_t v_angle_diff_1 : 10;
  int64_t v_angle_diff_2 : 10;
  int64_t v_angle_diff_3 : 10;
  // u16 at offset 14
  uint16_t block_tag : 14;
  uint16_t reserved_tag : 2;
  // u16 at offset 16
  uint16_t scan_line : 9;
  uint16_t attr_a : 2;  // copied into ZelvEnXyzPoint::block_attr_a
  uint16_t facet : 3;
  uint16_t reserved_16 : 2;
};

// One enhanced point slot (8 bytes).
struct ZELV_PACKED EnBlock1Point {
  uint16_t intensity;
  uint16_t extra_value;  // carried into ZelvEnXyzPoint
  // u32 at offset 4
  uint32_t attr_a : 7;  // copied into ZelvEnXyzPoint::point_attr_a
  uint32_t second_return : 1;
  uint32_t distance : 19;  // units of 2.5 mm; 0: no return in this slot
  uint32_t attr_b : 2;     // copied into ZelvEnXyzPoint::point_attr_b
  uint32_t attr_c : 1;     // copied into ZelvEnXyzPoint::point_attr_c
  uint32_t reserved_30 : 2;
};

// Enhanced block with one return (item_size 50) and with two returns (82): points[r][c] at 18 + 32r + 8c.
struct ZELV_PACKED ZelvEnBlock1 {
  ZelvEnBlock1Head header;
  EnBlock1Point points[4];
};
struct ZELV_PACKED ZelvEnBlock2 {
  ZelvEnBlock1Head header;
  EnBlock1Point points[2][4];
};

constexpr double kZelvEnBlock1DistanceUnitM = 0.0025;

// ---- Cartesian points --------------------------------------------------------------------------------------------

// Type 4 (26 bytes).
struct ZELV_PACKED ZelvXyzPoint {
  float x;  // metres, the sensor's vertical axis
  float y;  // metres
  float z;  // metres, the forward axis
  float distance;
  uint16_t time_offset_10us;
  // 48-bit field at offset 18
  uint64_t scan_line : 9;
  uint64_t block_attr_a : 2;  // block head bits 65..66
  uint64_t facet : 3;
  uint64_t return_index : 1;  // which return slot of the block
  uint64_t block_attr_b : 1;  // block head bit 70
  uint64_t second_return : 1;
  uint64_t block_tag : 14;
  uint64_t intensity : 8;
  uint64_t reserved_39 : 1;   // always 0
  uint64_t point_attr_a : 2;  // point bits 26..27
  uint64_t point_attr_b : 4;  // point bits 28..31
  uint64_t channel : 2;
  uint16_t ring_id;  // not written when no ring-id converter is used
};

// Types 6, 8, 10 (30 bytes).
struct ZELV_PACKED ZelvEnXyzPoint {
  float x;
  float y;
  float z;
  float distance;
  uint16_t time_offset_10us;
  // u32 at offset 18
  uint32_t scan_row : 10;
  uint32_t block_attr_a : 2;  // head u16 at 16, bits 9..10
  uint32_t facet : 3;
  uint32_t return_index : 1;
  uint32_t block_tag : 14;
  uint32_t point_attr_b : 2;  // point bits 27..28
  uint16_t intensity;
  uint16_t extra_value;
  // u16 at offset 26
  uint16_t point_attr_a : 7;  // point bits 0..6
  uint16_t second_return : 1;
  uint16_t channel : 3;
  uint16_t point_attr_c : 1;  // point bit 29
  uint16_t reserved_12 : 4;   // not assigned by the conversion
  uint16_t ring_id;
};

// ---- Message packets (types 2 and 3) -----------------------------------------------------------------------------

// The one item of a message packet (offset 70). Its size is item_size (at least 41); the text fills the
// item_size - 40 bytes from `content` on.
struct ZELV_PACKED MessageItem {
  uint32_t size;  // equals item_size
  uint8_t reserved_4[12];
  uint32_t level;  // handed to the message callback
  uint32_t code;
  uint8_t reserved_24[16];
  char content[1];  // first byte of the text
};

constexpr size_t kZelvMessageItemHeaderSize = 40;
constexpr size_t kZelvMessageItemMinSize = 41;

// ---- Status packets ----------------------------------------------------------------------------------------------

// Counters part of the status packet (offset 86 .. 329).
struct ZELV_PACKED ZelvStatusCounters {
  uint64_t point_data_packet_sent;
  uint64_t point_sent;
  uint64_t message_packet_sent;
  uint64_t raw_data_read;
  uint64_t total_frame;
  uint64_t total_polygon_rotation;
  uint64_t total_polygon_facet;
  uint32_t power_up_time_in_second;
  uint32_t process_up_time_in_second;
  uint32_t lose_ptp_sync;
  uint32_t bad_data[4];
  uint32_t data_drop[8];
  uint32_t signals[8];
  uint16_t latency_10us_average[6];
  uint16_t latency_10us_variation[6];
  uint16_t latency_10us_max[6];
  uint32_t big_latency_frame;
  uint32_t bad_frame;
  uint32_t big_gap_frame;
  uint32_t small_gap_frame;
  uint16_t cpu_percentage;
  uint16_t mem_percentage;
  uint16_t motor[5];  // counters
  uint16_t galvo[5];  // counters
  uint16_t netstat_speed[2];  // kB/s, receive then transmit
  uint16_t netstat_drop[2];   // receive then transmit
  uint16_t netstat_err[2];    // receive then transmit
  uint16_t sys_cpu_percentage[4];
};

// Sensor readings part of the status packet (offset 406 .. 501).
struct ZELV_PACKED ZelvStatusSensorReadings {
  int16_t t_fpga;
  int16_t t_laser;
  int16_t t_adc;
  int16_t t_board;
  int16_t t_det[4];
  int16_t t_other[3];
  uint16_t heater_ma;
  uint32_t m_rpm;
  uint32_t g_fpm;
  uint64_t m_total;
  uint64_t g_total;
  uint16_t moisture[2];
  uint16_t window_blockage[2];
  uint16_t motor[6];  // sensor readings
  uint16_t galvo[6];  // sensor readings
  uint16_t laser[6];
  uint16_t galvo_client[2];  // written by the client: a code (printed in hex), then a count
};

// Status packet (magic kZelvStatusMagic, exactly 674 bytes). Fault ids 0..63 are in_faults, 64..95 in_faults_64,
// 96..159 in_faults_96, 160..191 in_faults_160.
struct ZELV_PACKED ZelvStatusPacket {
  ZelvCommonHeader common;
  uint8_t reserved_26[44];
  uint64_t in_faults;     // fault ids 0..63
  uint32_t in_faults_64;  // fault ids 64..95
  uint8_t reserved_82[4];
  ZelvStatusCounters counters;
  uint8_t reserved_330[76];
  ZelvStatusSensorReadings sensor_readings;
  uint8_t reserved_502[96];
  uint64_t in_faults_96;   // fault ids 96..159
  uint32_t in_faults_160;  // fault ids 160..191
  uint8_t reserved_610[64];
};

constexpr size_t kZelvStatusPacketSize = 674;

// ---- Raw-data UDP stream -----------------------------------------------------------------------------------------

// The 10 bytes at the start of every raw-data datagram, as they travel (big-endian). Use
// ZelvDataPacketUtils::raw4_header_parse / raw4_header_build to convert from and to Raw4UdpHeader.
struct ZELV_PACKED Raw4UdpWireHeader {
  uint8_t msg_id_be[4];
  uint8_t packet_type;
  uint8_t seq_no_be[4];
  uint8_t aux;
};

// Packet types of the raw-data stream.
constexpr uint32_t kRaw4PacketTypeSerialNumber = 0;  // serial-number text
constexpr uint32_t kRaw4PacketTypeCause = 1;         // cause text
constexpr uint32_t kRaw4PacketTypeData = 2;          // data chunk

// The raw-data header parsed into host values.
struct Raw4UdpHeader {
  static constexpr size_t kHeaderSize = 10;
  uint32_t msg_id;       // stream identifier
  uint32_t packet_type;  // kRaw4PacketType*
  uint32_t seq_no;       // previous + 1 unless a datagram was lost
  uint32_t aux;          // on a data chunk, 1 marks the last chunk of a recording
};

// ---- Layout pins: the LiDAR, recorded files and the server read these exact bytes ---------------------------------

static_assert(sizeof(ZelvCommonHeader) == 26, "common header is 26 bytes on the wire");
static_assert(offsetof(ZelvCommonHeader, magic) == 0 && offsetof(ZelvCommonHeader, major_version) == 2 &&
                  offsetof(ZelvCommonHeader, minor_version) == 3 && offsetof(ZelvCommonHeader, checksum) == 6 &&
                  offsetof(ZelvCommonHeader, size) == 10 && offsetof(ZelvCommonHeader, start_time_us) == 16 &&
                  offsetof(ZelvCommonHeader, lidar_mode) == 24 && offsetof(ZelvCommonHeader, reserved_25) == 25,
              "common header field offsets");
static_assert(offsetof(ZelvCommonHeader, checksum) == kZelvChecksumOffset, "checksum field position");

static_assert(sizeof(ZelvDataPacket) == kZelvDataHeaderSize, "items start at offset 70");
static_assert(offsetof(ZelvDataPacket, idx) == 26 && offsetof(ZelvDataPacket, sub_idx) == 34 &&
                  offsetof(ZelvDataPacket, reserved_36) == 36 && offsetof(ZelvDataPacket, item_size) == 42 &&
                  offsetof(ZelvDataPacket, reserved_44) == 44 && offsetof(ZelvDataPacket, flags) == 48 &&
                  offsetof(ZelvDataPacket, reserved_50) == 50,
              "data header field offsets (type/item_number is the u32 at 38)");

static_assert(sizeof(ZelvBlock1Head) == 17, "type-1 block head");
static_assert(offsetof(ZelvBlock1Head, horizontal_angle) == 0 && offsetof(ZelvBlock1Head, vertical_angle) == 2 &&
                  offsetof(ZelvBlock1Head, time_offset_10us) == 4,
              "type-1 block head offsets (tag u16 at 6, 72-bit field at 8)");
static_assert(sizeof(Block1Point) == 4, "type-1 point slot");
static_assert(sizeof(ZelvBlock1) == 33 && offsetof(ZelvBlock1, points) == 17, "type-1 block, one return");
static_assert(sizeof(ZelvBlock2) == 49 && offsetof(ZelvBlock2, points) == 17, "type-1 block, two returns");

static_assert(sizeof(ZelvEnBlock1Head) == 18, "enhanced block head");
static_assert(offsetof(ZelvEnBlock1Head, horizontal_angle) == 0 && offsetof(ZelvEnBlock1Head, vertical_angle) == 2 &&
                  offsetof(ZelvEnBlock1Head, time_offset_10us) == 4,
              "enhanced block head offsets (deltas u64 at 6, tag u16 at 14, line u16 at 16)");
static_assert(sizeof(EnBlock1Point) == 8 && offsetof(EnBlock1Point, intensity) == 0 &&
                  offsetof(EnBlock1Point, extra_value) == 2,
              "enhanced point slot (bit field u32 at 4)");
static_assert(sizeof(ZelvEnBlock1) == 50 && offsetof(ZelvEnBlock1, points) == 18, "enhanced block, one return");
static_assert(sizeof(ZelvEnBlock2) == 82 && offsetof(ZelvEnBlock2, points) == 18, "enhanced block, two returns");

static_assert(sizeof(ZelvXyzPoint) == 26, "type-4 point");
static_assert(offsetof(ZelvXyzPoint, x) == 0 && offsetof(ZelvXyzPoint, y) == 4 && offsetof(ZelvXyzPoint, z) == 8 &&
                  offsetof(ZelvXyzPoint, distance) == 12 && offsetof(ZelvXyzPoint, time_offset_10us) == 16 &&
                  offsetof(ZelvXyzPoint, ring_id) == 24,
              "type-4 point offsets (48-bit field at 18)");
static_assert(sizeof(ZelvEnXyzPoint) == 30, "type-6/8/10 point");
static_assert(offsetof(ZelvEnXyzPoint, x) == 0 && offsetof(ZelvEnXyzPoint, y) == 4 &&
                  offsetof(ZelvEnXyzPoint, z) == 8 && offsetof(ZelvEnXyzPoint, distance) == 12 &&
                  offsetof(ZelvEnXyzPoint, time_offset_10us) == 16 && offsetof(ZelvEnXyzPoint, intensity) == 22 &&
                  offsetof(ZelvEnXyzPoint, extra_value) == 24 && offsetof(ZelvEnXyzPoint, ring_id) == 28,
              "type-6/8/10 point offsets (u32 bits at 18, u16 bits at 26)");

static_assert(offsetof(MessageItem, size) == 0 && offsetof(MessageItem, level) == 16 &&
                  offsetof(MessageItem, code) == 20 && offsetof(MessageItem, content) == kZelvMessageItemHeaderSize,
              "message item: level at packet offset 86, code at 90, text at 110");
static_assert(sizeof(MessageItem) == kZelvMessageItemMinSize, "smallest message item");

static_assert(sizeof(ZelvStatusCounters) == 330 - 86, "status counters span 86..329");
static_assert(sizeof(ZelvStatusSensorReadings) == 502 - 406, "status sensor readings span 406..501");
static_assert(sizeof(ZelvStatusPacket) == kZelvStatusPacketSize, "status packet is 674 bytes");
static_assert(offsetof(ZelvStatusPacket, in_faults) == 70 && offsetof(ZelvStatusPacket, in_faults_64) == 78 &&
                  offsetof(ZelvStatusPacket, counters) == 86 && offsetof(ZelvStatusPacket, reserved_330) == 330 &&
                  offsetof(ZelvStatusPacket, sensor_readings) == 406 &&
                  offsetof(ZelvStatusPacket, reserved_502) == 502 && offsetof(ZelvStatusPacket, in_faults_96) == 598 &&
                  offsetof(ZelvStatusPacket, in_faults_160) == 606 && offsetof(ZelvStatusPacket, reserved_610) == 610,
              "status packet offsets");
static_assert(86 + offsetof(ZelvStatusCounters, point_sent) == 94 &&
                  86 + offsetof(ZelvStatusCounters, message_packet_sent) == 102 &&
                  86 + offsetof(ZelvStatusCounters, raw_data_read) == 110 &&
                  86 + offsetof(ZelvStatusCounters, total_frame) == 118 &&
                  86 + offsetof(ZelvStatusCounters, total_polygon_rotation) == 126 &&
                  86 + offsetof(ZelvStatusCounters, total_polygon_facet) == 134 &&
                  86 + offsetof(ZelvStatusCounters, power_up_time_in_second) == 142 &&
                  86 + offsetof(ZelvStatusCounters, process_up_time_in_second) == 146 &&
                  86 + offsetof(ZelvStatusCounters, lose_ptp_sync) == 150 &&
                  86 + offsetof(ZelvStatusCounters, bad_data) == 154 &&
                  86 + offsetof(ZelvStatusCounters, data_drop) == 170 &&
                  86 + offsetof(ZelvStatusCounters, signals) == 202 &&
                  86 + offsetof(ZelvStatusCounters, latency_10us_average) == 234 &&
                  86 + offsetof(ZelvStatusCounters, latency_10us_variation) == 246 &&
                  86 + offsetof(ZelvStatusCounters, latency_10us_max) == 258 &&
                  86 + offsetof(ZelvStatusCounters, big_latency_frame) == 270 &&
                  86 + offsetof(ZelvStatusCounters, bad_frame) == 274 &&
                  86 + offsetof(ZelvStatusCounters, big_gap_frame) == 278 &&
                  86 + offsetof(ZelvStatusCounters, small_gap_frame) == 282 &&
                  86 + offsetof(ZelvStatusCounters, cpu_percentage) == 286 &&
                  86 + offsetof(ZelvStatusCounters, mem_percentage) == 288 &&
                  86 + offsetof(ZelvStatusCounters, motor) == 290 && 86 + offsetof(ZelvStatusCounters, galvo) == 300 &&
                  86 + offsetof(ZelvStatusCounters, netstat_speed) == 310 &&
                  86 + offsetof(ZelvStatusCounters, netstat_drop) == 314 &&
                  86 + offsetof(ZelvStatusCounters, netstat_err) == 318 &&
                  86 + offsetof(ZelvStatusCounters, sys_cpu_percentage) == 322,
              "status counter offsets");
static_assert(406 + offsetof(ZelvStatusSensorReadings, t_laser) == 408 &&
                  406 + offsetof(ZelvStatusSensorReadings, t_adc) == 410 &&
                  406 + offsetof(ZelvStatusSensorReadings, t_board) == 412 &&
                  406 + offsetof(ZelvStatusSensorReadings, t_det) == 414 &&
                  406 + offsetof(ZelvStatusSensorReadings, t_other) == 422 &&
                  406 + offsetof(ZelvStatusSensorReadings, heater_ma) == 428 &&
                  406 + offsetof(ZelvStatusSensorReadings, m_rpm) == 430 &&
                  406 + offsetof(ZelvStatusSensorReadings, g_fpm) == 434 &&
                  406 + offsetof(ZelvStatusSensorReadings, m_total) == 438 &&
                  406 + offsetof(ZelvStatusSensorReadings, g_total) == 446 &&
                  406 + offsetof(ZelvStatusSensorReadings, moisture) == 454 &&
                  406 + offsetof(ZelvStatusSensorReadings, window_blockage) == 458 &&
                  406 + offsetof(ZelvStatusSensorReadings, motor) == 462 &&
                  406 + offsetof(ZelvStatusSensorReadings, galvo) == 474 &&
                  406 + offsetof(ZelvStatusSensorReadings, laser) == 486 &&
                  406 + offsetof(ZelvStatusSensorReadings, galvo_client) == 498,
              "status sensor reading offsets");

static_assert(sizeof(Raw4UdpWireHeader) == Raw4UdpHeader::kHeaderSize && offsetof(Raw4UdpWireHeader, packet_type) == 4 &&
                  offsetof(Raw4UdpWireHeader, seq_no_be) == 5 && offsetof(Raw4UdpWireHeader, aux) == 9,
              "raw-data header is 10 bytes");

}  // namespace zelvar
