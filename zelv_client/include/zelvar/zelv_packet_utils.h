// Checks and helpers on Zelvar packets: sanity checks, the CRC-32C checksum, point counts, status printing, fault
// bits, frame continuity, the raw-data header, and the conversion to Cartesian points.
//
// Every function is static and may be called from any thread at once on different packets. The only shared
// state is the process-wide count of packets with a newer minor version (atomic). Nothing here allocates, except
// convert_to_xyz_pointcloud_malloced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvar/zelv_packets.h"

// Ring-id lookup used by the conversion (defined with the ring-id converter).
class RingIdConverterInterface;

namespace zelvar {

// State of ZelvDataPacketUtils::check_frame_continuity for one packet stream. Owned by one caller; start it
// zero-initialised (FrameContinuityTracker tracker{};).
struct FrameContinuityTracker {
  uint64_t current_frame_;     // last frame index seen
  int64_t expect_frame;        // below 1: no frame expected yet
  uint32_t current_sub_frame;  // last sub-frame index seen
  int32_t expect_sub_frame;    // below 1: no sub-frame expected
  uint8_t frame_done;          // the last sub-frame of current_frame_ was seen
  uint64_t frames;             // frames seen
  uint64_t frames_missed;      // sum of skipped frame indexes
  uint64_t miss_events;        // missing last packets and sub-frame mismatches
  uint64_t last_packet_misses;
  uint64_t sub_frames_missed;  // sum of skipped sub-frame indexes
  uint64_t empty_sub_frames;
};

// What a packet check found: a packet that passes, one this library does not read (magic, size, type, item
// layout or version), or a well-formed one whose CRC-32C does not match.
enum class ZelvPacketVerdict { kOk, kBadHeader, kBadChecksum };

// Why convert_to_xyz_pointcloud would refuse a source packet before writing anything.
enum class ZelvConversionRefusal {
  kNone,                   // it converts
  kNotSphericalType,       // a Cartesian (or other) type: nothing to convert
  kInvalidPacket,          // fails check_data_packet
  kScanLineOutsideTables,  // a block's scan line or scan row lies outside the row or correction tables
};
const char* to_string(ZelvConversionRefusal refusal);

class ZelvDataPacketUtils {
 public:
  ZelvDataPacketUtils() = delete;

  // Data or message packet. buffer_size is the number of bytes the caller holds (0: none given, the caller vouches
  // for `size` bytes). True when every test passes; otherwise one warning line names the first failing test.
  static bool check_data_packet(const ZelvDataPacket* pkt, size_t buffer_size);
  // Status packet, as check_data_packet.
  static bool check_status_packet(const ZelvStatusPacket* pkt, size_t buffer_size);
  // The same tests, saying which kind of test failed first (the checksum is tested last).
  static ZelvPacketVerdict classify_data_packet(const ZelvDataPacket* pkt, size_t buffer_size);
  static ZelvPacketVerdict classify_status_packet(const ZelvStatusPacket* pkt, size_t buffer_size);
  // The tests of check_data_packet but the checksum's: for a packet whose checksum was just set from its bytes.
  static bool check_data_packet_layout(const ZelvDataPacket* pkt, size_t buffer_size);

  // The packet's CRC-32C: bytes 0..5 then 10..size-1. `size` bytes must be readable; size must be at least 26.
  static uint32_t calc_checksum(const ZelvCommonHeader* pkt);
  // Computes the checksum over the packet as it stands (set `size` first) and stores it.
  static void set_checksum(ZelvCommonHeader* pkt);
  static void set_checksum(ZelvDataPacket* pkt) { set_checksum(&pkt->common); }
  static void set_checksum(ZelvStatusPacket* pkt) { set_checksum(&pkt->common); }
  // True when the stored checksum matches; logs "checksum mismatch 0x%x vs 0x%x" (stored, computed) at level 4
  // otherwise. A `size` below 26 never matches.
  static bool check_checksum(const ZelvCommonHeader* pkt);
  static bool check_checksum(const ZelvDataPacket* pkt) { return check_checksum(&pkt->common); }
  static bool check_checksum(const ZelvStatusPacket* pkt) { return check_checksum(&pkt->common); }

  // Points a conversion produces: types 1, 5, 7, 9 the slots whose distance is not 0; types 4, 6, 8, 10
  // item_number. Any other type is fatal ("invalid type %u"). The packet must have passed check_data_packet.
  static uint32_t get_points_count(const ZelvDataPacket* pkt);

  // Writes the "counters: ..." and "sensor_readings: ..." text into buf (NUL-terminated). Returns the length
  // written, buf_size - 1 when the text was cut, -1 for a null buf, or a negative formatting result.
  static int print_status_packet(const ZelvStatusPacket* pkt, char* buf, size_t buf_size);

  // Fault bits: any of the 192 set; the bit of one id (false for ids above 191).
  static bool has_any_fault(const ZelvStatusPacket* pkt);
  static bool has_fault(const ZelvStatusPacket* pkt, uint32_t fault_id);
  // Sets or clears the bit of one id (ids above 191 are ignored). The caller sets the checksum again.
  static void set_fault(ZelvStatusPacket* pkt, uint32_t fault_id, bool on);

  // Tracks frame and sub-frame continuity of one stream: 0 in order, -1 a lost last packet or sub-frames, -2
  // frames skipped. Updates the tracker's counters and logs each gap.
  static int check_frame_continuity(FrameContinuityTracker* tracker, const ZelvDataPacket* pkt);

  // Raw-data UDP header (big-endian, 10 bytes). False for a null pointer or fewer than 10 bytes.
  static bool raw4_header_parse(const void* bytes, size_t length, Raw4UdpHeader* out);
  static bool raw4_header_build(const Raw4UdpHeader& header, void* out, size_t length);

  // The HTTP command channel's checksum and its test (forwarded unchanged).
  static uint32_t calc_http_crc32(const char* text, uint32_t length, bool mix);
  static int check_http_crc32(std::string_view reply, const char* prefix = nullptr);

  // Conversion of a spherical packet (types 1, 5, 7, 9) to its Cartesian type (4, 6, 8, 10). Without `append`
  // dest receives a new Cartesian packet; with it the points are appended to the Cartesian packet in dest.
  // dest_size is dest's capacity in bytes. ring_id_converter may be null (ring_id is then not written).
  static bool convert_to_xyz_pointcloud(const ZelvDataPacket* src, ZelvDataPacket* dest, size_t dest_size,
                                        bool append, RingIdConverterInterface* ring_id_converter = nullptr);
  // What a conversion of src would refuse it for (kNone when it converts); logs nothing.
  static ZelvConversionRefusal conversion_refusal(const ZelvDataPacket* src);
  // The same two for a source whose checksum was tested already (check_data_packet): the conversion without
  // `append`, and what it would refuse such a packet for; the source's layout is tested, its checksum not again.
  static bool convert_checked_to_xyz_pointcloud(const ZelvDataPacket* src, ZelvDataPacket* dest, size_t dest_size,
                                                RingIdConverterInterface* ring_id_converter = nullptr);
  static ZelvConversionRefusal checked_conversion_refusal(const ZelvDataPacket* src);
  // Bytes a conversion of src without `append` may write: the header and room for every point its blocks can
  // hold. src must be a spherical packet (types 1, 5, 7, 9) that passed check_data_packet.
  static size_t xyz_pointcloud_size(const ZelvDataPacket* src);
  // Converts into a new buffer from malloc (release it with free); null on failure.
  static ZelvDataPacket* convert_to_xyz_pointcloud_malloced(const ZelvDataPacket* src,
                                                            RingIdConverterInterface* ring_id_converter = nullptr);

  // Number of packets seen so far with major version 2 and a minor version above 1 (process-wide).
  static uint64_t newer_minor_version_count();
};

}  // namespace zelvar
