// Traffic statistics of one client per packet kind, reported without a timer: every addition looks at the clock
// and, when a period has passed, writes a rate line to the log (first after 2.5 s, then every 50 s) or asks the
// client to print the statistics of its stages (first after 10 s, then every 120 s).
//
// Thread contract: add() from the reading and delivering threads at once (counters are atomic; the period
// decisions and the last rate text are guarded by mutex_); the line and the full print are produced by the
// thread whose addition made them due. The LiDAR's mode status for the slow-read warning is read from a value
// that a short-lived thread of this object refreshes, so no receive thread waits for an HTTP request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "client_services.h"

namespace zelvar {

// Milliseconds of CLOCK_MONOTONIC_RAW (nanoseconds / 1000000 in double precision, truncated).
uint64_t stats_clock_ms();

class ResourceStats {
 public:
  static constexpr uint32_t PACKET_TYPE_MAX = kStatsKindCount;
  static constexpr size_t kStatsTextSize = 512;
  static constexpr uint64_t kRatePeriodMs = 50001;
  static constexpr uint64_t kFirstRatePeriodMs = 2501;
  static constexpr uint64_t kFullPrintPeriodMs = 120001;
  static constexpr uint64_t kFirstFullPrintPeriodMs = 10001;
  static constexpr double kSlowReadMBps = 3.0;

  using Clock = std::function<uint64_t()>;

  // client must outlive the statistics (null is fatal). Starts a first refresh of the mode status.
  explicit ResourceStats(ClientServices* client, Clock clock = stats_clock_ms);
  ResourceStats(const ResourceStats&) = delete;
  ResourceStats& operator=(const ResourceStats&) = delete;
  // Waits for a refresh in progress.
  virtual ~ResourceStats();

  // Extra text of the rate line, written into buf (size bytes, NUL-terminated).
  virtual void get_extra_stats(char* buf, size_t size) = 0;

  // Adds to kind's counters (kind below PACKET_TYPE_MAX, else fatal), then runs the period check.
  void add(uint32_t kind, uint64_t first, uint64_t second, uint64_t ref_count, uint64_t ref_intensity);
  // The last rate text, cut to size - 1 characters (buf null or size 0 is fatal).
  void get_last_stats(char* buf, size_t size);

  uint64_t rate_lines();
  uint64_t full_prints();
  uint64_t counter(uint32_t kind, int which) const;  // which: 0 first, 1 second
  // Waits until no mode-status refresh is running (for tests).
  void wait_for_refresh();
  // Process-wide count of slow-read warnings.
  static uint32_t slow_read_count();

 private:
  struct Counters {
    std::atomic<uint64_t> first{0};
    std::atomic<uint64_t> second{0};
  };

  void write_rate_line(uint64_t now);
  void start_mode_status_refresh();
  bool cached_mode_status(int* mode, int* status) const;

  ClientServices* const client_;
  const Clock clock_;
  const uint64_t created_ms_;

  std::mutex mutex_;  // guards the period decisions below and last_text_
  uint64_t rate_lines_ = 0;
  uint64_t full_prints_ = 0;
  uint64_t last_rate_trigger_ms_;
  uint64_t last_full_trigger_ms_;
  char last_text_[kStatsTextSize] = {};

  std::mutex line_mutex_;  // guards last_rate_line_ms_ and remembered_ (the thread that writes a rate line)
  uint64_t last_rate_line_ms_;
  uint64_t remembered_[PACKET_TYPE_MAX][2] = {};

  Counters counters_[PACKET_TYPE_MAX];
  std::atomic<uint64_t> ref_count_total_{0};
  std::atomic<uint64_t> ref_intensity_sum_{0};

  // Mode status of the LiDAR, refreshed off the receive path.
  std::atomic<bool> mode_status_valid_{false};
  std::atomic<int> cached_mode_{0};
  std::atomic<int> cached_status_{0};
  std::mutex refresh_mutex_;  // guards refresher_
  std::thread refresher_;
  std::atomic<bool> refresh_running_{false};
};

// The client's statistics; its extra text is empty.
class ClientStats : public ResourceStats {
 public:
  explicit ClientStats(ClientServices* client, Clock clock = stats_clock_ms) : ResourceStats(client, clock) {}
  void get_extra_stats(char* buf, size_t size) override;
};

}  // namespace zelvar
