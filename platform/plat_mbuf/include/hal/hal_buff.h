// Buffer HAL: initialisation and pools of fixed-size memory buffers (Mbufs).
//
// Every call returns 0 on success or one of the HAL_ERR_* codes below. All calls are thread-safe.
// Pools live until the process ends; their blocks are allocated once, when the pool is created.
#pragma once

#include <cstddef>
#include <cstdint>

struct HalBuffPool;  // a pool of the HAL; opaque
using HalBuffPoolHandle = HalBuffPool*;

// Result codes of the halBuff and halMbuf calls.
enum : std::int32_t {
  HAL_OK = 0,
  HAL_ERR_NOT_INITIALISED = 0x0B01,          // halBuffInit has not succeeded yet
  HAL_ERR_INVALID_ARGUMENT = 0x0B02,         // null pointer or a record value out of range
  HAL_ERR_NO_MEMORY = 0x0B03,                // the pool's blocks could not be allocated
  HAL_ERR_POOL_EXHAUSTED = 0x0B04,           // every block of the pool is taken
  HAL_ERR_UNKNOWN_POOL = 0x0B05,             // not a pool that halBuffCreatePool created
  HAL_ERR_UNKNOWN_BUFFER = 0x0B06,           // not a block of any pool
  HAL_ERR_NOT_ALLOCATED = 0x0B07,            // the block is in its pool (double free, or never taken)
  HAL_ERR_LENGTH_EXCEEDS_CAPACITY = 0x0B08,  // data length above the block size
  HAL_ERR_FORCED = 0x0BFF,                   // default code of a failure forced by a test
};

// Configuration of halBuffInit; the HAL defines no field of it yet, callers pass it zeroed.
struct HalBuffCfg {
  std::uint8_t reserved[5632];
};
static_assert(sizeof(HalBuffCfg) == 5632, "the HAL reads a 5632-byte configuration");

// Attributes of a pool (little-endian record of the HAL).
struct HalBuffPoolAttr {
  std::int32_t reserved0;        // 0
  std::int32_t reserved1;        // 0
  std::uint32_t blkSize;         // bytes per block; a non-zero multiple of align
  std::uint32_t blkNum;          // number of blocks, at least 1
  std::uint32_t align;           // block alignment in bytes: a power of two, 1 to 4096
  std::uint8_t pad[4];           // 0
  std::uint64_t memType;         // memory kind; recorded, no effect here
  std::uint8_t reserved2[32];    // 0
};
static_assert(offsetof(HalBuffPoolAttr, blkSize) == 8 && offsetof(HalBuffPoolAttr, blkNum) == 12 &&
                  offsetof(HalBuffPoolAttr, align) == 16 && offsetof(HalBuffPoolAttr, memType) == 24,
              "callers fill the pool record by these offsets");
static_assert(sizeof(HalBuffPoolAttr) == 64, "the HAL's pool record is 64 bytes");

// Initialises the HAL; further calls after a success do nothing and return 0.
std::int32_t halBuffInit(const HalBuffCfg* cfg);

// Creates a pool of attr->blkNum blocks of attr->blkSize bytes and stores its handle in *pool.
// Blocks are at least 32-byte aligned. Needs a successful halBuffInit.
std::int32_t halBuffCreatePool(const HalBuffPoolAttr* attr, HalBuffPoolHandle* pool);
