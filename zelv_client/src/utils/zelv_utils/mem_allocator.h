// Block allocators for memory pools: a process-wide delegate asks a chain of allocators in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zelvar {

// One allocator of the delegate's chain. Implementations are thread-safe.
class MemAllocator {
 public:
  MemAllocator() = default;
  MemAllocator(const MemAllocator&) = delete;
  MemAllocator& operator=(const MemAllocator&) = delete;
  virtual ~MemAllocator() {}

  // Zeroed memory for count * size bytes, or null.
  virtual void* calloc(size_t count, size_t size) = 0;
  virtual void free(void* buffer) = 0;
  // Whether buffer lies in this allocator's memory.
  virtual bool owns(const void* buffer) const = 0;
  virtual bool is_ready() const = 0;
  virtual const char* get_name() const = 0;

 private:
  friend class MemAllocDelegate;
  MemAllocator* next_ = nullptr;  // next allocator of the chain; guarded by MemAllocDelegate's mutex
};

// calloc() and free(); owns every pointer; always ready.
class DefaultMemAllocator : public MemAllocator {
 public:
  void* calloc(size_t count, size_t size) override;
  // Freeing null is a caller's bug (condition check).
  void free(void* buffer) override;
  bool owns(const void* buffer) const override;
  bool is_ready() const override;
  const char* get_name() const override;
};

// The device whose physical memory the direct-memory mode maps.
constexpr const char kDirectMemoryDevice[] = "/dev/mem";

// One piece of a MemMapMemAllocator's mapping, in a doubly linked list in address order.
struct MemRange {
  char* offset = nullptr;  // first address
  char* end = nullptr;     // last address, inclusive
  size_t size = 0;         // bytes
  bool is_dirty = false;   // handed out as a block
  MemRange* next = nullptr;
  MemRange* prev = nullptr;
};

// Blocks carved out of the physical range [base_addr, high_addr] (inclusive) mapped shared from device_path
// ("/dev/mem"; a test maps a regular file of at least high_addr + 1 bytes instead). Blocks are whole pages, taken
// first fit from the clean ranges; a freed block merges with its clean neighbours. Not ready (and owning nothing)
// when base_addr >= high_addr or the device cannot be opened or mapped (base_addr must be page-aligned).
// Thread contract: calloc, free and get_ranges from any thread; the ranges of every mapped allocator are guarded
// by one process-wide mutex. Freeing a pointer that is no live block and destroying the allocator while a block
// is out are condition checks that end the process.
class MemMapMemAllocator : public MemAllocator {
 public:
  MemMapMemAllocator(uint64_t base_addr, uint64_t high_addr, const char* device_path = kDirectMemoryDevice);
  // Flushes the mapping from the data cache and unmaps it.
  ~MemMapMemAllocator() override;

  // count * size rounded up to whole pages (at least one), zeroed; null when no clean range is large enough.
  void* calloc(size_t count, size_t size) override;
  void free(void* buffer) override;
  bool owns(const void* buffer) const override;
  bool is_ready() const override;
  const char* get_name() const override;

  // Writes back and invalidates the data cache lines of [addr, addr + size), then waits for that to complete
  // system-wide: "dc civac" and "dsb sy" on aarch64, clflush and mfence on x86-64, only a full barrier elsewhere
  // (coherent memory). addr must be aligned to kCacheLineSize (condition check).
  static void flush_cache(void* addr, size_t size);
  static constexpr size_t kCacheLineSize = 64;

  // Copies of the ranges in list order (next and prev keep the list's own links).
  std::vector<MemRange> get_ranges() const;

 private:
  size_t mapping_size() const { return static_cast<size_t>(high_addr_ - base_addr_) + 1; }
  // Makes the first need bytes of a clean range a dirty range; returns it. Needs the range mutex.
  MemRange* take_locked(MemRange* range, size_t need);
  // Appends second to first; second is deleted. Needs the range mutex.
  void merge_locked(MemRange* first, MemRange* second);

  MemRange* first_range_ = nullptr;  // guarded by the process-wide range mutex
  int32_t fd_ = -1;
  void* map_base_;  // MAP_FAILED when not mapped
  const size_t page_size_;
  const uint64_t base_addr_;
  const uint64_t high_addr_;  // inclusive
  const std::string device_path_;
};

// The process-wide allocator chain, initially one DefaultMemAllocator. Created on first use, never destroyed.
// Thread contract: every operation may be called from any thread; the chain is read and changed under mutex_.
class MemAllocDelegate {
 public:
  static MemAllocDelegate* get();

  // First non-null block of the allocators in chain order, or null.
  void* calloc(size_t count, size_t size);
  // Freed by the first allocator that owns the pointer; a pointer nobody owns is ignored.
  void free(void* buffer);
  // Name of the first allocator owning the pointer, or "unknown".
  const char* get_allocator_name(const void* buffer);
  // Puts a MemMapMemAllocator of [base_addr, high_addr] of device_path first in the chain when it is ready.
  // No block may have been requested through the delegate before (condition check). True when the mode is on.
  bool enter_direct_memory_mode(uint64_t base_addr, uint64_t high_addr, const char* device_path = kDirectMemoryDevice);
  // Deletes the mapped allocator (every block of it must be back) and restarts the request count.
  void leave_direct_memory_mode();
  // Unlinks and deletes the first allocator of that name; nothing happens when there is none.
  void remove_allocator(const char* name);
  // Number of block requests made through the delegate.
  uint32_t get_allocation_count();

 private:
  MemAllocDelegate();
  ~MemAllocDelegate();
  void remove_allocator_locked(const char* name);

  std::mutex mutex_;               // guards first_, direct_memory_mode_, allocation_cnt_
  MemAllocator* first_ = nullptr;  // owned chain
  bool direct_memory_mode_ = false;
  uint32_t allocation_cnt_ = 0;
};

}  // namespace zelvar
