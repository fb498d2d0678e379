/*
 * Hands out zeroed memory blocks through a process-wide chain of allocators, so that pools can
 * draw from a mapped device range before the C heap. MemAllocDelegate tries the chain in order for
 * a request and returns a block to the first allocator that claims its address; the heap allocator
 * claims every address and so has to stay last. The mapped allocator cuts whole-page pieces from
 * one mapping, tracked as an address-ordered doubly linked list of MemRange nodes. Direct memory
 * mode must be entered before the first allocation through the delegate.
 */
#include "zelv_utils/mem_allocator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("mem_allocator")

namespace zelvar {

void* DefaultMemAllocator::calloc(size_t count, size_t size) { return std::calloc(count, size); }

void DefaultMemAllocator::free(void* buffer) {
  ZELV_CHECK(buffer, "try to free null ptr!");
  std::free(buffer);
}

bool DefaultMemAllocator::owns(const void* /*buffer*/) const { return true; }

bool DefaultMemAllocator::is_ready() const { return true; }

const char* DefaultMemAllocator::get_name() const { return "DefaultMemAllocator"; }

namespace {

// Guards the ranges of every mapped allocator.
std::mutex& range_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

MemMapMemAllocator::MemMapMemAllocator(uint64_t base_addr, uint64_t high_addr, const char* device_path)
    : map_base_(MAP_FAILED),
      page_size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
      base_addr_(base_addr),
      high_addr_(high_addr),
      device_path_(device_path != nullptr ? device_path : kDirectMemoryDevice) {
  if (base_addr_ >= high_addr_) {
    ZLOG(4, "init with base_addr:%lx, higi_addr:%lx", static_cast<unsigned long>(base_addr_),
         static_cast<unsigned long>(high_addr_));
    return;
  }
  fd_ = ::open(device_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    ZLOG(4, "open %s failed! errno:%d", device_path_.c_str(), errno);
    return;
  }
  // A length that wraps (the whole 64-bit space) is 0, which mmap() refuses.
  map_base_ = mmap(nullptr, mapping_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(base_addr_));
  if (map_base_ == MAP_FAILED) {
    ZLOG(4, "map failed! errno:%d", errno);
    return;
  }
  first_range_ = new MemRange();
  first_range_->offset = static_cast<char*>(map_base_);
  // end is the last byte of the range, not one past it; merge_locked() relies on that when it
  // compares end + 1 with the next offset.
  first_range_->end = first_range_->offset + (high_addr_ - base_addr_);
  first_range_->size = mapping_size();
  ZLOG(6, "init MemMapMemAllocator success");
}

MemMapMemAllocator::~MemMapMemAllocator() {
  {
    std::lock_guard<std::mutex> lock(range_mutex());
    for (MemRange* range = first_range_; range != nullptr; range = range->next) {
      ZELV_CHECK(range->is_dirty == false, "range %p is dirty", static_cast<void*>(range));
    }
    while (first_range_ != nullptr) {
      MemRange* next = first_range_->next;
      delete first_range_;
      first_range_ = next;
    }
  }
  if (map_base_ != MAP_FAILED) {
    // The cache is flushed while the mapping still exists; after munmap() these addresses could no
    // longer be touched.
    flush_cache(map_base_, mapping_size());
    munmap(map_base_, mapping_size());
    ZLOG(6, "unmap success, map_base:%p", map_base_);
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

void* MemMapMemAllocator::calloc(size_t count, size_t size) {
  size_t bytes = 0;
  // A request whose size overflows is larger than any range.
  const bool fits = !__builtin_mul_overflow(count, size, &bytes) && bytes <= SIZE_MAX - (page_size_ - 1);
  // Rounds up to whole pages, at least one: with 4096-byte pages, 3 items of 2000 bytes make 6000
  // and need 8192. When fits is false the value is meaningless and is not used.
  const size_t need = bytes == 0 ? page_size_ : (bytes + page_size_ - 1) / page_size_ * page_size_;
  MemRange* taken = nullptr;
  if (fits) {
    std::lock_guard<std::mutex> lock(range_mutex());
    for (MemRange* range = first_range_; range != nullptr; range = range->next) {
      if (!range->is_dirty && range->size >= need) {
        taken = take_locked(range, need);
        // Freed ranges keep their old bytes, so the zeroing is done at each hand-out, over the
        // whole range taken.
        std::memset(taken->offset, 0, taken->size);
        break;
      }
    }
  }
  if (taken == nullptr) {
    ZLOG(6, "no range is applicable");
    return nullptr;
  }
  return taken->offset;
}

// Turns a free range into a used one. A larger range is split: its front becomes a new dirty node
// linked before it, and the old node keeps the free rest. From 5 pages with 2 needed, pages 0 and
// 1 are taken and the old node shrinks to 3. Call with range_mutex() held.
MemRange* MemMapMemAllocator::take_locked(MemRange* range, size_t size_need) {
  ZELV_CHECK(range && !range->is_dirty && size_need <= range->size, "Try to alloc memory in a inapplicable range!");
  // A remainder smaller than a page could never serve a request, since needs are whole pages, so
  // it goes along with the block.
  if (range->size - size_need < page_size_) {
    range->is_dirty = true;
    return range;
  }
  MemRange* taken = new MemRange();
  taken->offset = range->offset;
  taken->end = range->offset + size_need - 1;
  taken->size = size_need;
  taken->is_dirty = true;
  taken->prev = range->prev;
  taken->next = range;
  if (range->prev != nullptr) {
    range->prev->next = taken;
  } else {
    first_range_ = taken;
  }
  range->prev = taken;
  range->offset += size_need;
  range->size -= size_need;
  return taken;
}

// Takes only the exact address calloc() returned; a pointer inside a block matches no node. Free
// neighbours are merged at once, so two free ranges never stand side by side.
void MemMapMemAllocator::free(void* buffer) {
  std::lock_guard<std::mutex> lock(range_mutex());
  MemRange* range = first_range_;
  // Only a block handed out and not yet freed is a live block.
  while (range != nullptr && !(range->is_dirty && range->offset == buffer)) {
    range = range->next;
  }
  ZELV_CHECK(range, "try to free a invalid point %p", buffer);
  range->is_dirty = false;
  // The next range goes first: this merge deletes range->next and keeps range, which the second
  // merge may then fold into its predecessor and delete.
  if (range->next != nullptr && !range->next->is_dirty) {
    merge_locked(range, range->next);
  }
  if (range->prev != nullptr && !range->prev->is_dirty) {
    merge_locked(range->prev, range);
  }
}

// Folds second into first and deletes second, so the caller must not use second afterwards. Both
// have to be free and adjacent.
void MemMapMemAllocator::merge_locked(MemRange* first, MemRange* second) {
  ZELV_CHECK(first && second && !first->is_dirty && !second->is_dirty &&
                 reinterpret_cast<char*>(first->end) + 1 == second->offset,
             "Merge range %p with %p is invalid", static_cast<void*>(first), static_cast<void*>(second));
  first->end = second->end;
  first->size += second->size;
  first->next = second->next;
  if (second->next != nullptr) {
    second->next->prev = first;
  }
  delete second;
}

bool MemMapMemAllocator::owns(const void* buffer) const {
  if (map_base_ == MAP_FAILED) {
    return false;
  }
  const uintptr_t p = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t base = reinterpret_cast<uintptr_t>(map_base_);
  return p >= base && p - base < mapping_size();
}

bool MemMapMemAllocator::is_ready() const { return fd_ >= 0 && map_base_ != MAP_FAILED; }

const char* MemMapMemAllocator::get_name() const { return "MemMapMemAllocator"; }

void MemMapMemAllocator::flush_cache(void* addr, size_t size) {
  const size_t cache_line_size = kCacheLineSize;
  ZELV_CHECK(((reinterpret_cast<uint64_t>(addr) & (cache_line_size - 1)) == 0),
             "size %zu is not aligned to cache line size %zu", size, cache_line_size);
  char* const begin = static_cast<char*>(addr);
  for (size_t done = 0; done < size; done += cache_line_size) {
    [[maybe_unused]] char* const line = begin + done;
#if defined(__aarch64__)
    asm volatile("dc civac, %0" : : "r"(line) : "memory");
#elif defined(__x86_64__)
    _mm_clflush(line);
#endif
  }
#if defined(__aarch64__)
  // The flushes may still be under way when the loop ends; this barrier waits for them to
  // complete.
  asm volatile("dsb sy" : : : "memory");
#elif defined(__x86_64__)
  _mm_mfence();
#else
  // Data caches are coherent here: only the ordering is left to ensure.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// Copies the nodes under the lock. Their prev and next pointers may dangle once it is released, so
// only the other values are of use.
std::vector<MemRange> MemMapMemAllocator::get_ranges() const {
  std::lock_guard<std::mutex> lock(range_mutex());
  std::vector<MemRange> ranges;
  for (const MemRange* range = first_range_; range != nullptr; range = range->next) {
    ranges.push_back(*range);
  }
  return ranges;
}

MemAllocDelegate* MemAllocDelegate::get() {
  // Lives for the rest of the process: pools in static objects may free their blocks at exit.
  static MemAllocDelegate* const delegate = new MemAllocDelegate();
  return delegate;
}

MemAllocDelegate::MemAllocDelegate() : first_(new DefaultMemAllocator()) {}

MemAllocDelegate::~MemAllocDelegate() {
  while (first_ != nullptr) {
    MemAllocator* next = first_->next_;
    delete first_;
    first_ = next;
  }
}

// Counts the call even when it fails, and free() never lowers the count;
// enter_direct_memory_mode() wants it to be 0.
void* MemAllocDelegate::calloc(size_t count, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++allocation_cnt_;
  for (MemAllocator* a = first_; a != nullptr; a = a->next_) {
    ZLOG(6, "%s calloc start", a->get_name());
    void* block = a->calloc(count, size);
    if (block != nullptr) {
      return block;
    }
    ZLOG(6, "%s calloc failed", a->get_name());
  }
  return nullptr;
}

void MemAllocDelegate::free(void* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (MemAllocator* a = first_; a != nullptr; a = a->next_) {
    if (a->owns(buffer)) {
      a->free(buffer);
      return;
    }
  }
}

const char* MemAllocDelegate::get_allocator_name(const void* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (MemAllocator* a = first_; a != nullptr; a = a->next_) {
    if (a->owns(buffer)) {
      return a->get_name();
    }
  }
  return "unknown";
}

bool MemAllocDelegate::enter_direct_memory_mode(uint64_t base_addr, uint64_t high_addr, const char* device_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (direct_memory_mode_) {
    ZLOG(6, "Already in live direct memory mode.");
    return true;
  }
  ZELV_CHECK(allocation_cnt_ == 0,
             "Did memory allocation with MemAllocDelegate before the directmemory mode setting up in direct memory "
             "mode!Please checking the usage of MemAllocDelegate");
  auto* mapped = new MemMapMemAllocator(base_addr, high_addr, device_path);
  if (!mapped->is_ready()) {
    delete mapped;  // its own lines said why; the chain stays as it was
    return false;
  }
  // Placed ahead of the heap allocator, so requests try the mapping first and fall back to the
  // heap when no range fits.
  mapped->next_ = first_;
  first_ = mapped;
  direct_memory_mode_ = true;
  return true;
}

// Destroys the mapping, so every block from it must have been freed; the mapped allocator's
// destructor checks this. Clearing the count allows the mode to be entered again.
void MemAllocDelegate::leave_direct_memory_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!direct_memory_mode_) {
    ZLOG(6, "Not in live direct memory mode.");
    return;
  }
  remove_allocator_locked("MemMapMemAllocator");
  direct_memory_mode_ = false;
  allocation_cnt_ = 0;
}

void MemAllocDelegate::remove_allocator(const char* name) {
  if (name == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  remove_allocator_locked(name);
}

// link points at the pointer that leads to the current node, so the head and later nodes are
// unlinked the same way. Only the first match is removed. Call with mutex_ held.
void MemAllocDelegate::remove_allocator_locked(const char* name) {
  MemAllocator** link = &first_;
  while (*link != nullptr) {
    MemAllocator* a = *link;
    if (strcmp(a->get_name(), name) == 0) {
      *link = a->next_;
      delete a;
      return;
    }
    link = &a->next_;
  }
}

uint32_t MemAllocDelegate::get_allocation_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocation_cnt_;
}

}  // namespace zelvar
