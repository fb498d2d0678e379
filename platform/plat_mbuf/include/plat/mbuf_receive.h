// Receiving side of the raw-data plane (field_codec/mbuf_plane.h): where a memory buffer that arrives beside a
// sample's serialized fields is put.
//
// The first successful halBuffInit of a process connects the plane to the buffer HAL: a sent sample's buffer is
// read through the HAL and returned to its pool when the send returns, whatever its result. A receiver names a
// pool of its own here; each arriving buffer's bytes are copied into a block of it (data length set), which the
// sample then holds and the receiver returns with halMbufFree (MbufModule::getMbufData). Without a pool, or when
// it has no free block large enough, the sample's handle is null and the loss is counted.
#pragma once

#include <cstdint>

#include "hal/hal_buff.h"

namespace plat {

// From now on received buffers go into blocks of `pool` (one that halBuffCreatePool created); null stops it.
// Thread-safe.
void PlatMbufReceiveInto(HalBuffPoolHandle pool);

// Received buffers that arrived as null handles: no pool named, pool exhausted, or more bytes than a block.
std::uint64_t PlatMbufReceiveFailures();

}  // namespace plat
