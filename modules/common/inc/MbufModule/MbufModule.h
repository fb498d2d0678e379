// One pool of platform memory buffers (Mbufs) of the buffer HAL, for payloads that travel beside a sample's
// serialized fields on the raw-data plane.
//
// The producer takes a buffer with fillMbuf, puts it into a sample and sends it; from then on the buffer
// belongs to the platform and the receiver, which returns it to its pool (getMbufData). A producer never frees
// a buffer it has sent.
//
// Threads: init is called from one thread at a time (the HAL is initialised once per process under a lock);
// each object is then used by one thread at a time. Different objects may be used in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ara/log/logger.h"
#include "hal/hal_buff.h"

struct Mbuf;

class MbufModule {
 public:
  static constexpr std::uint32_t kBlockAlignment = 32;

  MbufModule();
  MbufModule(const MbufModule&) = delete;
  MbufModule& operator=(const MbufModule&) = delete;

  // Initialises the buffer HAL once per process (retried by the next init when it failed) and, with
  // create_pool, creates this object's pool of block_count blocks of block_size bytes rounded up to 32.
  // Failures are logged; without a pool every fillMbuf fails.
  void init(bool create_pool, std::uint32_t block_count, std::uint32_t block_size);

  // Takes a buffer of the pool, copies `size` bytes of the payload into it and sets its data length, which is
  // also stored in *length_out. Null on any failure (logged): no pool, pool exhausted, a HAL call failing, or a
  // payload larger than the block; a buffer taken before the failure is back in the pool.
  Mbuf* fillMbuf(const void* payload, std::uint64_t* length_out, std::uint64_t size);
  Mbuf* fillMbuf(const std::vector<std::uint8_t>& payload, std::uint64_t* length_out);

  // Receiving side: a copy of the buffer's data (its data length, stored in *length_out), taken before the
  // buffer is returned to its pool; *buffer is null afterwards when the return succeeded. Failures are logged;
  // a buffer whose data cannot be read gives no bytes and is still returned.
  std::vector<std::uint8_t> getMbufData(Mbuf** buffer, std::uint64_t* length_out);

  // Returns a buffer of this pool that fillMbuf handed out and that was never sent (a sent one belongs to the
  // platform and the receiver). A failure is logged; true when the buffer is back in its pool.
  bool freeMbuf(Mbuf* buffer);

  // Buffers of this pool that did not go back to it: sent ones that the platform could not return after their send,
  // and those freeMbuf could not return. The pool is short of each for good. Thread-safe.
  struct FailedReturns {
    std::uint64_t count = 0;
    std::int32_t last_result = 0;  // halMbufFree's result, the last time (0 while count is 0)
  };
  FailedReturns failedReturns() const;

  // The pool, or null until init has created it.
  HalBuffPoolHandle pool() const noexcept { return pool_; }
  // The buffer most recently taken by fillMbuf, or null.
  Mbuf* currentBuffer() const noexcept { return current_; }

 private:
  HalBuffPoolHandle pool_ = nullptr;
  Mbuf* current_ = nullptr;
  ara::log::Logger& logger_;
  std::atomic<std::uint64_t> failed_frees_{0};  // freeMbuf calls that the HAL refused
  std::atomic<std::int32_t> last_free_failure_{0};
};
