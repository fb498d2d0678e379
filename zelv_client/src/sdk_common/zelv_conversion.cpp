// Conversion of spherical point packets (types 1, 5, 7, 9) to Cartesian ones (4, 6, 8, 10).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "conversion_tables.h"
#include "zelv_sdk_common/ring_id_converter.h"
#include "zelvar/zelv_packet_utils.h"
#include "zelv_utils/log.h"

// Turns blocks of four channels with one or two returns into a packet holding one Cartesian point
// for each non-empty slot, either as a new packet or behind the points of an existing one. The
// public conversions end in convert(), which checks the source, prepares a Writer and runs the
// loop for type 1 or for the enhanced types. Those loops take angles, sines and corrections from
// the shared tables and store points through the Writer. The destination's own item_number is the
// write position during the loop; its size and checksum follow only after the last point. The
// refusal queries apply the same source tests without converting.
ZELV_LOG_FILE_NAME("zelv_conversion");

namespace zelvar {

namespace {

using conversion::floor_div;
using conversion::floor_mod;
using conversion::Tables;

constexpr uint32_t kMaxItemNumber = 0xFFFFFF;  // 24-bit item_number
// Time offsets count steps of 10 us, while packet start times are in microseconds.
constexpr int kTimeUnitUs = 10;

// Final angles of the four channels, with deltas and channel offsets already added, in the signed
// 16-bit units that index the sine tables.
struct ChannelAngles {
  int16_t h[4];
  int16_t v[4];
};

// Channel 0 is the reference, so its delta is 0, but it still receives its vertical channel
// offset. The template reads the deltas of either head type through their common field names. A
// horizontal angle of 32767 with a delta of 2 wraps to -32767.
template <typename Head>
ChannelAngles channel_angles(const Head& head, uint32_t type) {
  const int32_t h_diff[4] = {0, static_cast<int32_t>(head.h_angle_diff_1), static_cast<int32_t>(head.h_angle_diff_2),
                             static_cast<int32_t>(head.h_angle_diff_3)};
  const int32_t v_diff[4] = {0, static_cast<int32_t>(head.v_angle_diff_1), static_cast<int32_t>(head.v_angle_diff_2),
                             static_cast<int32_t>(head.v_angle_diff_3)};
  ChannelAngles angles;
  for (uint32_t c = 0; c < 4; ++c) {
    // Sums of angles wrap as signed 16-bit values.
    angles.h[c] = static_cast<int16_t>(static_cast<uint16_t>(head.horizontal_angle + h_diff[c]));
    angles.v[c] = static_cast<int16_t>(
        static_cast<uint16_t>(head.vertical_angle + v_diff[c] + conversion::ChannelVOffset(type, c)));
  }
  return angles;
}

// Kept in double so that the table corrections are added before the single rounding to float in
// write_coordinates.
struct Cartesian {
  double x, y, z;
};

// x along the vertical axis, z along angle 0, y across it.
inline Cartesian to_cartesian(const Tables& t, int16_t h, int16_t v, double r) {
  // Negation happens in int because 32768, the magnitude of the lowest 16-bit value, does not fit
  // int16_t. Table indexes therefore run from 0 to 32768 inclusive.
  const int abs_v = v < 0 ? -static_cast<int>(v) : v;
  const int abs_h = h < 0 ? -static_cast<int>(h) : h;
  // The tables cover non-negative angles only. Sine is odd, so its sign is put back here; cosine
  // is even and needs nothing.
  const double sin_v = v < 0 ? -static_cast<double>(t.sin[abs_v]) : static_cast<double>(t.sin[abs_v]);
  const double sin_h = h < 0 ? -static_cast<double>(t.sin[abs_h]) : static_cast<double>(t.sin[abs_h]);
  const double cos_v = t.cos[abs_v];
  const double cos_h = t.cos[abs_h];
  return {r * sin_v, r * cos_v * sin_h, r * cos_v * cos_h};
}

// Looks up one cell by both angles and channel, without interpolation, and moves the point in x
// and z only. The plain division rounds toward zero, so angles just below and just above 0 share a
// quotient, unlike the floor_div in add_correction_b. floor_mod then wraps the index into the
// table for negative angles too.
inline void add_correction_a(const Tables& t, int16_t h, int16_t v, uint32_t channel, Cartesian* p) {
  const int row = floor_mod(v / conversion::kCellCounts + conversion::kCorrARowOffset, conversion::kCorrARows);
  const int column =
      floor_mod(h / conversion::kCellCounts + conversion::kCorrAColumnOffset, conversion::kCorrAColumns);
  const int8_t* cell = t.CorrectionTableA[row][column][channel];
  p->x += cell[0] * conversion::kCorrAUnitM;
  p->z += cell[1] * conversion::kCorrAUnitM;
}

// Blends two neighbouring columns of the row linearly by the position of h within its cell, then
// shifts all three axes. scan_row is not tested here: blocks_fit_tables must have accepted the
// packet.
inline void add_correction_b(const Tables& t, int16_t h, uint32_t scan_row, Cartesian* p) {
  int column = floor_mod(floor_div(h + conversion::kCorrBColumnBase, conversion::kCellCounts),
                         conversion::kCorrBColumns);
  // The blend also reads column + 1, so the last column cannot be a left neighbour and is replaced
  // by the one before it.
  if (column == conversion::kCorrBColumns - 1) column = conversion::kCorrBColumns - 2;
  const int w = floor_mod(h, conversion::kCellCounts);
  const int8_t* left = t.CorrectionTableB[scan_row][column];
  const int8_t* right = t.CorrectionTableB[scan_row][column + 1];
  double* axes[3] = {&p->x, &p->y, &p->z};
  for (int k = 0; k < 3; ++k) {
    // The weights add up to kCellCounts, which the floor_div below takes out again. At w = 0 the
    // right column has no influence.
    const int mixed = (conversion::kCellCounts - w) * left[k] + w * right[k] + 256;
    *axes[k] += floor_div(mixed, conversion::kCellCounts) * conversion::kCorrBUnitM;
  }
}

// Scan row of an enhanced block's channel; the caller checked scan_line against the row tables.
inline uint32_t scan_row_of(const Tables& t, uint32_t type, uint32_t scan_line, uint32_t facet, uint32_t channel) {
  // Types A and B look up four entries a scan line, one for each channel, and then move by a fixed
  // number of rows a facet. A type B entry of 10 at facet 2 gives row 10 + 96 = 106. For the
  // remaining types the scan line is itself the row.
  switch (type) {
    case kZelvItemTypeEnSphereA:
      return t.RowTable[0][scan_line * 4 + channel] + 32u * facet;
    case kZelvItemTypeEnSphereB:
      return t.RowTable[1][scan_line * 4 + channel] + 48u * facet;
    default:
      return scan_line;
  }
}

// Every block's scan line and scan row must lie inside the tables that they index.
bool blocks_fit_tables(const Tables& t, const ZelvDataPacket* src) {
  const uint32_t type = src->type;
  // The other spherical types never index these tables by scan line, so there is nothing to test.
  if (type != kZelvItemTypeEnSphereA && type != kZelvItemTypeEnSphereB) return true;
  for (uint32_t i = 0; i < src->item_number; ++i) {
    const ZelvEnBlock1Head* head = src->item<ZelvEnBlock1Head>(i);
    const uint32_t scan_line = head->scan_line;
    // Must stay ahead of scan_row_of, which reads the row table with this scan line.
    if (scan_line > conversion::kMaxTableScanLine) return false;
    // A type A row is only stored in the point and indexes no correction table, so the scan line
    // test is enough.
    if (type != kZelvItemTypeEnSphereB) continue;
    for (uint32_t c = 0; c < 4; ++c) {
      // The facet can push the row past the table even when the scan line is fine. With 192 rows,
      // facet 3 and an entry of 47 give 191 and pass, whereas facet 4 starts at 192 and is
      // refused.
      if (scan_row_of(t, type, scan_line, head->facet, c) >= static_cast<uint32_t>(conversion::kCorrBRows)) {
        return false;
      }
    }
  }
  return true;
}

// The 48-bit field of a ZelvXyzPoint.
inline uint64_t xyz_bits(const ZelvBlock1Head& head, const Block1Point& point, uint32_t r, uint32_t c) {
  return static_cast<uint64_t>(head.scan_line) | static_cast<uint64_t>(head.attr_a) << 9 |
         static_cast<uint64_t>(head.facet) << 11 | static_cast<uint64_t>(r) << 14 |
         static_cast<uint64_t>(head.attr_b) << 15 | static_cast<uint64_t>(point.second_return) << 16 |
         static_cast<uint64_t>(head.block_tag) << 17 | static_cast<uint64_t>(point.intensity) << 31 |
         static_cast<uint64_t>(point.attr_a) << 40 | static_cast<uint64_t>(point.attr_b) << 42 |
         static_cast<uint64_t>(c) << 46;
}

// Copies bytes because a field's address inside the packet need not be aligned for its type.
inline void store_bytes(uint8_t* item, size_t offset, const void* value, size_t n) {
  std::memcpy(item + offset, value, n);
}

// Write state of one conversion. `used` counts bytes including the header, while dest->item_number
// counts points, so every successful next() needs exactly one commit(); otherwise the two drift
// apart and the closing checks of convert() fail.
struct Writer {
  ZelvDataPacket* dest;
  size_t dest_size;
  size_t used;
  uint32_t item_size;
  uint16_t time_adjust;
  const RingIdConverterInterface* ring_ids;
  int32_t lidar_mode;
  uint32_t scan_half;

  // Room for one more point: the item's address, or null after the warning.
  uint8_t* next() {
    // Grows before the test, so a refusal warns with the size that this point would have needed.
    used += item_size;
    if (used > dest_size) {
      ZLOG_WARN("not enough size %lu %lu", static_cast<unsigned long>(used), static_cast<unsigned long>(dest_size));
      return nullptr;
    }
    return dest->payload() + static_cast<size_t>(dest->item_number) * item_size;
  }
  void commit() { dest->item_number = (dest->item_number + 1u) & kMaxItemNumber; }  // bounded by the caller
};

// Relies on both Cartesian point types starting alike: four floats in bytes 0 to 15, then the
// 16-bit time offset. The stored distance is the measured range, not the length of the corrected
// vector.
void write_coordinates(uint8_t* item, const Cartesian& p, double r, uint16_t time_offset) {
  const float values[4] = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                           static_cast<float>(r)};
  store_bytes(item, 0, values, sizeof(values));
  store_bytes(item, 16, &time_offset, sizeof(time_offset));
}

// The source stores one whole return after the other, but channels form the outer loop here, so
// both returns of a channel end up side by side in the output. Stops with false at the first point
// that has no room.
bool convert_type1(const Tables& t, const ZelvDataPacket* src, uint32_t returns, Writer* out) {
  const uint32_t n = src->item_number;
  for (uint32_t i = 0; i < n; ++i) {
    const ZelvBlock1Head& head = *src->item<ZelvBlock1Head>(i);
    const auto* points = reinterpret_cast<const Block1Point*>(reinterpret_cast<const uint8_t*>(&head) +
                                                              sizeof(ZelvBlock1Head));
    const ChannelAngles angles = channel_angles(head, kZelvItemTypeSphere);
    // Wraps modulo 65536: an offset of 65530 with an adjustment of 10 becomes 4.
    const uint16_t time_offset = static_cast<uint16_t>(head.time_offset_10us + out->time_adjust);
    for (uint32_t c = 0; c < 4; ++c) {
      for (uint32_t r = 0; r < returns; ++r) {
        const Block1Point& point = points[r * 4 + c];
        const uint32_t distance = point.distance;
        // Skipped before next(), so an empty slot takes neither room nor a count. convert()
        // compares the points written with the count taken beforehand, so both must skip the same
        // slots.
        if (distance == 0) continue;
        uint8_t* item = out->next();
        if (item == nullptr) return false;
        const double range = distance * kZelvBlock1DistanceUnitM;
        Cartesian p = to_cartesian(t, angles.h[c], angles.v[c], range);
        add_correction_a(t, angles.h[c], angles.v[c], c, &p);
        write_coordinates(item, p, range, time_offset);
        const uint64_t bits = xyz_bits(head, point, r, c);
        // The field begins right behind the 2-byte time offset. Only the low 6 bytes are copied,
        // which hold bits 0 to 47 on a little-endian machine; all 8 would spill over the end of
        // the field.
        store_bytes(item, offsetof(ZelvXyzPoint, time_offset_10us) + 2, &bits, 6);
        if (out->ring_ids != nullptr) {
          const uint16_t ring = out->ring_ids->get_ring_id(out->lidar_mode, out->scan_half, head.scan_line, c);
          store_bytes(item, offsetof(ZelvXyzPoint, ring_id), &ring, sizeof(ring));
        }
        out->commit();
      }
    }
  }
  return true;
}

// Same walk as convert_type1 with wider fields. The type also decides how the scan row is found
// and which correction table applies.
bool convert_enhanced(const Tables& t, const ZelvDataPacket* src, uint32_t returns, Writer* out) {
  const uint32_t type = src->type;
  const uint32_t n = src->item_number;
  for (uint32_t i = 0; i < n; ++i) {
    const ZelvEnBlock1Head& head = *src->item<ZelvEnBlock1Head>(i);
    const auto* points = reinterpret_cast<const EnBlock1Point*>(reinterpret_cast<const uint8_t*>(&head) +
                                                                sizeof(ZelvEnBlock1Head));
    const ChannelAngles angles = channel_angles(head, type);
    const uint16_t time_offset = static_cast<uint16_t>(head.time_offset_10us + out->time_adjust);
    const uint32_t scan_line = head.scan_line;
    const uint32_t facet = head.facet;
    for (uint32_t c = 0; c < 4; ++c) {
      // Needs no range test because convert() ran blocks_fit_tables before any point was written.
      const uint32_t scan_row = scan_row_of(t, type, scan_line, facet, c);
      for (uint32_t r = 0; r < returns; ++r) {
        const EnBlock1Point& point = points[r * 4 + c];
        const uint32_t distance = point.distance;
        if (distance == 0) continue;
        uint8_t* item = out->next();
        if (item == nullptr) return false;
        const double range = distance * kZelvEnBlock1DistanceUnitM;
        Cartesian p = to_cartesian(t, angles.h[c], angles.v[c], range);
        // Type C is corrected by angle and channel, type B by angle and scan row. Type A keeps its
        // plain coordinates.
        if (type == kZelvItemTypeEnSphereC) {
          add_correction_a(t, angles.h[c], angles.v[c], c, &p);
        } else if (type == kZelvItemTypeEnSphereB) {
          add_correction_b(t, angles.h[c], scan_row, &p);
        }
        write_coordinates(item, p, range, time_offset);
        // Bits 0 to 9 hold the row, 12 to 14 the facet, 15 the return and 16 to 29 the block tag.
        // Row 106, facet 2, second return gives 106 + 8192 + 32768 = 41066 before tag and
        // attributes. The word goes to offset 18, straight after the time offset.
        const uint32_t row_bits = (scan_row & 0x3FFu) | static_cast<uint32_t>(head.attr_a) << 10 | facet << 12 |
                                  r << 15 | static_cast<uint32_t>(head.block_tag) << 16 |
                                  static_cast<uint32_t>(point.attr_b) << 30;
        store_bytes(item, 18, &row_bits, sizeof(row_bits));
        // One copy fills both fields, so extra_value has to follow intensity directly in
        // ZelvEnXyzPoint.
        const uint16_t values[2] = {point.intensity, point.extra_value};
        store_bytes(item, offsetof(ZelvEnXyzPoint, intensity), values, sizeof(values));
        // Bit 7 marks a second return and the channel starts at bit 8, so channel 2 with that mark
        // gives 128 + 512 = 640. The word occupies the two bytes just before ring_id.
        const uint16_t point_bits = static_cast<uint16_t>(static_cast<uint32_t>(point.attr_a) |
                                                          static_cast<uint32_t>(point.second_return) << 7 | c << 8 |
                                                          static_cast<uint32_t>(point.attr_c) << 11);
        store_bytes(item, offsetof(ZelvEnXyzPoint, ring_id) - 2, &point_bits, sizeof(point_bits));
        if (out->ring_ids != nullptr) {
          const uint16_t ring = out->ring_ids->get_ring_id(out->lidar_mode, out->scan_half, scan_line, c);
          store_bytes(item, offsetof(ZelvEnXyzPoint, ring_id), &ring, sizeof(ring));
        }
        out->commit();
      }
    }
  }
  return true;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new reason lacks a text. A value
// outside the enum yields "?".
const char* to_string(ZelvConversionRefusal refusal) {
  switch (refusal) {
    case ZelvConversionRefusal::kNone:
      return "converts";
    case ZelvConversionRefusal::kNotSphericalType:
      return "not a spherical type";
    case ZelvConversionRefusal::kInvalidPacket:
      return "invalid packet";
    case ZelvConversionRefusal::kScanLineOutsideTables:
      return "scan line outside the tables";
  }
  return "?";
}

// The type is tested first, so a packet of another kind is reported as such even when it is
// damaged too. The full check includes the checksum; the remaining tests are left to
// checked_conversion_refusal.
ZelvConversionRefusal ZelvDataPacketUtils::conversion_refusal(const ZelvDataPacket* src) {
  ZELV_CHECK(src, "NULL pointer");
  if (!zelv_is_sphere_type(src->type)) return ZelvConversionRefusal::kNotSphericalType;
  if (!check_data_packet(src, 0)) return ZelvConversionRefusal::kInvalidPacket;
  return checked_conversion_refusal(src);
}

// For a packet whose checksum the caller has already verified. The layout test has to precede
// blocks_fit_tables, which walks as many items as the header announces.
ZelvConversionRefusal ZelvDataPacketUtils::checked_conversion_refusal(const ZelvDataPacket* src) {
  ZELV_CHECK(src, "NULL pointer");
  if (!zelv_is_sphere_type(src->type)) return ZelvConversionRefusal::kNotSphericalType;
  if (!check_data_packet_layout(src, 0)) return ZelvConversionRefusal::kInvalidPacket;
  if (!blocks_fit_tables(conversion::tables(), src)) return ZelvConversionRefusal::kScanLineOutsideTables;
  return ZelvConversionRefusal::kNone;
}

namespace {

// Declared ahead because the public functions below call it before its definition. Both unnamed
// namespaces are the same one within this source file, so the two declarations name one function.
bool convert(const ZelvDataPacket* src, ZelvDataPacket* dest, size_t dest_size, bool append,
             RingIdConverterInterface* ring_id_converter, bool src_checked);

}  // namespace

bool ZelvDataPacketUtils::convert_to_xyz_pointcloud(const ZelvDataPacket* src, ZelvDataPacket* dest,
                                                    size_t dest_size, bool append,
                                                    RingIdConverterInterface* ring_id_converter) {
  return convert(src, dest, dest_size, append, ring_id_converter, false);
}

// Always starts a new packet and omits the source checksum, so the caller must have verified it
// and left the bytes unchanged since.
bool ZelvDataPacketUtils::convert_checked_to_xyz_pointcloud(const ZelvDataPacket* src, ZelvDataPacket* dest,
                                                            size_t dest_size,
                                                            RingIdConverterInterface* ring_id_converter) {
  return convert(src, dest, dest_size, false, ring_id_converter, true);
}

namespace {

bool convert(const ZelvDataPacket* src, ZelvDataPacket* dest, size_t dest_size, bool append,
             RingIdConverterInterface* ring_id_converter, bool src_checked) {
  using U = ZelvDataPacketUtils;
  ZELV_CHECK(src, "NULL pointer");
  ZELV_CHECK(dest, "NULL pointer");
  const Tables& t = conversion::tables();
  const uint32_t type = src->type;
  if (!zelv_is_sphere_type(type)) {
    ZLOG_WARN("invalid type %u", type);
    return false;
  }
  // A checked source is tested again for its layout only: its checksum is not computed a second time.
  if (!(src_checked ? U::check_data_packet_layout(src, 0) : U::check_data_packet(src, 0)) ||
      !blocks_fit_tables(t, src)) {
    ZLOG_WARN("invalid src datapacket");
    return false;
  }
  // Counted before anything is written, so that an excessive total is refused early and the result
  // can be compared at the end.
  uint64_t item_count = U::get_points_count(src);

  const uint32_t xyz_type = zelv_xyz_type_of(type);
  const uint32_t item_size = type == kZelvItemTypeSphere ? sizeof(ZelvXyzPoint) : sizeof(ZelvEnXyzPoint);
  // Set up for a new packet: writing starts right behind the header and times are not shifted. The
  // append branch replaces both values.
  Writer out{dest, dest_size, kZelvDataHeaderSize, item_size, 0, ring_id_converter, src->common.lidar_mode,
             src->scan_half()};
  if (!append) {
    if (dest_size < kZelvDataHeaderSize) {
      ZLOG_WARN("not enough size %lu %lu", static_cast<unsigned long>(kZelvDataHeaderSize),
                static_cast<unsigned long>(dest_size));
      return false;
    }
    // The new packet inherits start time, frame index and flags from the source. item_number must
    // drop to 0 because the Writer places points by it. Size and checksum remain those of the
    // source until the end.
    std::memcpy(dest, src, kZelvDataHeaderSize);
    dest->type = xyz_type & 0xFFu;
    dest->item_number = 0;
    dest->item_size = static_cast<uint16_t>(item_size);
  } else {
    // The destination must be a Cartesian packet of the type this source converts to.
    if (!U::check_data_packet(dest, dest_size) || dest->type != xyz_type) {
      ZLOG_WARN("invalid dest datapacket");
      return false;
    }
    const double src_time = src->common.start_time_us;
    const double dest_time = dest->common.start_time_us;
    // Whole 10 us steps between the two start times, with the rest dropped: 257 us gives 25. Added
    // to each appended point, they express its time relative to the destination's start.
    const double ticks = std::trunc((src_time - dest_time) / kTimeUnitUs);
    // The negated comparison also refuses NaN, and the second test catches an infinite difference,
    // which could not be turned into an integer below.
    if (!(src_time >= dest_time) || !std::isfinite(ticks)) {
      ZLOG_WARN("cannot merge earlier packet %f %f", src_time, dest_time);
      return false;
    }
    // Added modulo 65536 to 16-bit time offsets.
    out.time_adjust = static_cast<uint16_t>(static_cast<uint32_t>(std::fmod(ticks, 65536.0)));
    // Appended points continue after the bytes in use, and the total starts from the points
    // already there.
    out.used = dest->common.size;
    item_count += dest->item_number;
  }
  // commit() masks the count to 24 bits, so one point beyond 16777215 would wrap it to 0.
  if (item_count > kMaxItemNumber) {
    ZLOG_WARN("not enough size %lu %lu", static_cast<unsigned long>(out.used + item_count * item_size),
              static_cast<unsigned long>(dest_size));
    return false;
  }

  const uint32_t returns = src->returns_per_channel();
  const bool converted =
      type == kZelvItemTypeSphere ? convert_type1(t, src, returns, &out) : convert_enhanced(t, src, returns, &out);
  // Points committed so far stay in dest, but its size and checksum were not brought up to date,
  // so after a failure it must not be used as a packet.
  if (!converted) return false;

  ZELV_CHECK(dest->item_number == item_count, "item number %u vs %u", static_cast<uint32_t>(dest->item_number),
             static_cast<uint32_t>(item_count));
  // Has to precede set_checksum, which must see the final size.
  dest->common.size = static_cast<uint32_t>(out.used);
  U::set_checksum(dest);
  // The checksum was just computed from these bytes: only the layout is checked again.
  ZELV_CHECK(U::check_data_packet_layout(dest, dest_size), "invalid dest datapacket");
  return true;
}

}  // namespace

// Upper bound that treats every slot as filled, so the buffer suffices however many are empty. 100
// blocks with two returns count as 800 points. Any mode other than single counts as two returns.
size_t ZelvDataPacketUtils::xyz_pointcloud_size(const ZelvDataPacket* src) {
  ZELV_CHECK(src, "NULL pointer");
  const size_t returns = src->return_mode() == kZelvReturnModeSingle ? 1 : 2;
  const size_t capacity = static_cast<size_t>(src->item_number) * 4 * returns;
  const size_t point_size = src->type == kZelvItemTypeSphere ? sizeof(ZelvXyzPoint) : sizeof(ZelvEnXyzPoint);
  return kZelvDataHeaderSize + capacity * point_size;
}

// The caller owns the result and releases it with std::free. Null means a Cartesian source, no
// memory or a refused conversion.
ZelvDataPacket* ZelvDataPacketUtils::convert_to_xyz_pointcloud_malloced(const ZelvDataPacket* src,
                                                                        RingIdConverterInterface* ring_id_converter) {
  ZELV_CHECK(src, "NULL pointer");
  const uint32_t type = src->type;
  ZELV_CHECK(zelv_is_sphere_type(type) || zelv_is_xyz_type(type), "invalid type %u", type);
  if (zelv_is_xyz_type(type)) {
    // A Cartesian packet has nothing to convert to.
    ZLOG_WARN("invalid type %u", type);
    return nullptr;
  }
  const size_t size = xyz_pointcloud_size(src);
  // The buffer has the worst-case size; the bytes really in use are in the result's common.size.
  auto* dest = static_cast<ZelvDataPacket*>(std::malloc(size));
  if (dest == nullptr) return nullptr;
  // Append is off because fresh memory holds no packet that could be checked or extended.
  if (!convert_to_xyz_pointcloud(src, dest, size, false, ring_id_converter)) {
    std::free(dest);
    return nullptr;
  }
  return dest;
}

}  // namespace zelvar
