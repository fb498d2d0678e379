// Reusable byte buffers for serialized samples. A buffer grows without zero-filling and never
// shrinks, so a buffer taken again for a sample of the same size costs no allocation and no page
// faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ara::com::internal {

class ByteBuffer final {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  // Makes room for size bytes (content unspecified) and returns their start.
  std::uint8_t* Prepare(std::size_t size) {
    if (size > capacity_) {
      data_.reset(new std::uint8_t[size]);  // default-initialised: no zero fill
      capacity_ = size;
    }
    size_ = size;
    return data_.get();
  }

  const std::uint8_t* Data() const noexcept { return data_.get(); }
  std::uint8_t* Data() noexcept { return data_.get(); }
  std::size_t Size() const noexcept { return size_; }
  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// A bounded free list of buffers. Overflow policy: a returned buffer that finds the list full is
// freed.
class ByteBufferPool final {
 public:
  explicit ByteBufferPool(std::size_t capacity) : capacity_(capacity) {}

  ByteBuffer Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) {
      return ByteBuffer();
    }
    ByteBuffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }

  void Give(ByteBuffer buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < capacity_) {
      free_.push_back(std::move(buffer));
    }
  }

  // Buffers on the free list now.
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards free_
  std::vector<ByteBuffer> free_;
};

}  // namespace ara::com::internal
