// The ledger of one client's input: what became of every datagram (or stream packet) it read, and why the input
// stopped when it could not be read to its end.
//
// Thread contract: add() and the readers from any thread (the read worker, the UDP receive threads, the
// delivering workers, the application); the counters are atomic, the error text has its own lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "zelvar/zelv_client_types.h"

namespace zelvar {

enum class InputOutcome : uint32_t {
  kHandedOn = 0,  // handed to the pipeline (delivered unless a full queue drops it there)
  kCutShort,
  kBadHeader,
  kBadChecksum,
  kIncompleteFragments,
  kNotForUs,
  kKernelDrops,
  kQueueFull,
  kLate,       // handed on, then dropped by the read stage's reordering
  kDuplicate,  // a copy of a fragmented datagram made whole already (never handed on)
  kCount,
};

const char* to_string(InputOutcome outcome);

class InputLedger {
 public:
  void add(InputOutcome outcome, uint64_t count = 1) {
    counts_[static_cast<size_t>(outcome)].fetch_add(count, std::memory_order_relaxed);
  }
  uint64_t count(InputOutcome outcome) const {
    return counts_[static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
  }
  // Delivered are the ones handed on that neither a full queue nor the reordering dropped.
  ZelvInputLedger snapshot() const {
    ZelvInputLedger ledger;
    const uint64_t handed = count(InputOutcome::kHandedOn);
    ledger.queue_full = count(InputOutcome::kQueueFull);
    ledger.late = count(InputOutcome::kLate);
    const uint64_t dropped = ledger.queue_full + ledger.late;
    ledger.delivered = handed > dropped ? handed - dropped : 0;
    ledger.cut_short = count(InputOutcome::kCutShort);
    ledger.bad_header = count(InputOutcome::kBadHeader);
    ledger.bad_checksum = count(InputOutcome::kBadChecksum);
    ledger.incomplete_fragments = count(InputOutcome::kIncompleteFragments);
    ledger.not_for_us = count(InputOutcome::kNotForUs);
    ledger.kernel_drops = count(InputOutcome::kKernelDrops);
    ledger.duplicate = count(InputOutcome::kDuplicate);
    return ledger;
  }

  // Why the input could not be read, or stopped before its end: the library's reason with the file or the
  // address and port. The last one set wins; empty while there is none.
  void set_error(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_ = n < 0 ? std::string() : std::string(text);
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_;
  }
  void clear_error() {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_.clear();
  }

 private:
  std::atomic<uint64_t> counts_[static_cast<size_t>(InputOutcome::kCount)] = {};
  mutable std::mutex error_mutex_;  // guards error_
  std::string error_;
};

}  // namespace zelvar
