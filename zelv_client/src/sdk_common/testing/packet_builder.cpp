// Packet builder for tests and the LiDAR emulator.
#include "zelv_test_packets/packet_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelvar/zelv_packet_utils.h"

namespace zelvar::test_packets {
namespace {

// A builder asked for an impossible packet is a bug of the test or tool that asked: stop at once, in every build.
void require(bool condition, const char* what) {
  // Both outcomes leave through one place: the failed condition's text goes to stderr and the
  // process stops, so the functions below may use their arguments unchecked after a require()
  // line.
  if (!condition) {
    std::fprintf(stderr, "packet_builder: %s\n", what);
    std::abort();
  }
}

// Any mode other than the two dual ones, 0 included, counts as not dual. make_sphere_packet relies
// on this to treat an out-of-range mode as one return.
bool two_returns(uint32_t return_mode) {
  return return_mode == kZelvReturnModeDualA || return_mode == kZelvReturnModeDualB;
}

// A zeroed packet of `size` bytes with the common and data header filled in (checksum not yet set).
Bytes new_data_packet(uint32_t type, uint32_t item_number, uint16_t item_size, const HeaderSpec& header) {
  // The product is formed in size_t and tested before the vector is allocated, so an oversized
  // request stops here instead of reserving memory first.
  const size_t size = kZelvDataHeaderSize + static_cast<size_t>(item_number) * item_size;
  require(size <= kMaxPacketSize, "size <= kMaxPacketSize");
  // The zero fill is part of the contract: a slot that nobody writes keeps distance 0, which
  // readers take as empty. make_data_packet depends on this for all its items.
  Bytes bytes(size, 0);
  ZelvDataPacket* pkt = as_data(bytes);
  pkt->common.magic = kZelvDataMagic;
  pkt->common.major_version = header.major_version;
  pkt->common.minor_version = header.minor_version;
  pkt->common.size = static_cast<uint32_t>(size);
  pkt->common.start_time_us = header.start_time_us;
  pkt->common.lidar_mode = header.lidar_mode;
  pkt->idx = header.idx;
  pkt->sub_idx = header.sub_idx;
  // The masks match the header's 8-bit type and 24-bit item count.
  pkt->type = type & 0xFFu;
  pkt->item_number = item_number & 0xFFFFFFu;
  pkt->item_size = item_size;
  pkt->set_return_mode(header.return_mode);
  pkt->set_scan_half(header.scan_half);
  pkt->set_last_sub_frame(header.last_sub_frame);
  return bytes;
}

// Tests the two's complement range of a field of `width` bits. A width of 9 gives a limit of 256,
// so -256 to 255 pass and 256 does not.
bool fits_signed(int32_t value, unsigned width) {
  const int32_t limit = 1 << (width - 1);
  return value >= -limit && value < limit;
}

// Bit widths of the three horizontal and three vertical deltas of a type-1 and of an enhanced block head.
constexpr unsigned kBlock1DeltaWidths[6] = {9, 10, 11, 8, 9, 9};
// The order matters to require_deltas_fit: entries 0 to 2 are the horizontal widths of channels 1
// to 3, entries 3 to 5 the vertical ones.
constexpr unsigned kEnBlockDeltaWidths[6] = {11, 11, 12, 10, 10, 10};

// A delta too wide for its bit-field would silently turn into another angle, so it is refused
// before the head is filled. For type 1, channel 1 takes horizontal deltas of -256 to 255 and
// vertical ones of -128 to 127. The array reference makes a width table of any other length fail
// to compile.
void require_deltas_fit(const BlockSpec& spec, const unsigned (&widths)[6]) {
  for (int c = 0; c < 3; ++c) {
    require(fits_signed(spec.h_angle_diff[c], widths[c]), "horizontal angle delta out of range");
    require(fits_signed(spec.v_angle_diff[c], widths[3 + c]), "vertical angle delta out of range");
  }
}

// One template serves both head types because they share field names and differ in the widths of
// the deltas. The caller must have run require_deltas_fit. Unlike the deltas, tag, scan line and
// facet are cut to their low bits without complaint: a scan line of 512 becomes 0.
template <typename Head>
void fill_block_head(Head& head, const BlockSpec& spec) {
  head.horizontal_angle = spec.horizontal_angle;
  head.vertical_angle = spec.vertical_angle;
  head.time_offset_10us = spec.time_offset_10us;
  head.block_tag = spec.block_tag & 0x3FFFu;
  head.scan_line = spec.scan_line & 0x1FFu;
  head.facet = spec.facet & 0x7u;
  head.h_angle_diff_1 = spec.h_angle_diff[0];
  head.h_angle_diff_2 = spec.h_angle_diff[1];
  head.h_angle_diff_3 = spec.h_angle_diff[2];
  head.v_angle_diff_1 = spec.v_angle_diff[0];
  head.v_angle_diff_2 = spec.v_angle_diff[1];
  head.v_angle_diff_3 = spec.v_angle_diff[2];
}

// An item is the head, then the four channels of the first return, then the four of the second.
// Channel 2 of the second return is therefore point 1 * 4 + 2 = 6. The converter reads points with
// the same index formula, so the two must change together.
void write_block1(uint8_t* item, const BlockSpec& spec, uint32_t returns) {
  require_deltas_fit(spec, kBlock1DeltaWidths);
  ZelvBlock1Head head{};
  fill_block_head(head, spec);
  // Heads and points are built in locals and copied as bytes, so `item` needs no particular
  // alignment inside the packet.
  std::memcpy(item, &head, sizeof(head));
  for (uint32_t r = 0; r < returns; ++r) {
    for (uint32_t c = 0; c < 4; ++c) {
      const SlotSpec& slot = spec.slots[r][c];
      Block1Point point{};
      // 17 bits hold at most 131071 units, about 655 m at 5 mm. A request of 131072 is cut to 0
      // and so becomes an empty slot.
      point.distance = slot.distance & 0x1FFFFu;
      point.intensity = slot.intensity & 0xFFu;
      point.second_return = slot.second_return ? 1u : 0u;
      std::memcpy(item + sizeof(ZelvBlock1Head) + (r * 4 + c) * sizeof(Block1Point), &point, sizeof(point));
    }
  }
}

// Same item layout as write_block1, but intensity keeps all 16 bits, each point carries
// extra_value, and distance has 19 bits, about 1310 m at 2.5 mm.
void write_en_block(uint8_t* item, const BlockSpec& spec, uint32_t returns) {
  require_deltas_fit(spec, kEnBlockDeltaWidths);
  ZelvEnBlock1Head head{};
  fill_block_head(head, spec);
  std::memcpy(item, &head, sizeof(head));
  for (uint32_t r = 0; r < returns; ++r) {
    for (uint32_t c = 0; c < 4; ++c) {
      const SlotSpec& slot = spec.slots[r][c];
      EnBlock1Point point{};
      point.intensity = slot.intensity;
      point.extra_value = slot.extra_value;
      point.distance = slot.distance & 0x7FFFFu;
      point.second_return = slot.second_return ? 1u : 0u;
      std::memcpy(item + sizeof(ZelvEnBlock1Head) + (r * 4 + c) * sizeof(EnBlock1Point), &point, sizeof(point));
    }
  }
}

}  // namespace

// For spherical types the item holds one or two rows of points, so its size follows the return
// mode. A Cartesian item is a single point that carries its own return index, so the mode plays no
// part there.
uint16_t item_size_for(uint32_t type, uint32_t return_mode) {
  const bool single = return_mode == kZelvReturnModeSingle;
  const bool dual = two_returns(return_mode);
  if (type == kZelvItemTypeSphere) return single ? sizeof(ZelvBlock1) : dual ? sizeof(ZelvBlock2) : 0;
  if (zelv_is_en_sphere_type(type)) return single ? sizeof(ZelvEnBlock1) : dual ? sizeof(ZelvEnBlock2) : 0;
  if (type == kZelvItemTypeXyz) return sizeof(ZelvXyzPoint);
  if (zelv_is_en_xyz_type(type)) return sizeof(ZelvEnXyzPoint);
  return 0;
}

// Must come last in a builder: any byte changed afterwards leaves the checksum stale. The size
// field has to be final as well, since it decides which bytes are summed.
void reseal(Bytes& packet) {
  require(packet.size() >= sizeof(ZelvCommonHeader), "packet.size() >= sizeof(ZelvCommonHeader)");
  ZelvDataPacketUtils::set_checksum(reinterpret_cast<ZelvCommonHeader*>(packet.data()));
}

Bytes make_data_packet(uint32_t type, uint32_t item_number, const HeaderSpec& header) {
  uint16_t item_size = item_size_for(type, header.return_mode);
  // Keeps the item size above zero so that the requested items still occupy bytes when the mode
  // matches no block layout.
  if (item_size == 0 && zelv_is_sphere_type(type)) item_size = sizeof(ZelvBlock1);  // return mode out of range
  Bytes bytes = new_data_packet(type, item_number, item_size, header);
  reseal(bytes);
  return bytes;
}

Bytes make_sphere_packet(uint32_t type, const std::vector<BlockSpec>& blocks, const HeaderSpec& header) {
  require(zelv_is_sphere_type(type), "zelv_is_sphere_type(type)");
  // The number of rows written has to agree with item_size. Writing two rows into a one-return
  // item would run into the next block, or past the end of the vector for the last one.
  const uint32_t returns = two_returns(header.return_mode) ? 2 : 1;
  uint16_t item_size = item_size_for(type, header.return_mode);
  if (item_size == 0) item_size = type == kZelvItemTypeSphere ? sizeof(ZelvBlock1) : sizeof(ZelvEnBlock1);
  Bytes bytes = new_data_packet(type, static_cast<uint32_t>(blocks.size()), item_size, header);
  uint8_t* item = as_data(bytes)->payload();
  for (const BlockSpec& block : blocks) {
    if (type == kZelvItemTypeSphere) {
      write_block1(item, block, returns);
    } else {
      write_en_block(item, block, returns);
    }
    // Items lie back to back. new_data_packet sized the vector for exactly blocks.size() of them,
    // so the last write ends at the vector's end.
    item += item_size;
  }
  reseal(bytes);
  return bytes;
}

Bytes make_xyz_packet(uint32_t type, const std::vector<XyzSpec>& points, const HeaderSpec& header) {
  require(zelv_is_xyz_type(type), "zelv_is_xyz_type(type)");
  // The return mode only reaches the header here; the second return of a point is marked by its
  // own return_index.
  const uint16_t item_size = item_size_for(type, header.return_mode);
  Bytes bytes = new_data_packet(type, static_cast<uint32_t>(points.size()), item_size, header);
  uint8_t* item = as_data(bytes)->payload();
  for (const XyzSpec& spec : points) {
    if (type == kZelvItemTypeXyz) {
      ZelvXyzPoint point{};
      point.x = spec.x;
      point.y = spec.y;
      point.z = spec.z;
      point.distance = spec.distance;
      point.time_offset_10us = spec.time_offset_10us;
      point.scan_line = spec.scan_line & 0x1FFu;
      point.facet = spec.facet & 0x7u;
      point.return_index = spec.return_index & 0x1u;
      point.block_tag = spec.block_tag & 0x3FFFu;
      point.intensity = spec.intensity & 0xFFu;
      point.channel = spec.channel & 0x3u;
      point.ring_id = spec.ring_id;
      std::memcpy(item, &point, sizeof(point));
    } else {
      ZelvEnXyzPoint point{};
      point.x = spec.x;
      point.y = spec.y;
      point.z = spec.z;
      point.distance = spec.distance;
      point.time_offset_10us = spec.time_offset_10us;
      // The same spec field serves as scan row for these types and gets 10 bits, against 9 for
      // type 4. A value of 600 survives here and would become 88 there. The channel likewise gets
      // 3 bits instead of 2.
      point.scan_row = spec.scan_line & 0x3FFu;
      point.facet = spec.facet & 0x7u;
      point.return_index = spec.return_index & 0x1u;
      point.block_tag = spec.block_tag & 0x3FFFu;
      point.intensity = spec.intensity;
      point.channel = spec.channel & 0x7u;
      point.ring_id = spec.ring_id;
      std::memcpy(item, &point, sizeof(point));
    }
    item += item_size;
  }
  reseal(bytes);
  return bytes;
}

Bytes make_message_packet(uint32_t level, uint32_t code, const std::string& text, uint32_t type,
                          const HeaderSpec& header) {
  require(zelv_is_message_type(type), "zelv_is_message_type(type)");
  const size_t item_size = kZelvMessageItemHeaderSize + text.size() + 1;
  // new_data_packet sees the item size only after it was narrowed to 16 bits, so the real length
  // has to be tested here first.
  require(item_size <= kMaxPacketSize - kZelvDataHeaderSize, "item_size <= kMaxPacketSize - kZelvDataHeaderSize");
  Bytes bytes = new_data_packet(type, 1, static_cast<uint16_t>(item_size), header);
  auto* item = as_data(bytes)->item<MessageItem>(0);
  item->size = static_cast<uint32_t>(item_size);
  item->level = level;
  item->code = code;
  // Copying size() + 1 bytes takes the terminating NUL along. A text of 5 characters gives an item
  // of 40 + 5 + 1 = 46 bytes, and an empty one still stores its NUL.
  std::memcpy(reinterpret_cast<uint8_t*>(item) + kZelvMessageItemHeaderSize, text.c_str(), text.size() + 1);
  reseal(bytes);
  return bytes;
}

Bytes make_status_packet(const StatusSpec& spec) {
  Bytes bytes(kZelvStatusPacketSize, 0);
  ZelvStatusPacket* pkt = as_status(bytes);
  pkt->common.magic = kZelvStatusMagic;
  pkt->common.major_version = spec.major_version;
  pkt->common.minor_version = spec.minor_version;
  pkt->common.size = kZelvStatusPacketSize;
  pkt->common.start_time_us = spec.start_time_us;
  pkt->counters.total_frame = spec.total_frame;
  pkt->counters.point_sent = spec.point_sent;
  // Faults are set before reseal() because their bits lie inside the bytes that the checksum
  // covers.
  for (uint32_t id : spec.fault_ids) ZelvDataPacketUtils::set_fault(pkt, id, true);
  reseal(bytes);
  return bytes;
}

// Each sub-frame is built as an independent packet whose content depends only on the arguments, so
// two calls with the same arguments give the same bytes. With sub_frames 0 the result is an empty
// list.
std::vector<Bytes> make_frame(uint32_t type, uint64_t idx, uint32_t sub_frames, uint32_t blocks_per_packet,
                              const HeaderSpec& header) {
  require(zelv_is_sphere_type(type), "zelv_is_sphere_type(type)");
  const double unit_m = type == kZelvItemTypeSphere ? kZelvBlock1DistanceUnitM : kZelvEnBlock1DistanceUnitM;
  // Used as the divisor of the angle sweep, hence at least 1.
  const uint32_t total_blocks = std::max<uint32_t>(1, sub_frames * blocks_per_packet);
  std::vector<Bytes> packets;
  packets.reserve(sub_frames);
  for (uint32_t sub = 0; sub < sub_frames; ++sub) {
    // Version, LiDAR mode, return mode and scan half come from the caller's header. The four
    // fields set below replace whatever the caller put there.
    HeaderSpec h = header;
    h.idx = idx;
    h.sub_idx = static_cast<uint16_t>(sub);
    h.last_sub_frame = sub + 1 == sub_frames;
    h.start_time_us = header.start_time_us + 100.0 * sub;
    std::vector<BlockSpec> blocks(blocks_per_packet);
    for (uint32_t b = 0; b < blocks_per_packet; ++b) {
      // Numbers blocks across the whole frame, so the sweep goes on from one packet to the next:
      // with 10 blocks a packet, block 3 of sub-frame 2 is number 23.
      const uint32_t n = sub * blocks_per_packet + b;
      BlockSpec& block = blocks[b];
      // Sweep -45 .. +45 degrees horizontally over the frame; four scan lines of 1 degree vertically.
      block.horizontal_angle = static_cast<int16_t>(-8192 + static_cast<int32_t>((16384ull * n) / total_blocks));
      block.scan_line = static_cast<uint16_t>(n % 4);
      // The 16384 counts of the 90-degree sweep make about 182 counts a degree. The four lines
      // thus lie at -364, -182, 0 and 182 counts, or -2 to +1 degrees.
      block.vertical_angle = static_cast<int16_t>(-364 + 182 * static_cast<int32_t>(n % 4));
      block.time_offset_10us = static_cast<uint16_t>(b);
      // Type 7 rows are 48 a facet in 192 correction rows: that LiDAR has four facets.
      block.facet = static_cast<uint8_t>(n % (type == kZelvItemTypeEnSphereB ? 4 : 5));
      // Small enough for the narrowest delta field of both head layouts, while still giving each
      // channel its own direction.
      block.h_angle_diff[0] = 2;
      block.h_angle_diff[1] = 4;
      block.h_angle_diff[2] = 6;
      // Both rows are filled whatever the return mode; make_sphere_packet leaves out the second
      // one for a single-return header.
      for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
          // The remainder gives 10 to 39 m, and the second return lies 0.5 m behind the first.
          // Block 7, channel 3 has 31 % 30 = 1, so 11 m, or about 2200 units of 5 mm. The farthest
          // value, 39.5 m, fits the distance field of every type.
          const double metres = 10.0 + static_cast<double>((n * 4 + c) % 30) + 0.5 * r;
          block.slots[r][c].distance = static_cast<uint32_t>(metres / unit_m);
          // Ranges from 16 to 215, so it also fits the 8 bits that type 1 keeps.
          block.slots[r][c].intensity = static_cast<uint16_t>(16 + (n + c) % 200);
          block.slots[r][c].second_return = r == 1;
          block.slots[r][c].extra_value = static_cast<uint16_t>(c);
        }
      }
    }
    packets.push_back(make_sphere_packet(type, blocks, h));
  }
  return packets;
}

Bytes to_protocol_v1(const Bytes& current_packet) {
  require(current_packet.size() >= sizeof(ZelvCommonHeader), "current_packet.size() >= sizeof(ZelvCommonHeader)");
  const auto* common = reinterpret_cast<const ZelvCommonHeader*>(current_packet.data());
  constexpr size_t kV1DataHeaderSize = 54;
  constexpr size_t kV1StatusSize = 598;
  Bytes v1;
  // The magic alone decides the form: a status packet is cut off at its end, whereas a data or
  // message packet loses bytes from the middle.
  if (common->magic == kZelvStatusMagic) {
    require(current_packet.size() >= kV1StatusSize, "current_packet.size() >= kV1StatusSize");
    v1.assign(current_packet.begin(), current_packet.begin() + kV1StatusSize);
  } else {
    require(current_packet.size() >= kZelvDataHeaderSize, "current_packet.size() >= kZelvDataHeaderSize");
    // Keeps the first 54 header bytes, drops the other 16 and moves the items up behind them. A
    // packet of 170 bytes becomes one of 154.
    v1.assign(current_packet.begin(), current_packet.begin() + kV1DataHeaderSize);
    v1.insert(v1.end(), current_packet.begin() + kZelvDataHeaderSize, current_packet.end());
  }
  auto* header = reinterpret_cast<ZelvCommonHeader*>(v1.data());
  header->major_version = 1;
  header->minor_version = 0;
  // Has to be rewritten before reseal(), which works from this field; the copied value still
  // describes the longer packet.
  header->size = static_cast<uint32_t>(v1.size());
  reseal(v1);
  return v1;
}

Bytes make_raw4_datagram(const Raw4UdpHeader& header, const std::string& payload) {
  Bytes bytes(Raw4UdpHeader::kHeaderSize + payload.size());
  // The build writes the header in front of the space left for the payload. Its result is tested
  // because a header that it refuses would leave a datagram without a valid start.
  require(ZelvDataPacketUtils::raw4_header_build(header, bytes.data(), bytes.size()), "raw header build");
  std::memcpy(bytes.data() + Raw4UdpHeader::kHeaderSize, payload.data(), payload.size());
  return bytes;
}

Bytes concat(const std::vector<Bytes>& packets) {
  Bytes all;
  // Nothing is put between the packets, so a reader has to find each boundary from the size field
  // of the packet before it.
  for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace zelvar::test_packets
