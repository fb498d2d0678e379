// Buffer HAL: taking, filling and returning the memory buffers (Mbufs) of a pool.
//
// Every call returns 0 on success or a HAL_ERR_* code (hal/hal_buff.h). All calls are thread-safe;
// a buffer is used by one thread at a time. A handle that is not a block of a pool is refused without
// being read.
#pragma once

#include <cstdint>

#include "hal/hal_buff.h"

struct Mbuf;  // one block of a pool (defined by the HAL)

// Takes a free block of the pool into *mbuf; its data length starts at 0.
std::int32_t halMbufAllocByPool(HalBuffPoolHandle pool, Mbuf** mbuf);

// The block's data address and its capacity (the pool's block size) in bytes.
std::int32_t halMbufGetDataPtr(Mbuf* mbuf, void** data, std::uint64_t* capacity);

// Sets the number of valid bytes; more than the capacity is refused.
std::int32_t halMbufSetDataLen(Mbuf* mbuf, std::uint64_t length);
std::int32_t halMbufGetDataLen(Mbuf* mbuf, std::uint64_t* length);

// Returns the block to its pool. Unknown handles and blocks already free are refused.
std::int32_t halMbufFree(Mbuf* mbuf);
