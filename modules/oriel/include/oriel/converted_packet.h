// A Cartesian point packet on its way from the callback processor to the publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zelvar/zelv_packets.h"

namespace oriel {

// Packet buffers come from malloc (the data wrapper's recycled buffers, or the library's allocating conversion)
// and are released with free.
struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
using PacketBuffer = std::unique_ptr<zelvar::ZelvDataPacket, FreeDeleter>;

struct ConvertedPacket {
  PacketBuffer packet;           // may be null (such a packet is ignored)
  std::size_t length = 0;        // bytes of the buffer that may be read
  bool ring_ids_valid = false;   // ring_id was written by a ring-id converter; otherwise every ring is 0
  std::size_t capacity = 0;      // bytes of the buffer (0: unknown, the buffer is freed, not recycled)
  std::uint64_t scan = 0;        // the scan it belongs to: the number the callback processor gave the scan
};

}  // namespace oriel
