// Sanity checks and the checksum of Zelvar data, message and status packets.
#include <atomic>
#include <cstring>

#include "zelv_utils/crc32c.h"
#include "zelv_utils/http_checksum.h"
#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("packet_checks");

namespace zelvar {
namespace {

// Packets of protocol 2.x with x above the minor version this library speaks.
std::atomic<uint64_t> g_newer_minor_version_packets{0};

// Every how many such packets the upgrade warning is repeated.
constexpr uint64_t kMinorVersionWarningInterval = 100;

// The message item's own size field (u32 at offset 70), or 0 when fewer than 74 bytes are known to be there.
uint32_t read_message_item_size(const ZelvDataPacket* pkt, size_t available) {
  if (available < kZelvDataHeaderSize + sizeof(uint32_t)) return 0;
  uint32_t value = 0;
  // Offset 70 is not a multiple of 4, so the value is copied out instead of being read through a
  // uint32_t pointer.
  std::memcpy(&value, pkt->payload(), sizeof(value));
  return value;
}

// The item-size test of a spherical type: one-return and two-return block sizes differ.
bool check_sphere_item_size(uint32_t return_mode, uint32_t item_size, uint32_t one_return_size,
                            uint32_t two_return_size, const char* one_return_name) {
  // The return mode decides which block size is right, so an item size that fits the other mode is
  // refused, as is a mode outside the three known ones.
  if (return_mode == kZelvReturnModeDualA || return_mode == kZelvReturnModeDualB) {
    if (item_size != two_return_size) {
      ZLOG_WARN("bad block2 item size %u", item_size);
      return false;
    }
    return true;
  }
  if (return_mode == kZelvReturnModeSingle) {
    if (item_size != one_return_size) {
      ZLOG_WARN("bad block1 item size %u, sizeof(%s): %lu", item_size, one_return_name,
                static_cast<unsigned long>(one_return_size));
      return false;
    }
    return true;
  }
  ZLOG_WARN("bad return_mode %u", return_mode);
  return false;
}

}  // namespace

// CRC-32C over the packet with the checksum field left out, so the result does not depend on what
// that field holds. The length comes from the packet's size field, and the caller must make sure
// that many bytes are readable.
uint32_t ZelvDataPacketUtils::calc_checksum(const ZelvCommonHeader* pkt) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pkt);
  const uint32_t size = pkt->size;
  constexpr uint32_t kAfterChecksum = kZelvChecksumOffset + kZelvChecksumSize;
  // The running value starts with all bits set, passes from the first part to the second and is
  // inverted once at the end, so both parts count as one continuous stream.
  uint32_t crc = calc_crc32c(0xFFFFFFFFu, bytes, kZelvChecksumOffset);
  if (size > kAfterChecksum) {
    crc = calc_crc32c(crc, bytes + kAfterChecksum, size - kAfterChecksum);
  }
  return ~crc;
}

// Call this last: size must already be set, and a later change to any covered byte makes the
// stored value stale.
void ZelvDataPacketUtils::set_checksum(ZelvCommonHeader* pkt) {
  ZELV_CHECK(pkt != nullptr, "NULL pointer");
  ZELV_CHECK(pkt->size >= sizeof(ZelvCommonHeader), "bad packet size %u", static_cast<unsigned>(pkt->size));
  pkt->checksum = calc_checksum(pkt);
}

bool ZelvDataPacketUtils::check_checksum(const ZelvCommonHeader* pkt) {
  const uint32_t size = pkt->size;
  // This tests the lower bound only. The classify functions compare size with a given buffer
  // length before they come here, which keeps the CRC from reading past that buffer.
  if (size < sizeof(ZelvCommonHeader)) {
    ZLOG_WARN("bad size %u for checksum", size);
    return false;
  }
  const uint32_t stored = pkt->checksum;
  const uint32_t computed = calc_checksum(pkt);
  if (stored != computed) {
    ZLOG_WARN("checksum mismatch 0x%x vs 0x%x", stored, computed);
    return false;
  }
  return true;
}

namespace {

// The tests of classify_data_packet; the checksum only `with_checksum`.
ZelvPacketVerdict classify(const ZelvDataPacket* pkt, size_t buffer_size, bool with_checksum) {
  using U = ZelvDataPacketUtils;
  // A given buffer must hold the whole 70-byte header before any field of it is read.
  if (buffer_size != 0 && buffer_size < kZelvDataHeaderSize) {
    // The size is wanted for the log line alone and is read only if the buffer reaches past that
    // field; otherwise 0 is logged.
    const uint32_t size = buffer_size >= offsetof(ZelvCommonHeader, size) + sizeof(uint32_t) ? pkt->common.size : 0;
    ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(buffer_size), size);
    return ZelvPacketVerdict::kBadHeader;
  }
  const ZelvCommonHeader& common = pkt->common;
  if (common.magic != kZelvDataMagic) {
    ZLOG_WARN("bad magic %x", static_cast<unsigned>(common.magic));
    return ZelvPacketVerdict::kBadHeader;
  }
  const uint32_t size = common.size;
  // Only a size above the buffer length is refused, so a packet may sit in a larger receive buffer
  // with unused bytes behind it. With buffer_size 0 this test is skipped.
  if (buffer_size != 0 && size > buffer_size) {
    ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(buffer_size), size);
    return ZelvPacketVerdict::kBadHeader;
  }

  const uint32_t type = pkt->type;
  const uint32_t item_size = pkt->item_size;
  const uint32_t item_number = pkt->item_number;
  const uint32_t return_mode = pkt->return_mode();
  switch (type) {
    case kZelvItemTypeSphere:
      if (!check_sphere_item_size(return_mode, item_size, sizeof(ZelvBlock1), sizeof(ZelvBlock2), "ZelvBlock1")) {
        return ZelvPacketVerdict::kBadHeader;
      }
      break;
    case kZelvItemTypeEnSphereA:
    case kZelvItemTypeEnSphereB:
    case kZelvItemTypeEnSphereC:
      if (!check_sphere_item_size(return_mode, item_size, sizeof(ZelvEnBlock1), sizeof(ZelvEnBlock2),
                                  "ZelvEnBlock1")) {
        return ZelvPacketVerdict::kBadHeader;
      }
      break;
    case kZelvItemTypeXyz:
      if (item_size != sizeof(ZelvXyzPoint)) {
        ZLOG_WARN("bad ZelvXyzPoint item size %u", item_size);
        return ZelvPacketVerdict::kBadHeader;
      }
      break;
    case kZelvItemTypeEnXyzA:
    case kZelvItemTypeEnXyzB:
    case kZelvItemTypeEnXyzC:
      if (item_size != sizeof(ZelvEnXyzPoint)) {
        ZLOG_WARN("bad ZelvEnXyzPoint item size %u", item_size);
        return ZelvPacketVerdict::kBadHeader;
      }
      break;
    case kZelvItemTypeMessage:
    case kZelvItemTypeMessageLog: {
      if (item_number != 1) {
        ZLOG_WARN("bad item_number %u", item_number);
        return ZelvPacketVerdict::kBadHeader;
      }
      // Without a buffer length the packet's size field has to tell whether the inner size field
      // is present.
      const uint32_t own_size = read_message_item_size(pkt, buffer_size != 0 ? buffer_size : size);
      // The size stands both in the header and in the item itself, and the two must agree. The 0
      // returned for a short packet differs from any nonzero item_size and is refused here as
      // well.
      if (item_size < kZelvMessageItemMinSize || own_size != item_size) {
        ZLOG_WARN("bad message size %u %u", item_size, own_size);
        return ZelvPacketVerdict::kBadHeader;
      }
      if (size != item_size + kZelvDataHeaderSize) {
        ZLOG_WARN("bad message size %u, %lu", size, static_cast<unsigned long>(item_size + kZelvDataHeaderSize));
        return ZelvPacketVerdict::kBadHeader;
      }
      // The checksum comes after the size tests, so its length has already been matched with the
      // item size.
      if (with_checksum && !U::check_checksum(&pkt->common)) {
        ZLOG_WARN("crc32 mismatch for message packet");
        return ZelvPacketVerdict::kBadChecksum;
      }
      // Version tests do not apply to message packets.
      return ZelvPacketVerdict::kOk;
    }
    default:
      ZLOG_WARN("bad type %u", type);
      return ZelvPacketVerdict::kBadHeader;
  }

  // The product is formed in 64 bits, because in 32 bits it could wrap and match a small size by
  // accident: 64-byte items times 2^26 would give 0.
  const uint64_t expected = kZelvDataHeaderSize + static_cast<uint64_t>(item_size) * item_number;
  if (size != expected) {
    ZLOG_WARN("bad size %lu %u", static_cast<unsigned long>(expected), size);
    return ZelvPacketVerdict::kBadHeader;
  }
  if (with_checksum && !U::check_checksum(&pkt->common)) {
    ZLOG_WARN("crc32 mismatch for data packet");
    return ZelvPacketVerdict::kBadChecksum;
  }
  // The version is looked at after the checksum, so with_checksum keeps a damaged version field
  // from causing an upgrade message. A higher major version is refused as a bad header; a lower
  // one passes.
  const uint32_t major = common.major_version;
  if (major > kZelvMajorVersion) {
    ZLOG_ERROR("please upgrade client sdk, lidar protocol major version:%u sdk major version:%u", major,
               static_cast<unsigned>(kZelvMajorVersion));
    return ZelvPacketVerdict::kBadHeader;
  }
  const uint32_t minor = common.minor_version;
  // A newer minor version is accepted and merely counted. The count also rises for layout checks,
  // so a packet that goes through both kinds of check is counted twice.
  if (major == kZelvMajorVersion && minor > kZelvMinorVersion) {
    // fetch_add returns the count before this packet, so the warning appears for packets 1, 101,
    // 201 and so on. Relaxed order is enough, because no other data depends on the counter.
    const uint64_t seen_before = g_newer_minor_version_packets.fetch_add(1, std::memory_order_relaxed);
    if (seen_before % kMinorVersionWarningInterval == 0) {
      ZLOG_WARN("please upgrade client sdk, lidar protocol minor version:%u sdk minor version:%u", minor,
                static_cast<unsigned>(kZelvMinorVersion));
    }
  }
  return ZelvPacketVerdict::kOk;
}

}  // namespace

// The full check, which keeps a damaged packet (kBadChecksum) apart from one whose header does not
// fit (kBadHeader).
ZelvPacketVerdict ZelvDataPacketUtils::classify_data_packet(const ZelvDataPacket* pkt, size_t buffer_size) {
  return classify(pkt, buffer_size, true);
}

// Runs the same header, size and version tests without the CRC pass over the packet, so altered
// payload bytes go unnoticed here.
bool ZelvDataPacketUtils::check_data_packet_layout(const ZelvDataPacket* pkt, size_t buffer_size) {
  return classify(pkt, buffer_size, false) == ZelvPacketVerdict::kOk;
}

ZelvPacketVerdict ZelvDataPacketUtils::classify_status_packet(const ZelvStatusPacket* pkt, size_t buffer_size) {
  // A given buffer must hold the common header before any field of it is read.
  if (buffer_size != 0 && buffer_size < sizeof(ZelvCommonHeader)) {
    const uint32_t size = buffer_size >= offsetof(ZelvCommonHeader, size) + sizeof(uint32_t) ? pkt->common.size : 0;
    ZLOG_WARN("bad size status packet %lu %u", static_cast<unsigned long>(buffer_size), size);
    return ZelvPacketVerdict::kBadHeader;
  }
  const ZelvCommonHeader& common = pkt->common;
  if (common.magic != kZelvStatusMagic) {
    ZLOG_WARN("bad magic %x", static_cast<unsigned>(common.magic));
    return ZelvPacketVerdict::kBadHeader;
  }
  const uint32_t size = common.size;
  if (buffer_size != 0 && size > buffer_size) {
    ZLOG_WARN("bad size status packet %lu %u", static_cast<unsigned long>(buffer_size), size);
    return ZelvPacketVerdict::kBadHeader;
  }
  // The exact size must be settled before the checksum: when buffer_size is 0, this is the only
  // limit on how many bytes the CRC reads.
  if (size != kZelvStatusPacketSize) {
    ZLOG_WARN("bad size status packet %u %lu", size, static_cast<unsigned long>(kZelvStatusPacketSize));
    return ZelvPacketVerdict::kBadHeader;
  }
  if (!check_checksum(&pkt->common)) {
    ZLOG_WARN("crc32 mismatch for status packet");
    return ZelvPacketVerdict::kBadChecksum;
  }
  return ZelvPacketVerdict::kOk;
}

bool ZelvDataPacketUtils::check_data_packet(const ZelvDataPacket* pkt, size_t buffer_size) {
  return classify_data_packet(pkt, buffer_size) == ZelvPacketVerdict::kOk;
}

bool ZelvDataPacketUtils::check_status_packet(const ZelvStatusPacket* pkt, size_t buffer_size) {
  return classify_status_packet(pkt, buffer_size) == ZelvPacketVerdict::kOk;
}

uint64_t ZelvDataPacketUtils::newer_minor_version_count() {
  return g_newer_minor_version_packets.load(std::memory_order_relaxed);
}

// Counts the points that carry a measurement: every item of an XYZ packet, but only slots with a
// nonzero distance in spherical ones. It reads item_number blocks without a bound of its own, so
// the packet must have passed a layout check first.
uint32_t ZelvDataPacketUtils::get_points_count(const ZelvDataPacket* pkt) {
  const uint32_t type = pkt->type;
  const uint32_t item_number = pkt->item_number;
  if (zelv_is_xyz_type(type)) return item_number;
  ZELV_CHECK(zelv_is_sphere_type(type), "invalid type %u", type);

  const uint32_t returns = pkt->returns_per_channel();
  const size_t item_size = pkt->item_size;
  const uint8_t* block = pkt->payload();
  uint32_t count = 0;
  if (type == kZelvItemTypeSphere) {
    for (uint32_t i = 0; i < item_number; ++i, block += item_size) {
      // The one-return head and point types serve both modes, which relies on a two-return block
      // having the same head size and its points in one run behind it. A dual-return block then
      // has 4 * 2 = 8 slots; with two of them at distance 0 it adds 6.
      const auto* points = reinterpret_cast<const Block1Point*>(block + sizeof(ZelvBlock1Head));
      for (uint32_t slot = 0; slot < 4 * returns; ++slot) {
        if (points[slot].distance != 0) ++count;
      }
    }
  } else {
    for (uint32_t i = 0; i < item_number; ++i, block += item_size) {
      // Same walk as above with the En types, whose head and point types are separate, so the two
      // loops cannot share one pointer type.
      const auto* points = reinterpret_cast<const EnBlock1Point*>(block + sizeof(ZelvEnBlock1Head));
      for (uint32_t slot = 0; slot < 4 * returns; ++slot) {
        if (points[slot].distance != 0) ++count;
      }
    }
  }
  return count;
}

uint32_t ZelvDataPacketUtils::calc_http_crc32(const char* text, uint32_t length, bool mix) {
  // The qualification is needed: inside this member the plain name would find the member itself
  // and recurse without end.
  return ::zelvar::calc_http_crc32(text, length, mix);
}

int ZelvDataPacketUtils::check_http_crc32(std::string_view reply, const char* prefix) {
  return ::zelvar::check_http_crc32(reply, prefix);
}

}  // namespace zelvar
