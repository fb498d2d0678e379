/*
 * Checks protocol-1 packets and rewrites them in place as version 2.1 packets. Both adapt
 * functions take the same path: test the packet, look at the caller's head-room, move bytes 16
 * toward the buffer start, patch size and version, recompute the checksum, and only then hand back
 * the moved pointer. A refused packet is left as it arrived. The one thing carried from packet to
 * packet is the caller's head-room value, which the first valid packet can raise from 0 to 16.
 */
#include "v1_packet_adapter.h"

#include <cstring>

#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("v1_packet_adapter");

namespace zelvar {
namespace {

// Sizes that a packet's item_size must match exactly: 26 for xyz items, 33 for sphere items in
// single return mode, 49 in either dual mode.
constexpr uint16_t kV1XyzItemSize = 26;
constexpr uint16_t kV1Block1ItemSize = 33;
constexpr uint16_t kV1Block2ItemSize = 49;
constexpr size_t kV1MessageItemSizeOffset = kZelvV1DataHeaderSize;  // a message item begins with its own u32 size

static_assert(sizeof(ZelvStatusPacket) == kZelvStatusPacketSize, "current status packet is 674 bytes");

// Both callers run this before set_checksum, so that the checksum is taken over the finished
// header.
void set_current_version(ZelvCommonHeader* header) {
  header->major_version = kZelvMajorVersion;
  header->minor_version = kZelvMinorVersion;
}

// The tests of a protocol-1 data or message packet; true when it may be converted.
bool check_v1_data_packet(const ZelvDataPacket* pkt, size_t received_length) {
  const uint32_t size = pkt->common.size;
  if (pkt->common.magic != kZelvDataMagic) {
    ZLOG_WARN("bad magic %x", pkt->common.magic);
    return false;
  }
  // A size below received_length passes, so trailing bytes are tolerated. A size below the 54-byte
  // header is caught later, since the exact size comparisons include the header.
  if (received_length != 0 && size > received_length) {
    ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(received_length), size);
    return false;
  }
  // Every header byte a test reads must lie within what arrived (without a received length, within `size`):
  // the 54-byte header, and for a message packet the item's own u32 size after it.
  const size_t available = received_length != 0 ? received_length : size;
  if (available < kZelvV1DataHeaderSize) {
    ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(available), size);
    return false;
  }
  const uint32_t type = pkt->type;
  const uint32_t item_number = pkt->item_number;
  const uint32_t item_size = pkt->item_size;
  // Kept in 64 bits so that a huge item_number cannot wrap to a plausible size: 165191050 xyz
  // items make 4294967300 bytes, which 32 bits would reduce to 4.
  uint64_t expected_size = 0;
  switch (type) {
    case kZelvItemTypeMessage:
    case kZelvItemTypeMessageLog: {
      if (item_number != 1) {
        ZLOG_WARN("bad item_number %u", item_number);
        return false;
      }
      if (available < kV1MessageItemSizeOffset + sizeof(uint32_t)) {
        ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(available), size);
        return false;
      }
      uint32_t own_size = 0;
      // Offset 54 is not a multiple of 4, so the u32 is copied out rather than read through a
      // pointer.
      std::memcpy(&own_size, reinterpret_cast<const uint8_t*>(pkt) + kV1MessageItemSizeOffset, sizeof(own_size));
      // The item's length is stated twice, in the header and at the start of the item, and the two
      // must agree.
      if (item_size < kZelvMessageItemMinSize || item_size != own_size) {
        ZLOG_WARN("bad message size %u %u", item_size, own_size);
        return false;
      }
      if (size != item_size + kZelvV1DataHeaderSize) {
        ZLOG_WARN("bad message size %u, %lu", size, static_cast<unsigned long>(item_size + kZelvV1DataHeaderSize));
        return false;
      }
      break;
    }
    case kZelvItemTypeXyz:
      if (item_size != kV1XyzItemSize) {
        ZLOG_WARN("bad ZelvXyzPoint item size %u", item_size);
        return false;
      }
      // For example, 100 items need a packet of 100 * 26 + 54 = 2654 bytes.
      expected_size = static_cast<uint64_t>(item_number) * kV1XyzItemSize + kZelvV1DataHeaderSize;
      break;
    case kZelvItemTypeSphere: {
      const uint32_t mode = pkt->return_mode();
      if (mode == kZelvReturnModeDualA || mode == kZelvReturnModeDualB) {
        if (item_size != kV1Block2ItemSize) {
          ZLOG_WARN("bad block2 item size %u", item_size);
          return false;
        }
      } else if (mode == kZelvReturnModeSingle) {
        if (item_size != kV1Block1ItemSize) {
          ZLOG_WARN("bad block1 item size %u, sizeof(ZelvBlock1): %lu", item_size,
                    static_cast<unsigned long>(kV1Block1ItemSize));
          return false;
        }
      } else {
        ZLOG_WARN("bad return_mode %u", mode);
        return false;
      }
      // item_size is 33 or 49 by now, so 10 items need 384 bytes in single mode and 544 in dual
      // mode.
      expected_size = static_cast<uint64_t>(item_number) * item_size + kZelvV1DataHeaderSize;
      break;
    }
    default:
      ZLOG_WARN("bad type %u", type);
      return false;
  }
  // Message packets leave expected_size at 0 and were compared in their own branch, so they are
  // exempt here.
  if (!zelv_is_message_type(type) && size != expected_size) {
    ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(expected_size), size);
    return false;
  }
  // Tested last, once size agrees with the item fields and the received length. The type only
  // selects the log text.
  if (!ZelvDataPacketUtils::check_checksum(pkt)) {
    if (zelv_is_message_type(type)) {
      ZLOG_WARN("crc32 mismatch for message packet");
    } else {
      ZLOG_WARN("crc32 mismatch for data packet");
    }
    return false;
  }
  return true;
}

}  // namespace

bool adapt_v1_data_packet(ZelvDataPacket** packet, size_t received_length, int* head_room) {
  ZELV_CHECK(packet != nullptr && *packet != nullptr && head_room != nullptr, "NULL pointer");
  if (!check_v1_data_packet(*packet, received_length)) return false;
  // Only a packet that passed the checks gets here, so a malformed one cannot make the caller
  // start reserving head-room.
  if (*head_room == 0) {
    // No room to grow this one: from now on the caller leaves room in front of every packet.
    *head_room = kZelvV1HeadRoom;
    return false;
  }
  if (*head_room != kZelvV1HeadRoom) return true;

  uint8_t* old_start = reinterpret_cast<uint8_t*>(*packet);
  uint8_t* new_start = old_start - kZelvV1HeadRoom;
  // Only the header moves; the body stays and so begins at offset 70 of the moved packet. Header bytes 54..69
  // keep what lay there (protocol-1 header bytes 38..53).
  std::memmove(new_start, old_start, kZelvV1DataHeaderSize);
  ZelvDataPacket* moved = reinterpret_cast<ZelvDataPacket*>(new_start);
  // The 2654-byte xyz example becomes 2670, which is 100 * 26 plus the 70-byte header.
  moved->common.size += kZelvV1HeadRoom;
  set_current_version(&moved->common);
  ZelvDataPacketUtils::set_checksum(moved);
  *packet = moved;
  return true;
}

bool adapt_v1_status_packet(ZelvStatusPacket** packet, size_t received_length, int* head_room) {
  ZELV_CHECK(packet != nullptr && *packet != nullptr && head_room != nullptr, "NULL pointer");
  const ZelvCommonHeader* header = &(*packet)->common;
  const uint32_t size = header->size;
  if (header->magic != kZelvStatusMagic) {
    ZLOG_WARN("bad magic %x", header->magic);
    return false;
  }
  if (received_length != 0 && size > received_length) {
    ZLOG_WARN("bad size status packet %lu %u", static_cast<unsigned long>(received_length), size);
    return false;
  }
  // The size is fixed, so this one comparison replaces the item arithmetic of the data packets.
  if (size != kZelvV1StatusPacketSize) {
    ZLOG_WARN("bad size status packet %u %lu", size, static_cast<unsigned long>(kZelvV1StatusPacketSize));
    return false;
  }
  if (!ZelvDataPacketUtils::check_checksum(header)) {
    ZLOG_WARN("crc32 mismatch for status packet");
    return false;
  }
  if (*head_room == 0) {
    *head_room = kZelvV1HeadRoom;
    return false;
  }
  if (*head_room != kZelvV1HeadRoom) return true;

  uint8_t* old_start = reinterpret_cast<uint8_t*>(*packet);
  uint8_t* new_start = old_start - kZelvV1HeadRoom;
  // The whole packet moves here, not just a header. This must precede the zero fill, whose first
  // 16 bytes land on the last 16 bytes of the old packet.
  std::memmove(new_start, old_start, kZelvV1StatusPacketSize);
  // The new packet ends 674 - 16 = 658 bytes after old_start, so the buffer needs 60 writable
  // bytes behind the 598 received ones.
  std::memset(new_start + kZelvV1StatusPacketSize, 0, kZelvStatusPacketSize - kZelvV1StatusPacketSize);
  ZelvStatusPacket* moved = reinterpret_cast<ZelvStatusPacket*>(new_start);
  moved->common.size = kZelvStatusPacketSize;
  set_current_version(&moved->common);
  ZelvDataPacketUtils::set_checksum(moved);
  *packet = moved;
  return true;
}

ZelvPacketVerdict v1_refusal_verdict(const ZelvCommonHeader* packet, size_t available) {
  const uint32_t size = packet->size;
  // The size must fit the readable bytes before the checksum is calculated over the packet. A
  // packet whose checksum matches was refused for something else, hence kBadHeader.
  if (size < sizeof(ZelvCommonHeader) || size > available) return ZelvPacketVerdict::kBadHeader;
  return ZelvDataPacketUtils::calc_checksum(packet) == packet->checksum ? ZelvPacketVerdict::kBadHeader
                                                                         : ZelvPacketVerdict::kBadChecksum;
}

}  // namespace zelvar
