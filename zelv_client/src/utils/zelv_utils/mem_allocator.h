// Block allocators for memory pools: a process-wide delegate asks a chain of allocators in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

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
  // The direct-memory mode over /dev/mem is not built: this logs that it is unavailable, the default
  // allocator stays in use, and the result is false.
  bool enter_direct_memory_mode(uint64_t base_addr, uint64_t high_addr);
  void leave_direct_memory_mode();
  // Unlinks and deletes the first allocator of that name; nothing happens when there is none.
  void remove_allocator(const char* name);
  // Number of block requests made through the delegate.
  uint32_t get_allocation_count();

 private:
  MemAllocDelegate();
  ~MemAllocDelegate();

  std::mutex mutex_;               // guards first_, direct_memory_mode_, allocation_cnt_
  MemAllocator* first_ = nullptr;  // owned chain
  bool direct_memory_mode_ = false;
  uint32_t allocation_cnt_ = 0;
};

}  // namespace zelvar
