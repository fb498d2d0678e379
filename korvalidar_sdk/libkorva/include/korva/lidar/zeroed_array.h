// Zero-filled arrays of plain records, from calloc. A large calloc maps fresh pages, which the system zeroes when
// they are first touched: a big array costs neither time nor resident memory at allocation, only where it is
// written (or read).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace korva::lidar {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// `count` elements, every byte 0 (`count` 0 gives a valid, empty array). Throws std::bad_alloc when the memory
// cannot be had.
template <typename T>
ZeroedArray<T> MakeZeroedArray(std::size_t count) {
  static_assert(std::is_trivial_v<T>, "all-zero bytes stand for the elements: no constructor may be skipped");
  static_assert(alignof(T) <= alignof(std::max_align_t), "calloc aligns for the fundamental types only");
  void* block = std::calloc(count == 0 ? 1 : count, sizeof(T));
  if (block == nullptr) throw std::bad_alloc();
  return ZeroedArray<T>(static_cast<T*>(block));
}

}  // namespace korva::lidar
