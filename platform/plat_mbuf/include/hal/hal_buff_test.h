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

// After `after` calls of `call` that go their normal way, the next `times` calls fail with `code`
// (RegisterMediaResource returns false) and change nothing.
//
// Across processes the same through the environment, read at the first call of the process:
//   PLAT_MBUF_FAIL=<call>:<times>[:<code>[:<after>]],...   (call as named in CallName, code decimal or 0x hex)
//   PLAT_MBUF_POOL_REPORT=<file>   at exit, one line per pool is appended: "pool <n> block_size=<bytes>
//                                  blocks=<count> free=<count>[ failed_returns=<count>]" (n: creation order
//                                  from 0; failed_returns when sent buffers did not go back, see
//                                  plat::PlatMbufFailedReturns)
void FailNext(HalCall call, int times = 1, std::int32_t code = HAL_ERR_FORCED, int after = 0);

// The same for the calls on one pool only (halMbufAllocByPool of it, or a call on one of its blocks), after the
// failures FailNext set for every pool.
void FailNextInPool(HalCall call, HalBuffPoolHandle pool, int times = 1, std::int32_t code = HAL_ERR_FORCED,
                    int after = 0);
// The calls on the pool that failed by FailNextInPool.
int ForcedFailuresTaken(HalCall call, HalBuffPoolHandle pool);

// "halBuffInit", "halMbufAllocByPool", ...: the function's name.
const char* CallName(HalCall call);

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
