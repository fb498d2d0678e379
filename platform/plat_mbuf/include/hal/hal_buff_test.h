// Test hooks of the buffer HAL stand-in: forced failures, recorded pool records and counts.
// Thread-safe. Not part of the HAL: only tests include this header.
#pragma once

#include <cstdint>
#include <vector>

#include "hal/hal_buff.h"

namespace hal_test {

enum class HalCall {
  kRegisterMediaResource,
  kBuffInit,
  kCreatePool,
  kAllocByPool,
  kGetDataPtr,
  kSetDataLen,
  kGetDataLen,
  kFree,
};

// The next `times` calls of `call` fail with `code` (RegisterMediaResource returns false) and change
// nothing. Calls the failures are consumed by.
void FailNext(HalCall call, int times = 1, std::int32_t code = HAL_ERR_FORCED);

// Copies of the records passed to successful halBuffCreatePool calls, in call order.
std::vector<HalBuffPoolAttr> PoolRecords();

// Successful halBuffInit calls that initialised the HAL (at most 1 until Reset).
int InitCount();
// halBuffInit calls, successful or not.
int InitCalls();

// Blocks of the pool that are free now; -1 for an unknown pool.
int FreeBlocks(HalBuffPoolHandle pool);

// Back to the state at process start: every pool is destroyed (no block may still be in use),
// forced failures and records are cleared, the HAL is not initialised.
void Reset();

}  // namespace hal_test
