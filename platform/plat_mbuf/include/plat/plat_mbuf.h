// The buffer library's frame buffers: a contiguous block that a producer (the camera library) lends
// to its consumer; the block goes back to its producer when the PlatMbuf is destroyed.
#pragma once

#include <cstdint>
#include <functional>

namespace plat {

// Initialises the buffer library for the process; 0 on success, also for repeated calls.
// Thread-safe.
std::int32_t PlatMbufSysInit();
// True once PlatMbufSysInit has been called.
bool PlatMbufSysIsInitialised();

class PlatMbuf {
 public:
  // Lends `size` bytes at `data`; `release` (may be empty) runs once, when this object is destroyed.
  PlatMbuf(void* data, std::uint64_t size, std::function<void()> release = {});
  PlatMbuf(const PlatMbuf&) = delete;
  PlatMbuf& operator=(const PlatMbuf&) = delete;
  ~PlatMbuf();

  // The block's address and size; false (both left unchanged) for an empty buffer. Thread-safe.
  bool GetBuffData(void*& data, std::uint64_t& size) const;

 private:
  void* data_;
  std::uint64_t size_;
  std::function<void()> release_;
};

}  // namespace plat
