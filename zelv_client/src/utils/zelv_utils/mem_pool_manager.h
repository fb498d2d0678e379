// Fixed-size buffer pools: MemPool owns one aligned block cut into units; MemPoolManager keeps the free list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zelvar {

class MemAllocDelegate;

// Free-list bookkeeping over caller-provided memory of unit_count units of unit_size bytes.
// Units are handed out again in first-in, first-out order of their return. Alloc and free are O(1).
// Thread contract: alloc, free and the counters may be used from any thread. Broken invariants (foreign or
// double free, destruction with a unit still out) are condition checks that end the process.
class MemPoolManager {
 public:
  MemPoolManager(const char* name, void* pool, uint32_t unit_size, uint32_t unit_count);
  MemPoolManager(const MemPoolManager&) = delete;
  MemPoolManager& operator=(const MemPoolManager&) = delete;
  ~MemPoolManager();

  // A free unit, or null (logged and counted) when size exceeds the unit size or no unit is free.
  void* alloc(uint32_t size);
  void free(void* buffer);

  uint32_t get_free_count();
  uint64_t get_alloc_calls();
  uint64_t get_null_returns();
  uint64_t get_oversize_requests();

 private:
  const std::string name_;
  char* const pool_;  // address of unit 0
  const uint32_t unit_size_;
  const uint32_t unit_count_;

  std::mutex mutex_;  // guards every member below
  uint32_t free_count_;
  uint64_t alloc_calls_ = 0;
  uint64_t null_returns_ = 0;
  uint64_t oversize_requests_ = 0;
  std::vector<uint8_t> in_use_;     // 1 per unit in use
  std::vector<int32_t> next_free_;  // index of the next free unit, -1 at the tail
  int32_t first_free_;
  int32_t last_free_;
};

// A pool of unit_count zeroed units of unit_size bytes (rounded up to the alignment, a power of two), each
// aligned to it. The block comes from calloc() (use_calloc) or from the process-wide MemAllocDelegate.
// Every unit must be back before the pool is destroyed. Thread contract: alloc and free from any thread.
class MemPool {
 public:
  MemPool(const char* name, uint32_t unit_size, uint32_t unit_count, uint64_t alignment, bool use_calloc);
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;
  ~MemPool();

  // A unit, or null when the pool is empty.
  void* alloc();
  void free(void* buffer);

  // Whether buffer lies inside the pool's units.
  bool contains(const void* buffer) const;
  uint32_t get_unit_size() const { return unit_size_; }
  uint32_t get_unit_count() const { return unit_count_; }
  MemPoolManager& get_manager() { return *manager_; }

 private:
  std::string name_;
  void* raw_block_ = nullptr;  // as returned by its source
  char* pool_ = nullptr;       // raw_block_ rounded up to the alignment
  uint32_t unit_size_ = 0;
  uint32_t unit_count_ = 0;
  MemPoolManager* manager_ = nullptr;
  MemAllocDelegate* alloc_delegate_ = nullptr;  // null when calloc() gave the block
  bool use_calloc_ = false;
};

}  // namespace zelvar
