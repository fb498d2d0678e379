// The raw-data plane's three hooks on the buffer HAL: read a buffer to send, return it after the send, and put
// received bytes into a block of the receiver's pool.
#include <atomic>
#include <cstring>

#include "hal/hal_mbuf.h"
#include "hal_state.h"
#include "plat/mbuf_receive.h"
#include "field_codec/mbuf_plane.h"

namespace {

std::atomic<HalBuffPoolHandle> g_receive_pool{nullptr};
std::atomic<std::uint64_t> g_receive_failures{0};

// The valid bytes of a taken block; the HAL's result when it refuses the handle.
std::int32_t View(Mbuf* buffer, const std::uint8_t** data, std::size_t* size) {
  void* address = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  if (const std::int32_t result = halMbufGetDataPtr(buffer, &address, &capacity); result != HAL_OK) return result;
  if (const std::int32_t result = halMbufGetDataLen(buffer, &length); result != HAL_OK) return result;
  if (length > capacity) return HAL_ERR_LENGTH_EXCEEDS_CAPACITY;
  *data = static_cast<const std::uint8_t*>(address);
  *size = static_cast<std::size_t>(length);
  return HAL_OK;
}

// A buffer that does not go back is counted for its pool (a handle of no pool, apart), for the sender to say.
void Sent(Mbuf* buffer) {
  const std::int32_t result = halMbufFree(buffer);
  if (result != HAL_OK) hal_internal::CountFailedReturn(buffer, result);
}

Mbuf* Adopt(const std::uint8_t* data, std::size_t size) {
  const HalBuffPoolHandle pool = g_receive_pool.load(std::memory_order_acquire);
  Mbuf* buffer = nullptr;
  if (pool == nullptr || halMbufAllocByPool(pool, &buffer) != HAL_OK) {
    g_receive_failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* address = nullptr;
  std::uint64_t capacity = 0;
  if (halMbufGetDataPtr(buffer, &address, &capacity) != HAL_OK || size > capacity ||
      halMbufSetDataLen(buffer, size) != HAL_OK) {
    static_cast<void>(halMbufFree(buffer));
    g_receive_failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::memcpy(address, data, size);
  return buffer;
}

}  // namespace

namespace hal_internal {

void InstallPlaneHooks() { mbuf_plane::Install({View, Sent, Adopt}); }

}  // namespace hal_internal

namespace plat {

void PlatMbufReceiveInto(HalBuffPoolHandle pool) { g_receive_pool.store(pool, std::memory_order_release); }

std::uint64_t PlatMbufReceiveFailures() { return g_receive_failures.load(std::memory_order_relaxed); }

FailedReturns PlatMbufFailedReturns(HalBuffPoolHandle pool) { return hal_internal::FailedReturnsOf(pool); }

}  // namespace plat
