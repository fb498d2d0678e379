#include "zelv_utils/mem_allocator.h"

#include <cstdlib>
#include <cstring>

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

bool MemAllocDelegate::enter_direct_memory_mode(uint64_t base_addr, uint64_t high_addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Mapping physical memory through /dev/mem is not supported by this library.
  ZLOG(4, "direct memory mode (/dev/mem 0x%lx-0x%lx) is not available, keeping %s",
       static_cast<unsigned long>(base_addr), static_cast<unsigned long>(high_addr),
       first_ != nullptr ? first_->get_name() : "no allocator");
  return false;
}

void MemAllocDelegate::leave_direct_memory_mode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!direct_memory_mode_) {
    ZLOG(6, "Not in live direct memory mode.");
    return;
  }
  direct_memory_mode_ = false;
  allocation_cnt_ = 0;
}

void MemAllocDelegate::remove_allocator(const char* name) {
  if (name == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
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
