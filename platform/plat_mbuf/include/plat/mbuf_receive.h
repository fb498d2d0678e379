// Receiving side of the raw-data plane (field_codec/mbuf_plane.h): where a memory buffer that arrives beside a
// sample's serialized fields is put.
//
// The first successful halBuffInit of a process connects the plane to the buffer HAL: a sent sample's buffer is
// read through the HAL and returned to its pool when the send returns, whatever its result. A receiver names a
// pool of its own here; each arriving buffer's bytes are copied into a block of it (data length set), which the
// sample then holds and the receiver returns with halMbufFree (MbufModule::getMbufData). Without a pool, or when
// it has no free block large enough, the sample's handle is null and the loss is counted. A sent buffer that the
// HAL does not take back is counted for its pool.
#pragma once

#include <cstdint>

#include "hal/hal_buff.h"

namespace plat {

// From now on received buffers go into blocks of `pool` (one that halBuffCreatePool created); null stops it.
// Thread-safe.
void PlatMbufReceiveInto(HalBuffPoolHandle pool);

// Received buffers that arrived as null handles: no pool named, pool exhausted, or more bytes than a block.
std::uint64_t PlatMbufReceiveFailures();

// Sent buffers of a pool that did not go back to it after their send (halMbufFree failed): each leaves the pool
// one block short. Also in PLAT_MBUF_POOL_REPORT ("failed_returns=<count>" when not 0).
struct FailedReturns {
  std::uint64_t count = 0;
  std::int32_t last_result = 0;  // halMbufFree's result, the last time; 0 while count is 0
};
// Thread-safe; nothing for a pool the HAL does not know.
FailedReturns PlatMbufFailedReturns(HalBuffPoolHandle pool);

}  // namespace plat
