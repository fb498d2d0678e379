// Fixed-capacity rings that join the library's threads.
//
// Ring<T, N>: circular buffer without locking. Overflow policy: reject newest (a push into a full ring returns
// false and is counted; nothing is overwritten).
// BlockingRing<T, N>: a Ring under one mutex and one condition variable. Overflow policy: block the producer until
// a consumer pops or Stop() is called.
//
// N is the default capacity; a constructor argument can choose another (tests use small rings, the library its
// configured sizes). Storage for the capacity is reserved at construction and never moves; a slot is constructed,
// as a copy of the element, when it is first stored into. Stores fill slots 0, 1, 2 ... in turn until the first
// wrap-around, so the slots constructed so far are always the first ones, and a large ring costs neither time
// nor resident memory for slots it has not used yet.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace korva::lidar {

// Not thread-safe: one thread at a time, or the caller's own lock (BlockingRing).
template <typename T, std::size_t N>
class Ring {
  static_assert(N > 0, "a ring holds at least one element");

 public:
  // `capacity` 0 is taken as 1.
  explicit Ring(std::size_t capacity = N) : capacity_(capacity == 0 ? 1 : capacity) { storage_.reserve(capacity_); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool full() const { return size_ > capacity_ - 1; }
  bool empty() const { return size_ == 0; }
  std::uint64_t size() const { return size_; }
  std::uint64_t capacity() const { return capacity_; }
  // Pushes refused because the ring was full.
  std::uint64_t rejected() const { return rejected_; }

  // Stores a copy at slot (begin + size) mod capacity; false (nothing stored) when full.
  [[nodiscard]] bool emplace_back(T& value) { return Store(value); }
  [[nodiscard]] bool push_back(const T& value) { return Store(value); }
  [[nodiscard]] bool push_back(T&& value) { return Store(std::move(value)); }

  // The oldest element. Calling it on an empty ring is a caller's bug.
  const T& peek_front() const {
    assert(!empty());
    return storage_[begin_];
  }
  T& peek_front() {
    assert(!empty());
    return storage_[begin_];
  }
  // Removes the oldest element; does nothing on an empty ring.
  void pop_front() {
    if (size_ == 0) return;
    --size_;
    begin_ = (begin_ + 1) % capacity_;
  }

  // The constructed slots, in slot order (tests look at where elements landed).
  const T* slots() const { return storage_.data(); }

 private:
  template <typename U>
  bool Store(U&& value) {
    if (full()) {
      ++rejected_;
      return false;
    }
    const std::uint64_t slot = (begin_ + size_) % capacity_;
    assert(slot <= storage_.size());
    if (slot == storage_.size()) {
      storage_.push_back(std::forward<U>(value));  // first use of the slot, inside the reserved storage
    } else {
      storage_[slot] = std::forward<U>(value);
    }
    ++size_;
    return true;
  }

  std::uint64_t capacity_;
  std::vector<T> storage_;   // capacity_ reserved; size() = slots constructed
  std::uint64_t begin_ = 0;  // slot of the oldest element
  std::uint64_t size_ = 0;
  std::uint64_t rejected_ = 0;
};

// Thread-safe: any number of producers and consumers.
template <typename T, std::size_t N>
class BlockingRing {
 public:
  // How long pop waits for an element.
  static constexpr boost::chrono::milliseconds kPopWait{100};

  explicit BlockingRing(std::size_t capacity = N) : ring_(capacity) {}
  BlockingRing(const BlockingRing&) = delete;
  BlockingRing& operator=(const BlockingRing&) = delete;

  // Adds a copy, waiting while the ring is full. False when the ring is stopped (before or during the wait):
  // nothing was added and the refusal is counted.
  bool push(const T& value) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || !ring_.full(); });
    if (stopped_) {
      ++refused_;
      return false;
    }
    (void)ring_.push_back(value);
    changed_.notify_one();
    return true;
  }

  // Adds a copy without waiting; false (counted) when full or stopped.
  bool try_push(const T& value) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (stopped_ || ring_.full()) {
      ++refused_;
      return false;
    }
    (void)ring_.push_back(value);
    changed_.notify_one();
    return true;
  }

  // Takes the oldest element into `out`, waiting up to kPopWait while the ring is empty. False with `out`
  // untouched when nothing came. A stopped ring still hands out what it holds, then returns false at once.
  bool pop(T& out) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    changed_.wait_for(lock, kPopWait, [this] { return stopped_ || !ring_.empty(); });
    const bool taken = !ring_.empty();
    if (taken) {
      out = ring_.peek_front();
      ring_.pop_front();
    }
    changed_.notify_one();
    return taken;
  }

  // Wakes every waiter; pushes fail from now on until Resume.
  void Stop() {
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // Accepts pushes again (the elements still held stay).
  void Resume() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    stopped_ = false;
  }

  bool stopped() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return stopped_;
  }
  bool full() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return ring_.full();
  }
  bool empty() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return ring_.empty();
  }
  std::uint64_t size() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return ring_.size();
  }
  std::uint64_t capacity() const { return ring_.capacity(); }  // fixed at construction
  // Pushes refused (stopped, or full for try_push).
  std::uint64_t refused() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return refused_;
  }

 private:
  mutable boost::mutex mutex_;         // guards ring_, stopped_, refused_
  boost::condition_variable changed_;  // an element was added or taken, or the ring was stopped
  Ring<T, N> ring_;
  bool stopped_ = false;
  std::uint64_t refused_ = 0;
};

}  // namespace korva::lidar
