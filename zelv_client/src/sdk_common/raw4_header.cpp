// The big-endian 10-byte header of the raw-data UDP stream.
#include <cstring>

#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

uint32_t load_be32(const uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before the shift, so the result does not depend on
  // the host's byte order or on a sign bit. The bytes 00 00 01 02 give 258.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

}  // namespace

bool ZelvDataPacketUtils::raw4_header_parse(const void* bytes, size_t length, Raw4UdpHeader* out) {
  // A longer buffer is fine, since anything behind the header is ignored. On failure *out stays
  // untouched.
  if (bytes == nullptr || out == nullptr || length < Raw4UdpHeader::kHeaderSize) return false;
  Raw4UdpWireHeader wire;
  // Copying into a local struct lets the input start at any address.
  std::memcpy(&wire, bytes, sizeof(wire));
  out->msg_id = load_be32(wire.msg_id_be);
  out->packet_type = wire.packet_type;
  out->seq_no = load_be32(wire.seq_no_be);
  out->aux = wire.aux;
  return true;
}

bool ZelvDataPacketUtils::raw4_header_build(const Raw4UdpHeader& header, void* out, size_t length) {
  if (out == nullptr || length < Raw4UdpHeader::kHeaderSize) return false;
  Raw4UdpWireHeader wire;
  // The header is assembled locally and copied in one step, so a refused call writes nothing to
  // out.
  store_be32(wire.msg_id_be, header.msg_id);
  // The one-byte fields keep their low 8 bits.
  wire.packet_type = static_cast<uint8_t>(header.packet_type);
  store_be32(wire.seq_no_be, header.seq_no);
  wire.aux = static_cast<uint8_t>(header.aux);
  std::memcpy(out, &wire, sizeof(wire));
  return true;
}

}  // namespace zelvar
