// Owning sample pointers and the per-event pool that recycles large samples.
//
// SampleAllocateePtr<T>: a sample being filled by a provider (Allocate, then Send hands it over).
// SamplePtr<const T>: a received sample handed to the consumer by GetNewSamples.
// Both are move-only unique pointers; when one is destroyed its object goes back to the pool of
// its event (if the pool still exists and has room), so a recycled sample keeps the capacity of
// its sequences and strings and a large point cloud is not allocated afresh for every send.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace ara::com {
namespace internal {

// A bounded free list of samples. Overflow policy: a returned sample that finds the pool full is
// deleted (kDeleteReturned) and counted.
template <typename T>
class SamplePool final {
 public:
  explicit SamplePool(std::size_t capacity) : capacity_(capacity) {}
  SamplePool(const SamplePool&) = delete;
  SamplePool& operator=(const SamplePool&) = delete;

  // A recycled object (content unspecified; the caller resets it) or null when the pool is empty.
  // Thread-safe.
  std::unique_ptr<T> TryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) {
      return nullptr;
    }
    std::unique_ptr<T> object = std::move(free_.back());
    free_.pop_back();
    return object;
  }

  // Keeps the object for reuse, or deletes it when the pool is full. Thread-safe.
  void Give(std::unique_ptr<T> object) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.size() < capacity_) {
      free_.push_back(std::move(object));
      return;
    }
    lock.unlock();
    overflow_count_.fetch_add(1, std::memory_order_relaxed);
    // object deleted here, outside the lock
  }

  std::size_t Idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }
  std::size_t Capacity() const noexcept { return capacity_; }
  std::uint64_t OverflowCount() const noexcept { return overflow_count_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;               // guards free_
  std::vector<std::unique_ptr<T>> free_;
  std::atomic<std::uint64_t> overflow_count_{0};
};

// Deleter of the sample pointers: returns the object to its pool, or deletes it when the pool is
// gone or there is none.
template <typename T>
class PooledDeleter final {
 public:
  using Object = std::remove_const_t<T>;

  PooledDeleter() = default;
  explicit PooledDeleter(std::weak_ptr<SamplePool<Object>> pool) noexcept : pool_(std::move(pool)) {}

  // Allows SamplePtr<const T> from a deleter of T.
  template <typename U, typename = std::enable_if_t<std::is_same_v<std::remove_const_t<U>, Object>>>
  PooledDeleter(const PooledDeleter<U>& other) noexcept : pool_(other.Pool()) {}  // NOLINT: implicit by design

  void operator()(T* object) const {
    std::unique_ptr<Object> owned(const_cast<Object*>(object));
    if (auto pool = pool_.lock()) {
      pool->Give(std::move(owned));
    }
  }

  const std::weak_ptr<SamplePool<Object>>& Pool() const noexcept { return pool_; }

 private:
  std::weak_ptr<SamplePool<Object>> pool_;
};

}  // namespace internal

template <typename T>
using SamplePtr = std::unique_ptr<T, internal::PooledDeleter<T>>;

template <typename T>
using SampleAllocateePtr = std::unique_ptr<T, internal::PooledDeleter<T>>;

}  // namespace ara::com
