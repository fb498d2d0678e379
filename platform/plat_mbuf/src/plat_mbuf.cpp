/*
 * Keeps a process-wide initialised flag and a buffer object that lends out a block it was given
 * and runs an optional release callback when it is destroyed.
 */
#include "plat/plat_mbuf.h"

#include <atomic>
#include <utility>

namespace plat {

namespace {
std::atomic<bool> g_initialised{false};
}  // namespace

std::int32_t PlatMbufSysInit() {
  g_initialised.store(true, std::memory_order_release);
  return 0;
}

bool PlatMbufSysIsInitialised() { return g_initialised.load(std::memory_order_acquire); }

PlatMbuf::PlatMbuf(void* data, std::uint64_t size, std::function<void()> release)
    : data_(data), size_(size), release_(std::move(release)) {}

PlatMbuf::~PlatMbuf() {
  if (release_) release_();
}

bool PlatMbuf::GetBuffData(void*& data, std::uint64_t& size) const {
  // On false both outputs keep what the caller had.
  if (data_ == nullptr || size_ == 0) return false;
  data = data_;
  size = size_;
  return true;
}

}  // namespace plat
