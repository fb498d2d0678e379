/*
 * Wraps the HAL's message buffers: starts the HAL once per process, creates a pool for the object
 * when asked, fills a buffer from bytes and reads one back. An init that creates the pool has to
 * succeed before fillMbuf can allocate, because pool_ is what it allocates from. fillMbuf hands
 * its buffer to the caller and remembers it in current_; getMbufData copies the bytes out and then
 * frees the buffer, while freeMbuf gives one back unread. Frees refused in freeMbuf are counted in
 * atomics, which failedReturns adds to the failures the platform layer reports for the same pool.
 */
#include "MbufModule/MbufModule.h"

#include <mutex>

#include "MbufModule/MbufModuleTesting.h"
#include "ara/log/logging.h"
#include "ara/rm/resource_manager.h"
#include "bounds_checked.h"
#include "hal/hal_mbuf.h"
#include "plat/mbuf_receive.h"

namespace {

std::mutex g_hal_mutex;            // guards g_hal_initialised
bool g_hal_initialised = false;    // set by the first successful halBuffInit of the process

constexpr std::uint64_t kPoolMemoryType = 5;

// Rounds the block size up to a multiple of the alignment by adding alignment - 1 and masking off
// the low bits, which works only for a power of two. With an alignment of 32, 100 becomes 131 and
// is masked to 128, while 128 becomes 159 and stays 128.
HalBuffPoolAttr PoolRecord(std::uint32_t block_count, std::uint32_t block_size) {
  HalBuffPoolAttr attr{};
  // The sum is made in 64 bits so that a size near 2^32 does not wrap before the mask; the mask is
  // widened before it is inverted so that its upper bits are ones.
  const std::uint64_t rounded =
      (std::uint64_t{block_size} + MbufModule::kBlockAlignment - 1) & ~std::uint64_t{MbufModule::kBlockAlignment - 1};
  attr.blkSize = static_cast<std::uint32_t>(rounded);  // a size above 2^32 - 32 wraps to 0, which the HAL refuses
  attr.blkNum = block_count;
  attr.align = MbufModule::kBlockAlignment;
  attr.memType = kPoolMemoryType;
  return attr;
}

}  // namespace

namespace mbuf_module_testing {

// Makes the next init run the registration and halBuffInit again. It only clears the flag here and
// tells the HAL nothing.
void ForgetHalInitialised() {
  std::lock_guard<std::mutex> lock(g_hal_mutex);
  g_hal_initialised = false;
}

}  // namespace mbuf_module_testing

MbufModule::MbufModule()
    : logger_(ara::log::CreateLogger("mbuf_module", "MbufModule logger", ara::log::LogLevel::kDebug)) {}

// Reports nothing to the caller: a failure is logged and leaves pool_ as it was.
void MbufModule::init(bool create_pool, std::uint32_t block_count, std::uint32_t block_size) {
  {
    // Held across the whole start-up, so two objects initialised at once cannot both call
    // halBuffInit; the second waits and then finds the flag set.
    std::lock_guard<std::mutex> lock(g_hal_mutex);
    if (!g_hal_initialised) {
      if (!ara::rm::RegisterMediaResource()) {
        // Tolerated: the HAL may still work without the resource manager.
        logger_.LogError() << "Register rm failed!, please check whether rm_center process exists";
      }
      const HalBuffCfg config{};
      const std::int32_t result = halBuffInit(&config);
      if (result != HAL_OK) {
        logger_.LogError() << "Init mbuf error, error code is: " << result;
        // The flag stays false, so a later init tries the start-up again. No pool is attempted on
        // a HAL that did not start.
        return;
      }
      logger_.LogInfo() << "Init mbuf completed without any error";
      g_hal_initialised = true;
    }
  }
  if (!create_pool) return;
  const HalBuffPoolAttr attr = PoolRecord(block_count, block_size);
  // Received in a local, so pool_ changes only once the HAL has reported success.
  HalBuffPoolHandle created = nullptr;
  const std::int32_t result = halBuffCreatePool(&attr, &created);
  if (result != HAL_OK) {
    logger_.LogError() << "Create pool error, error code is: " << result;
    return;
  }
  pool_ = created;
  logger_.LogDebug() << "Create pool completed without any error";
}

// Allocates from the pool, checks the capacity, copies, sets the length and reads it back. Each
// failure after the allocation frees the buffer before returning null, so no block is lost to the
// pool on those paths. length_out is written only on success.
Mbuf* MbufModule::fillMbuf(const void* payload, std::uint64_t* length_out, std::uint64_t size) {
  // Cleared first, so that after a failed call current_ does not still point to the buffer of an
  // earlier one.
  current_ = nullptr;
  if (pool_ == nullptr) {
    logger_.LogError() << "Allocate Mbuf error: no pool was created";
    return nullptr;
  }
  Mbuf* buffer = nullptr;
  std::int32_t result = halMbufAllocByPool(pool_, &buffer);
  if (result != HAL_OK) {
    logger_.LogError() << "Allocate Mbuf error, error code is: " << result;
    return nullptr;
  }
  logger_.LogDebug() << "Allocate Mbuf completed without any error";

  void* data = nullptr;
  std::uint64_t capacity = 0;
  result = halMbufGetDataPtr(buffer, &data, &capacity);
  if (result != HAL_OK) {
    logger_.LogError() << "Get Mbuf data pointer error, error code is: " << result;
    freeMbuf(buffer);
    return nullptr;
  }
  logger_.LogDebug() << "Get Mbuf data pointer completed without any error";

  // A buffer holding less than the payload, or a length the HAL did not take, would be sent as good.
  if (size > capacity) {
    logger_.LogError() << "Copy to Mbuf error: payload of " << size << " bytes exceeds the capacity of " << capacity
                       << " bytes";
    freeMbuf(buffer);
    return nullptr;
  }
  // For size 0 the copy is skipped, so payload may then be null, as data() of an empty vector can
  // be.
  if (size != 0 && memcpy_s(data, capacity, payload, size) != 0) {
    logger_.LogError() << "Copy to Mbuf error: payload of " << size << " bytes not copied";
    freeMbuf(buffer);
    return nullptr;
  }
  // The length has to be recorded with the bytes: getMbufData copies this many, not the whole
  // capacity.
  result = halMbufSetDataLen(buffer, size);
  if (result != HAL_OK) {
    logger_.LogError() << "Set Mbuf data length error, error code is: " << result;
    freeMbuf(buffer);
    return nullptr;
  }
  logger_.LogDebug() << "Set Mbuf data length completed without any error";
  std::uint64_t length = 0;
  result = halMbufGetDataLen(buffer, &length);
  if (result != HAL_OK) {
    logger_.LogError() << "Get Mbuf data Length error, error code is: " << result;
    freeMbuf(buffer);
    return nullptr;
  }
  logger_.LogDebug() << "Get Mbuf data length completed without any error";
  if (length_out != nullptr) *length_out = length;
  current_ = buffer;
  return buffer;
}

Mbuf* MbufModule::fillMbuf(const std::vector<std::uint8_t>& payload, std::uint64_t* length_out) {
  return fillMbuf(payload.data(), length_out, payload.size());
}

// Consumes the buffer: once a non-null one is given it is freed even if reading it failed, and
// *buffer is set to null when the free succeeds. An empty result means either an empty payload or
// an error; length_out is 0 in both cases, and only the log tells them apart.
std::vector<std::uint8_t> MbufModule::getMbufData(Mbuf** buffer, std::uint64_t* length_out) {
  std::vector<std::uint8_t> bytes;
  if (length_out != nullptr) *length_out = 0;
  if (buffer == nullptr || *buffer == nullptr) {
    logger_.LogError() << "Get Mbuf data pointer error: no buffer given";
    return bytes;
  }
  void* data = nullptr;
  std::uint64_t capacity = 0;
  std::int32_t result = halMbufGetDataPtr(*buffer, &data, &capacity);
  if (result != HAL_OK) {
    logger_.LogError() << "Get Mbuf data pointer error, error code is: " << result;
  } else {
    logger_.LogDebug() << "Get Mbuf data pointer completed without any error";
    // The valid bytes are the data length, not the whole block.
    std::uint64_t length = 0;
    result = halMbufGetDataLen(*buffer, &length);
    if (result != HAL_OK) {
      logger_.LogError() << "Get Mbuf data Length error, error code is: " << result;
    } else if (length > capacity) {
      // Copying that many bytes would read past the end of the block, so nothing is copied; the
      // free below still happens.
      logger_.LogError() << "Get Mbuf data Length error: length " << length << " exceeds the capacity " << capacity;
    } else {
      // Copied before the free: the block may be handed out again as soon as it is back in its pool.
      const auto* first = static_cast<const std::uint8_t*>(data);
      bytes.assign(first, first + length);
      if (length_out != nullptr) *length_out = length;
    }
  }
  result = halMbufFree(*buffer);
  if (result != HAL_OK) {
    logger_.LogError() << "free Mbuf error, error code is: " << result;
  } else {
    logger_.LogDebug() << "free Mbuf completed without any error";
    *buffer = nullptr;
  }
  return bytes;
}

bool MbufModule::freeMbuf(Mbuf* buffer) {
  // Dropped before the free, because the block may be handed out again as soon as the HAL has it.
  // It stays dropped even when the free is refused.
  if (current_ == buffer) current_ = nullptr;
  const std::int32_t result = halMbufFree(buffer);
  if (result != HAL_OK) {
    logger_.LogError() << "free Mbuf error, error code is: " << result;
    // Relaxed order keeps each value whole but does not tie the two together: a reader on another
    // thread may see a count and a result from different failures.
    last_free_failure_.store(result, std::memory_order_relaxed);
    failed_frees_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Adds this object's refused frees to those reported for the pool. The pool's last result wins,
// and the own one is used only when the pool has none: 2 pool failures with result 7 and 1 own
// with result 9 give count 3 and result 7. Without a pool only the own failures count.
MbufModule::FailedReturns MbufModule::failedReturns() const {
  FailedReturns failed;
  if (pool_ != nullptr) {
    const plat::FailedReturns sent = plat::PlatMbufFailedReturns(pool_);
    failed.count = sent.count;
    failed.last_result = sent.last_result;
  }
  if (const std::uint64_t own = failed_frees_.load(std::memory_order_relaxed); own != 0) {
    failed.count += own;
    if (failed.last_result == 0) failed.last_result = last_free_failure_.load(std::memory_order_relaxed);
  }
  return failed;
}
