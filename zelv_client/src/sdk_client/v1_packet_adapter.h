// Conversion of LiDAR protocol-1 packets into the current form (version 2.1), in place in their pool buffer.
//
// Protocol 1 differs from the current protocol only in its shorter headers: a 54-byte data header (the first 54
// bytes of the 70-byte one) and a 598-byte status packet (the first 598 bytes of the 674-byte one). The adaptation
// needs 16 bytes of head-room in front of the packet, inside the same buffer, to grow the header in place.
//
// Thread contract: the functions touch only the packet's buffer and the caller's head-room; any number of threads
// may call them at once on different buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvar/zelv_packet_utils.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

constexpr uint8_t kZelvV1MajorVersion = 1;
constexpr size_t kZelvV1DataHeaderSize = 54;
constexpr size_t kZelvV1StatusPacketSize = 598;
// Bytes the adaptation needs in front of a protocol-1 packet.
constexpr int kZelvV1HeadRoom = 16;
static_assert(kZelvDataHeaderSize - kZelvV1DataHeaderSize == static_cast<size_t>(kZelvV1HeadRoom),
              "the data header grows by exactly the head-room");

// A protocol-1 data or message packet at *packet. received_length: bytes received (0: none known; the caller
// vouches for `size` bytes). *head_room: bytes free in front of the packet (0 or 16).
// True: *packet now points at a current packet (16 bytes before the old start, body unmoved at offset 70, size
// 16 larger, version 2.1, checksum set). False: drop it (one warning line says why). With head-room 0 the packet
// is refused and *head_room becomes 16, so that the caller leaves room in front of every later packet. A head-room
// other than 0 or 16 leaves a packet that passed the checks unchanged (true).
bool adapt_v1_data_packet(ZelvDataPacket** packet, size_t received_length, int* head_room);

// A 598-byte protocol-1 status packet at *packet, as adapt_v1_data_packet: on success it has moved 16 bytes toward
// the buffer start and is a 674-byte version-2.1 packet whose bytes 598..673 are zero, checksum set.
bool adapt_v1_status_packet(ZelvStatusPacket** packet, size_t received_length, int* head_room);

// Why a protocol-1 packet of `available` readable bytes was refused: kBadChecksum when its size fits those bytes
// and its checksum does not match, else kBadHeader. Writes no log line.
ZelvPacketVerdict v1_refusal_verdict(const ZelvCommonHeader* packet, size_t available);

}  // namespace zelvar
