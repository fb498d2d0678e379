// State of the buffer HAL stand-in shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "hal/hal_buff.h"
#include "hal/hal_buff_test.h"
#include "plat/mbuf_receive.h"

struct Mbuf {
  HalBuffPool* pool;
  std::uint8_t* data;
  std::uint64_t capacity;
  std::uint64_t length;
  bool allocated;
};

struct HalBuffPool {
  HalBuffPoolAttr attr;
  std::unique_ptr<std::uint8_t, void (*)(void*)> memory{nullptr, nullptr};
  std::vector<Mbuf> blocks;       // the Mbufs; never resized after creation
  std::vector<Mbuf*> free_blocks;  // stack of blocks in the pool
  std::uint64_t failed_returns = 0;      // sent buffers whose halMbufFree failed
  std::int32_t last_return_failure = 0;  // that call's result, the last time
};

namespace hal_internal {

struct HalState {
  std::mutex mutex;  // guards everything below and every pool's and block's fields
  bool initialised = false;
  int init_count = 0;
  int init_calls = 0;
  std::vector<std::unique_ptr<HalBuffPool>> pools;
  std::unordered_set<const HalBuffPool*> known_pools;
  std::unordered_set<const Mbuf*> known_blocks;
  std::vector<HalBuffPoolAttr> pool_records;
  struct Forced {
    int times = 0;
    std::int32_t code = HAL_ERR_FORCED;
    int after = 0;  // calls that go their normal way first
  };
  std::map<hal_test::HalCall, Forced> forced;
  std::map<std::pair<hal_test::HalCall, const HalBuffPool*>, Forced> forced_in_pool;  // calls on that pool only
  std::map<std::pair<hal_test::HalCall, const HalBuffPool*>, int> taken_in_pool;      // of those, failed
  bool environment_read = false;  // PLAT_MBUF_FAIL and PLAT_MBUF_POOL_REPORT, read at the first call
  std::string pool_report;        // file that gets the pools' state at exit, or empty
  std::uint64_t failed_returns_of_no_pool = 0;  // failed returns of handles that are no block of a pool
};

HalState& State();

// Consumes one forced failure of `call` (first of any pool, then of `pool` when given); its code, or 0 when none is
// pending. Expects the lock held.
std::int32_t TakeForcedFailureLocked(HalState& state, hal_test::HalCall call, const HalBuffPool* pool = nullptr);

// After the first successful halBuffInit: the raw-data plane reads and returns sent buffers through the HAL
// (mbuf_plane_hooks.cpp).
void InstallPlaneHooks();

// Counts a sent buffer that halMbufFree did not take back (result) for its pool. Takes the lock.
void CountFailedReturn(const Mbuf* buffer, std::int32_t result);
// The failed returns counted for the pool (for a pool the HAL does not know: nothing). Takes the lock.
plat::FailedReturns FailedReturnsOf(HalBuffPoolHandle pool);

}  // namespace hal_internal
