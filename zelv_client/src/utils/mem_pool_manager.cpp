/*
 * Serves fixed-size units from one preallocated block. MemPool rounds the unit size and the
 * block's start up to the alignment, gets the memory, and leaves the bookkeeping to a
 * MemPoolManager, which never frees the block it manages. Free units form a queue of indices:
 * alloc() takes from its head and free() appends at its tail, so a returned unit is reused as late
 * as possible. The bookkeeping lies outside the units, and one mutex guards it. Every unit has to
 * be back before the manager is destroyed.
 */
#include "zelv_utils/mem_pool_manager.h"

#include <cstdlib>

#include "zelv_utils/log.h"
#include "zelv_utils/mem_allocator.h"

ZELV_LOG_FILE_NAME("mem_pool_manager")

namespace zelvar {

MemPoolManager::MemPoolManager(const char* name, void* pool, uint32_t unit_size, uint32_t unit_count)
    : name_(name != nullptr ? name : ""),
      pool_(static_cast<char*>(pool)),
      unit_size_(unit_size),
      unit_count_(unit_count),
      free_count_(unit_count),
      in_use_(unit_count, 0),
      next_free_(unit_count),
      first_free_(unit_count > 0 ? 0 : -1),
      last_free_(static_cast<int32_t>(unit_count) - 1) {
  ZELV_CHECK(pool_, "%s null pool", name_.c_str());
  ZELV_CHECK(unit_count_ > 0 && unit_count_ <= static_cast<uint32_t>(INT32_MAX), "%s unit_count = %u", name_.c_str(),
             unit_count_);
  // Chains the units in index order: with 3 units next_free_ becomes 1, 2, -1.
  for (uint32_t i = 0; i < unit_count_; ++i) {
    next_free_[i] = (i + 1 < unit_count_) ? static_cast<int32_t>(i + 1) : -1;
  }
  ZLOG(6, "MemPoolManager [%s] %p created pool=%p, unit_size=%u, unit_count=%u, allocator=%s", name_.c_str(),
       static_cast<void*>(this), static_cast<void*>(pool_), unit_size_, unit_count_,
       MemAllocDelegate::get()->get_allocator_name(pool_));
}

MemPoolManager::~MemPoolManager() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Follows the free list for exactly unit_count_ steps and expects -1 right after. A shorter list
  // fails inside the loop, a longer or circular one after it.
  int32_t f = first_free_;
  for (uint32_t i = 0; i < unit_count_; ++i) {
    ZELV_CHECK(!in_use_[i], "%s %uth unit still in use. %u/%u", name_.c_str(), i, free_count_, unit_count_);
    ZELV_CHECK(f >= 0 && f < static_cast<int>(unit_count_), "%s invalid free idx %d", name_.c_str(), f);
    f = next_free_[f];
  }
  ZELV_CHECK(f == -1, "%s free list longer than %u", name_.c_str(), unit_count_);
  ZELV_CHECK(free_count_ == unit_count_, "%s not all external buffer are freed. %u %u", name_.c_str(), free_count_,
             unit_count_);
  lock.unlock();  // lines are logged outside mutex_
  ZLOG(6, "%s delete MemPoolManager %p pool=%p, called=%zu, return-null=%zu request_too_big=%zu", name_.c_str(),
       static_cast<void*>(this), static_cast<void*>(pool_), static_cast<size_t>(alloc_calls_),
       static_cast<size_t>(null_returns_), static_cast<size_t>(oversize_requests_));
}

// Never waits for a unit: a null result means the request is larger than a unit or the pool is
// empty, and null_returns_ counts both.
void* MemPoolManager::alloc(uint32_t size) {
  bool too_big = false;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++alloc_calls_;
    if (size > unit_size_) {
      ++null_returns_;
      ++oversize_requests_;
      too_big = true;
    } else if (free_count_ == 0) {
      ++null_returns_;
      empty = true;
    } else {
      const int32_t f = first_free_;
      ZELV_CHECK(f >= 0 && f < static_cast<int>(unit_count_), "%s invalid free idx %d", name_.c_str(), f);
      ZELV_CHECK(!in_use_[f], "%s invalid free idx %d, in_use %d", name_.c_str(), f, in_use_[f]);
      first_free_ = next_free_[f];
      next_free_[f] = -1;
      // f was the only free unit. Its next was -1, so both ends are now -1, the form free()
      // expects for an empty list.
      if (last_free_ == f) {
        last_free_ = -1;
      }
      in_use_[f] = 1;
      --free_count_;
      return pool_ + static_cast<size_t>(f) * unit_size_;
    }
  }
  // Lines are logged outside mutex_.
  if (too_big) {
    ZLOG(2, "%s external mem pool unit_size too small %u < %u", name_.c_str(), unit_size_, size);
  } else if (empty) {
    ZLOG(2, "no free slot in %s job pool, free_count_=%u", name_.c_str(), 0u);
  }
  return nullptr;
}

void MemPoolManager::free(void* buffer_in) {
  // Compared as addresses: the pointer may come from anywhere.
  const uintptr_t buffer = reinterpret_cast<uintptr_t>(buffer_in);
  const uintptr_t pool = reinterpret_cast<uintptr_t>(pool_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!(buffer >= pool)) {
    condition_check_failed(kZelvLogFile, __LINE__, "buffer >= pool_", "%s invalid pointer %p < %p", name_.c_str(),
                           buffer_in, static_cast<void*>(pool_));
  }
  const size_t offset = static_cast<size_t>(buffer - pool);
  // With 128-byte units, offset 256 is unit 2, while offset 300 leaves 44 and so points inside a
  // unit.
  const size_t mod = offset % unit_size_;
  const size_t idx = offset / unit_size_;
  ZELV_CHECK(((mod == 0) && (idx < unit_count_)), "%s invalid pointer, buffer=%p pool=%p size=%u count=%u",
             name_.c_str(), buffer_in, static_cast<void*>(pool_), unit_size_, unit_count_);
  // The flag catches a second free, which would otherwise put the same index into the list twice.
  ZELV_CHECK(in_use_[idx], "%s double free pointer %p, idx=%u", name_.c_str(), buffer_in, static_cast<unsigned>(idx));
  in_use_[idx] = 0;
  ZELV_CHECK(free_count_ < unit_count_, "%s invalid free point %p. %u/%u", name_.c_str(), buffer_in, free_count_,
             unit_count_);
  const int32_t unit = static_cast<int32_t>(idx);
  // An empty list has no tail to link from, so the unit becomes both head and tail.
  if (last_free_ == -1) {
    ZELV_CHECK(free_count_ == 0, "%s bad free_count %u", name_.c_str(), free_count_);
    ZELV_CHECK(first_free_ == -1, "%s bad first_free %d", name_.c_str(), first_free_);
    first_free_ = unit;
    last_free_ = unit;
    free_count_ = 1;
    return;
  }
  ZELV_CHECK(free_count_ > 0, "%s bad free_count %u", name_.c_str(), free_count_);
  ZELV_CHECK(first_free_ != -1, "%s bad first_free %d", name_.c_str(), first_free_);
  const int32_t l = last_free_;
  ZELV_CHECK(l >= 0 && l < static_cast<int>(unit_count_), "%s invalid last free idx %d", name_.c_str(), l);
  // next_free_[unit] is already -1: alloc() set it when the unit was handed out.
  next_free_[l] = unit;
  last_free_ = unit;
  ++free_count_;
}

uint32_t MemPoolManager::get_free_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_count_;
}

uint64_t MemPoolManager::get_alloc_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alloc_calls_;
}

uint64_t MemPoolManager::get_null_returns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return null_returns_;
}

uint64_t MemPoolManager::get_oversize_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return oversize_requests_;
}

MemPool::MemPool(const char* name, uint32_t unit_sz, uint32_t unit_nm, uint64_t alignment, bool use_calloc)
    : name_(name != nullptr ? name : ""), unit_count_(unit_nm), use_calloc_(use_calloc) {
  ZELV_CHECK(unit_sz > 0, "%s unit_size = %u", name_.c_str(), unit_sz);
  ZELV_CHECK(unit_nm > 0, "%s unit_number = %u", name_.c_str(), unit_nm);
  ZELV_CHECK(alignment > 0, "%s alignment = %zu", name_.c_str(), static_cast<size_t>(alignment));
  ZELV_CHECK((alignment & (alignment - 1)) == 0, "%s alignment = %zu", name_.c_str(), static_cast<size_t>(alignment));

  // Rounded in 64 bits, since the sum may pass 32 bits: 100 bytes with alignment 64 become 128. As
  // a multiple of the alignment, the size keeps every unit aligned once the first one is.
  const uint64_t rounded = (static_cast<uint64_t>(unit_sz) + alignment - 1) / alignment * alignment;
  ZELV_CHECK(rounded <= UINT32_MAX, "%s unit_size = %u alignment = %zu too large", name_.c_str(), unit_sz,
             static_cast<size_t>(alignment));
  unit_size_ = static_cast<uint32_t>(rounded);

  // One unit more than asked, to make room for rounding the block up to the alignment.
  const size_t units = static_cast<size_t>(unit_nm) + 1;
  if (use_calloc_) {
    raw_block_ = std::calloc(units, unit_size_);
  } else {
    alloc_delegate_ = MemAllocDelegate::get();
    ZELV_CHECK(alloc_delegate_, "allocator_ is null");
    raw_block_ = alloc_delegate_->calloc(units, unit_size_);
  }
  pool_ = static_cast<char*>(raw_block_);
  ZELV_CHECK(pool_, "%s cannot alloc memory %u %u", name_.c_str(), unit_sz, unit_nm);

  const uintptr_t raw = reinterpret_cast<uintptr_t>(raw_block_);
  // Adds alignment - 1 and clears the low bits: for alignment 64, an address ending in 0x10 moves
  // up 48 bytes to one ending in 0x40. The shift stays below the alignment and therefore below
  // unit_size_, so the spare unit covers it.
  const uintptr_t aligned = (raw + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
  pool_ += aligned - raw;
  manager_ = new MemPoolManager(name_.c_str(), pool_, unit_size_, unit_count_);
}

MemPool::~MemPool() {
  delete manager_;  // checks that every unit came back
  // The block goes back to where it came from, and by raw_block_: pool_ may lie above the address
  // the allocator returned.
  if (alloc_delegate_ != nullptr) {
    alloc_delegate_->free(raw_block_);
  } else {
    std::free(raw_block_);
  }
}

// Asks for exactly one unit, so the result is null only when no unit is free.
void* MemPool::alloc() { return manager_->alloc(unit_size_); }

void MemPool::free(void* buffer) { manager_->free(buffer); }

// True for any address in the units, including one inside a unit, which free() would refuse.
bool MemPool::contains(const void* buffer) const {
  const uintptr_t p = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(pool_);
  return p >= begin && p < begin + static_cast<uintptr_t>(unit_size_) * unit_count_;
}

}  // namespace zelvar
