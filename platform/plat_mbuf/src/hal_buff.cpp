/*
 * Hands out fixed-size blocks from pools in process memory and lets tests make chosen calls fail.
 * All state sits in the one HalState behind State(); functions that use it lock its mutex
 * themselves, except helpers ending in Locked, which expect it held because the mutex is not
 * recursive. A HAL call asks TakeForcedFailureLocked before it checks its arguments and handles,
 * and changes buffers or pools only after both. halBuffInit must succeed before halBuffCreatePool;
 * blocks then go from free_blocks to the caller and come back through halMbufFree. Handles are
 * looked up in known_pools or known_blocks before they are dereferenced.
 */
#include "hal/hal_buff.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "ara/rm/resource_manager.h"
#include "hal/hal_mbuf.h"
#include "hal_state.h"

namespace hal_internal {
namespace {

// The calls PLAT_MBUF_FAIL can name: a HalCall left out here is refused by ParseFailure even if
// CallName knows it.
constexpr hal_test::HalCall kCalls[] = {
    hal_test::HalCall::kRegisterMediaResource, hal_test::HalCall::kBuffInit,   hal_test::HalCall::kCreatePool,
    hal_test::HalCall::kAllocByPool,           hal_test::HalCall::kGetDataPtr, hal_test::HalCall::kSetDataLen,
    hal_test::HalCall::kGetDataLen,            hal_test::HalCall::kFree,
};

// "<call>:<times>[:<code>[:<after>]]"; false for anything else.
bool ParseFailure(const std::string& text, hal_test::HalCall* call, HalState::Forced* forced) {
  // An empty field in the middle is kept, so "halMbufFree:2::1" gives four parts: two failures
  // with the default code after one normal call.
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() < 2 || parts.size() > 4) return false;
  bool known = false;
  for (const hal_test::HalCall candidate : kCalls) {
    if (parts[0] == hal_test::CallName(candidate)) {
      *call = candidate;
      known = true;
    }
  }
  // The whole word must be a number: "12x" stops at the x and is refused. Base 0 takes decimal and
  // 0x hex, and reads a leading 0 as octal.
  const auto number = [](const std::string& word, long long* value) {
    char* end = nullptr;
    *value = std::strtoll(word.c_str(), &end, 0);
    return !word.empty() && *end == '\0';
  };
  long long times = 0;
  long long code = HAL_ERR_FORCED;
  long long after = 0;
  if (!known || !number(parts[1], &times) || times < 0) return false;
  if (parts.size() > 2 && !parts[2].empty() && !number(parts[2], &code)) return false;
  if (parts.size() > 3 && (!number(parts[3], &after) || after < 0)) return false;
  *forced = HalState::Forced{static_cast<int>(times), static_cast<std::int32_t>(code), static_cast<int>(after)};
  return true;
}

// Runs at process exit. Appending keeps the lines of other processes that report to the same file;
// the index is the pool's creation order, because state.pools only grows at its end.
void WritePoolReport() {
  HalState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::FILE* file = std::fopen(state.pool_report.c_str(), "a");
  if (file == nullptr) return;
  for (std::size_t i = 0; i < state.pools.size(); ++i) {
    const HalBuffPool& pool = *state.pools[i];
    std::fprintf(file, "pool %zu block_size=%u blocks=%u free=%zu", i, pool.attr.blkSize, pool.attr.blkNum,
                 pool.free_blocks.size());
    if (pool.failed_returns != 0) {
      std::fprintf(file, " failed_returns=%llu", static_cast<unsigned long long>(pool.failed_returns));
    }
    std::fputc('\n', file);
  }
  std::fclose(file);
}

// Expects the lock held.
void ReadEnvironmentLocked(HalState& state) {
  // Set before parsing, so the variables are read once per process. Reset also sets the flag,
  // which keeps the environment out of later calls.
  if (state.environment_read) return;
  state.environment_read = true;
  if (const char* failures = std::getenv("PLAT_MBUF_FAIL"); failures != nullptr) {
    std::stringstream in(failures);
    for (std::string entry; std::getline(in, entry, ',');) {
      hal_test::HalCall call{};
      HalState::Forced forced;
      if (ParseFailure(entry, &call, &forced)) {
        // A later entry for the same call replaces the earlier one; the counts are not added up.
        state.forced[call] = forced;
      } else {
        std::fprintf(stderr, "PLAT_MBUF_FAIL: '%s' is not <call>:<times>[:<code>[:<after>]]; ignored\n",
                     entry.c_str());
      }
    }
  }
  if (const char* report = std::getenv("PLAT_MBUF_POOL_REPORT"); report != nullptr && *report != '\0') {
    state.pool_report = report;
    std::atexit(WritePoolReport);  // registered after State() was built, so it runs before State() goes
  }
}

}  // namespace

// Takes the lock itself, so it must not be called from code that already holds it. The handle is
// only compared until known_blocks confirms it; a foreign one is counted apart, since it has no
// pool to charge.
void CountFailedReturn(const Mbuf* buffer, std::int32_t result) {
  HalState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.known_blocks.count(buffer) == 0) {
    ++state.failed_returns_of_no_pool;
    return;
  }
  ++buffer->pool->failed_returns;
  buffer->pool->last_return_failure = result;
}

// A pool is read only once known_pools has it; for others the result is the default, count 0 and
// result 0.
plat::FailedReturns FailedReturnsOf(HalBuffPoolHandle pool) {
  HalState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.known_pools.count(pool) == 0) return {};
  return {pool->failed_returns, pool->last_return_failure};
}

HalState& State() {
  // Built at the first use, whichever thread comes first, and shared by every function here.
  static HalState state;
  return state;
}

// Decides whether this call must fail, and uses up one step of the countdown in doing so; call it
// once per HAL call. HAL_OK means carry on. The entry for all pools is asked first, and if it
// fails the call, the pool's own countdown does not move.
std::int32_t TakeForcedFailureLocked(HalState& state, hal_test::HalCall call, const HalBuffPool* pool) {
  ReadEnvironmentLocked(state);
  const auto take = [](HalState::Forced& forced) -> std::int32_t {
    if (forced.times <= 0) return HAL_OK;
    // The normal calls are used up before the failures: with after=1 and times=2, call 1 passes,
    // calls 2 and 3 fail and call 4 passes again. An entry with times 0 is spent and does not
    // count down after.
    if (forced.after > 0) {
      --forced.after;
      return HAL_OK;
    }
    --forced.times;
    return forced.code;
  };
  if (const auto found = state.forced.find(call); found != state.forced.end()) {
    if (const std::int32_t code = take(found->second)) return code;
  }
  // Calls without a pool, and those with an unknown handle, end here and can only be failed by the
  // general entry.
  if (pool == nullptr) return HAL_OK;
  const auto found = state.forced_in_pool.find({call, pool});
  if (found == state.forced_in_pool.end()) return HAL_OK;
  const std::int32_t code = take(found->second);
  // Only failures from the pool's own entry are counted, which is what ForcedFailuresTaken
  // reports.
  if (code != HAL_OK) ++state.taken_in_pool[{call, pool}];
  return code;
}

// The pool of a block the HAL handed out, or null. Expects the lock held.
const HalBuffPool* PoolOfLocked(const HalState& state, const Mbuf* mbuf) {
  // The lookup comes first because an unknown pointer must not be read. Free blocks are known too,
  // so a double free still finds its pool and can meet a failure forced for it.
  return state.known_blocks.count(mbuf) != 0 ? mbuf->pool : nullptr;
}

}  // namespace hal_internal

using hal_internal::State;
using hal_test::HalCall;

namespace {

constexpr std::uint32_t kMinimumAlignment = 32;
constexpr std::uint32_t kMaximumAlignment = 4096;
// 4 GiB of blocks in one pool; exactly this much is still accepted.
constexpr std::uint64_t kMaximumPoolBytes = std::uint64_t{4} << 30;

// A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8. Zero is excluded
// explicitly, as it would pass the bit test.
bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

namespace ara::rm {

bool RegisterMediaResource() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return hal_internal::TakeForcedFailureLocked(state, HalCall::kRegisterMediaResource) == HAL_OK;
}

}  // namespace ara::rm

std::int32_t halBuffInit(const HalBuffCfg* cfg) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Counted before anything can fail, so InitCalls includes forced failures and null
  // configurations.
  ++state.init_calls;
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kBuffInit)) return forced;
  if (cfg == nullptr) return HAL_ERR_INVALID_ARGUMENT;
  // Only the first success does the work; later calls still need a non-null cfg. Reset clears the
  // flag, so the next success installs the hooks again.
  if (!state.initialised) {
    state.initialised = true;
    ++state.init_count;
    // Runs with the lock held, so it must not call anything that locks the state again.
    hal_internal::InstallPlaneHooks();
  }
  return HAL_OK;
}

std::int32_t halBuffCreatePool(const HalBuffPoolAttr* attr, HalBuffPoolHandle* pool) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kCreatePool)) return forced;
  if (attr == nullptr || pool == nullptr) return HAL_ERR_INVALID_ARGUMENT;
  if (!state.initialised) return HAL_ERR_NOT_INITIALISED;
  // The alignment is checked before the modulo, which short-circuiting skips for align 0 and so
  // avoids a division by zero.
  if (attr->blkSize == 0 || attr->blkNum == 0 || !IsPowerOfTwo(attr->align) || attr->align > kMaximumAlignment ||
      attr->blkSize % attr->align != 0) {
    return HAL_ERR_INVALID_ARGUMENT;
  }
  // Widened before multiplying: 65536 blocks of 65536 bytes would wrap to 0 in 32 bits.
  const std::uint64_t total = std::uint64_t{attr->blkSize} * attr->blkNum;
  if (total > kMaximumPoolBytes) return HAL_ERR_NO_MEMORY;
  // Blocks follow each other at blkSize, a multiple of the alignment; the base carries at least 32.
  const std::size_t base_alignment = attr->align > kMinimumAlignment ? attr->align : kMinimumAlignment;
  // Rounded up because aligned_alloc expects a multiple of the alignment: 3 blocks of 24 bytes
  // with align 8 need 72 bytes, and with the base alignment of 32 this gives 96.
  const std::size_t bytes = static_cast<std::size_t>((total + base_alignment - 1) / base_alignment * base_alignment);
  // Not touched here: the pages are only committed when a block is written.
  void* memory = std::aligned_alloc(base_alignment, bytes);
  if (memory == nullptr) return HAL_ERR_NO_MEMORY;

  auto created = std::make_unique<HalBuffPool>();
  created->attr = *attr;
  created->memory = std::unique_ptr<std::uint8_t, void (*)(void*)>(static_cast<std::uint8_t*>(memory), &std::free);
  // Sized once and never resized afterwards: handles, free_blocks and known_blocks all point at
  // these elements.
  created->blocks.resize(attr->blkNum);
  // Room for every block, so returning one in halMbufFree never has to allocate.
  created->free_blocks.reserve(attr->blkNum);
  for (std::uint32_t i = 0; i < attr->blkNum; ++i) {
    // Block i starts i * blkSize bytes into the memory: with 4096-byte blocks, block 2 is at
    // offset 8192. The product is 64-bit because a pool may reach 4 GiB.
    created->blocks[i] = Mbuf{created.get(), created->memory.get() + std::uint64_t{i} * attr->blkSize,
                              attr->blkSize, 0, false};
  }
  // Taken from the top: block 0 first.
  for (std::uint32_t i = attr->blkNum; i > 0; --i) created->free_blocks.push_back(&created->blocks[i - 1]);
  for (const Mbuf& block : created->blocks) state.known_blocks.insert(&block);
  state.known_pools.insert(created.get());
  state.pool_records.push_back(*attr);
  *pool = created.get();
  // Moving the unique_ptr leaves the pool where it is, so the handle and the registered block
  // addresses stay valid.
  state.pools.push_back(std::move(created));
  return HAL_OK;
}

std::int32_t halMbufAllocByPool(HalBuffPoolHandle pool, Mbuf** mbuf) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // An unknown handle is passed on as null, so the general failure still applies to it and
  // HAL_ERR_UNKNOWN_POOL is reported only afterwards.
  const HalBuffPool* of = state.known_pools.count(pool) != 0 ? pool : nullptr;
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kAllocByPool, of)) {
    return forced;
  }
  if (mbuf == nullptr) return HAL_ERR_INVALID_ARGUMENT;
  if (state.known_pools.count(pool) == 0) return HAL_ERR_UNKNOWN_POOL;
  if (pool->free_blocks.empty()) return HAL_ERR_POOL_EXHAUSTED;
  // Last in, first out: the block returned most recently is the next one handed out.
  Mbuf* block = pool->free_blocks.back();
  pool->free_blocks.pop_back();
  block->allocated = true;
  block->length = 0;
  *mbuf = block;
  return HAL_OK;
}

namespace {

// A taken block of a pool, or the code that refuses the handle. Expects the lock held.
std::int32_t CheckTakenLocked(const hal_internal::HalState& state, const Mbuf* mbuf) {
  // Membership before the allocated flag, since reading the flag of a foreign pointer would touch
  // memory that is not a block.
  if (state.known_blocks.count(mbuf) == 0) return HAL_ERR_UNKNOWN_BUFFER;
  if (!mbuf->allocated) return HAL_ERR_NOT_ALLOCATED;
  return HAL_OK;
}

}  // namespace

// Only the lookup is locked. The caller reads and writes the data outside the lock and must stop
// before it frees the block.
std::int32_t halMbufGetDataPtr(Mbuf* mbuf, void** data, std::uint64_t* capacity) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const HalBuffPool* of = hal_internal::PoolOfLocked(state, mbuf);
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kGetDataPtr, of)) return forced;
  if (data == nullptr || capacity == nullptr) return HAL_ERR_INVALID_ARGUMENT;
  if (const std::int32_t refused = CheckTakenLocked(state, mbuf)) return refused;
  *data = mbuf->data;
  *capacity = mbuf->capacity;
  return HAL_OK;
}

std::int32_t halMbufSetDataLen(Mbuf* mbuf, std::uint64_t length) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const HalBuffPool* of = hal_internal::PoolOfLocked(state, mbuf);
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kSetDataLen, of)) return forced;
  if (const std::int32_t refused = CheckTakenLocked(state, mbuf)) return refused;
  // A length equal to the capacity is accepted; a refused one leaves the old length in place.
  if (length > mbuf->capacity) return HAL_ERR_LENGTH_EXCEEDS_CAPACITY;
  mbuf->length = length;
  return HAL_OK;
}

std::int32_t halMbufGetDataLen(Mbuf* mbuf, std::uint64_t* length) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const HalBuffPool* of = hal_internal::PoolOfLocked(state, mbuf);
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kGetDataLen, of)) return forced;
  if (length == nullptr) return HAL_ERR_INVALID_ARGUMENT;
  if (const std::int32_t refused = CheckTakenLocked(state, mbuf)) return refused;
  *length = mbuf->length;
  return HAL_OK;
}

std::int32_t halMbufFree(Mbuf* mbuf) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const HalBuffPool* of = hal_internal::PoolOfLocked(state, mbuf);
  // A forced failure leaves the block taken, so a later halMbufFree of the same handle can still
  // succeed.
  if (const std::int32_t forced = hal_internal::TakeForcedFailureLocked(state, HalCall::kFree, of)) return forced;
  if (const std::int32_t refused = CheckTakenLocked(state, mbuf)) return refused;
  // Clearing the flag is what makes a second free return HAL_ERR_NOT_ALLOCATED instead of putting
  // the block on the free list twice.
  mbuf->allocated = false;
  mbuf->length = 0;
  mbuf->pool->free_blocks.push_back(mbuf);
  return HAL_OK;
}

namespace hal_test {

void FailNext(HalCall call, int times, std::int32_t code, int after) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Replaces what was set for this call, including a countdown in progress; times 0 cancels it.
  state.forced[call] = hal_internal::HalState::Forced{times, code, after};
}

// These strings are also the spelling PLAT_MBUF_FAIL accepts, so renaming one changes what the
// environment understands.
const char* CallName(HalCall call) {
  switch (call) {
    case HalCall::kRegisterMediaResource: return "RegisterMediaResource";
    case HalCall::kBuffInit: return "halBuffInit";
    case HalCall::kCreatePool: return "halBuffCreatePool";
    case HalCall::kAllocByPool: return "halMbufAllocByPool";
    case HalCall::kGetDataPtr: return "halMbufGetDataPtr";
    case HalCall::kSetDataLen: return "halMbufSetDataLen";
    case HalCall::kGetDataLen: return "halMbufGetDataLen";
    case HalCall::kFree: return "halMbufFree";
  }
  return "unknown";
}

std::vector<HalBuffPoolAttr> PoolRecords() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.pool_records;
}

void FailNextInPool(HalCall call, HalBuffPoolHandle pool, int times, std::int32_t code, int after) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The pool serves only as a key and is not checked here. Calls that work on no pool, such as
  // halBuffInit, never look at these entries.
  state.forced_in_pool[{call, pool}] = hal_internal::HalState::Forced{times, code, after};
}

int ForcedFailuresTaken(HalCall call, HalBuffPoolHandle pool) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = state.taken_in_pool.find({call, pool});
  return found == state.taken_in_pool.end() ? 0 : found->second;
}

int InitCount() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.init_count;
}

int InitCalls() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.init_calls;
}

int FreeBlocks(HalBuffPoolHandle pool) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.known_pools.count(pool) == 0) return -1;
  return static_cast<int>(pool->free_blocks.size());
}

// Destroys the pools and their memory, so handles kept from before must not be used again. An exit
// report already registered stays registered and lists only pools created since, numbered from 0.
void Reset() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.initialised = false;
  state.init_count = 0;
  state.init_calls = 0;
  state.known_blocks.clear();
  state.known_pools.clear();
  state.pools.clear();
  state.pool_records.clear();
  state.forced.clear();
  state.forced_in_pool.clear();
  state.taken_in_pool.clear();
  state.environment_read = true;  // a test's own failures only
}

}  // namespace hal_test
