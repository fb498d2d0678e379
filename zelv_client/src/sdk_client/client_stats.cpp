// Rate lines and full statistics prints of a client.
#include "client_stats.h"

#include <pthread.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "zelv_utils/log.h"

// Counts a client's traffic and turns the totals into periodic log lines. There is no timer: add()
// updates atomic counters and checks on the caller's thread whether a rate line or a full print is
// due, so without traffic nothing is printed. write_rate_line() prints the increase since the
// remembered totals and then remembers the new ones. The LiDAR's mode, needed for the slow-read
// warning, comes from a cache that a background thread refreshes, because asking for it may block.
// mutex_ guards the triggers and the last text, line_mutex_ the writing of a line, and
// refresh_mutex_ the background thread.
ZELV_LOG_FILE_NAME("client_stats");

namespace zelvar {

namespace {

// Indexed by ClientStatsKind, so the order must follow that enumeration.
constexpr const char* kKindNames[ResourceStats::PACKET_TYPE_MAX] = {"READ", "DATA", "POINT", "MESSAGE", "STATUS"};

// Slow-read warnings of every client.
std::atomic<uint32_t> g_slow_read_count{0};
constexpr uint32_t kSlowReadAlwaysLogged = 30;
constexpr uint32_t kSlowReadSkipPeriod = 16;

// Modes in which the LiDAR streams at full rate (the slow-read warning applies), and its working status.
bool is_streaming_mode(int mode) { return mode == 3 || mode == 5 || mode == 7; }
constexpr int kStatusWorking = 2;

}  // namespace

// The raw monotonic clock ignores changes of the wall-clock time, so intervals do not jump when
// the system time is set. Fractions of a millisecond are cut off: 1.5009 s gives 1500.
uint64_t stats_clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  const double ns = static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  return static_cast<uint64_t>(ns / 1000000.0);
}

// created_ms_ calls clock_, so clock_ must be declared before it in the class, since members are
// initialised in declaration order.
ResourceStats::ResourceStats(ClientServices* client, Clock clock)
    : client_(client), clock_(std::move(clock)), created_ms_(clock_()) {
  ZELV_CHECK(client_ != nullptr, "%s", "invalid lidar");
  last_rate_trigger_ms_ = created_ms_;
  last_full_trigger_ms_ = created_ms_;
  last_rate_line_ms_ = created_ms_;
  // Started this early so that the first rate line can already find a cached mode. The client must
  // be able to answer get_mode_status by now.
  start_mode_status_refresh();
}

// The refresh thread uses this object and the client, so it is joined before either can go away.
ResourceStats::~ResourceStats() { wait_for_refresh(); }

void ResourceStats::add(uint32_t kind, uint64_t first, uint64_t second, uint64_t ref_count, uint64_t ref_intensity) {
  if (!(kind < PACKET_TYPE_MAX)) {
    condition_check_failed(kZelvLogFile, __LINE__, "type < PACKET_TYPE_MAX", "type = %d", static_cast<int>(kind));
  }
  counters_[kind].first.fetch_add(first, std::memory_order_relaxed);
  counters_[kind].second.fetch_add(second, std::memory_order_relaxed);
  ref_count_total_.fetch_add(ref_count, std::memory_order_relaxed);
  ref_intensity_sum_.fetch_add(ref_intensity, std::memory_order_relaxed);

  const uint64_t now = clock_();
  bool rate_due = false;
  bool full_due = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t since_rate = now - last_rate_trigger_ms_;
    // The first-line period applies until one line has been counted; from then on the full period
    // must pass.
    if (since_rate >= kRatePeriodMs || (since_rate >= kFirstRatePeriodMs && rate_lines_ == 0)) {
      rate_due = true;
      ++rate_lines_;
      last_rate_trigger_ms_ = now;
    }
    const uint64_t since_full = now - last_full_trigger_ms_;
    if (since_full >= kFullPrintPeriodMs || (since_full >= kFirstFullPrintPeriodMs && full_prints_ == 0)) {
      full_due = true;
      ++full_prints_;
      last_full_trigger_ms_ = now;
    }
  }
  // Printing waits until mutex_ is released, because write_rate_line locks it again to store the
  // text and would deadlock otherwise.
  if (rate_due) write_rate_line(now);
  if (full_due) {
    client_->print_stats();
    ZelvLog::print_async_stats();
  }
}

void ResourceStats::write_rate_line(uint64_t now) {
  std::lock_guard<std::mutex> line_lock(line_mutex_);
  // The signed cast turns a clock value older than the last line into a small negative number, not
  // a huge one. For example, 5 ms backwards gives -0.005, which is then replaced by 1.0 and so
  // never divides by zero or flips a rate's sign.
  double interval = static_cast<double>(static_cast<int64_t>(now - last_rate_line_ms_)) / 1000.0;
  if (!(interval > 0.0)) {
    ZLOG_WARN("%s strange time diff %f, set to 1.0", client_->get_name(), interval);
    interval = 1.0;
  }
  // One snapshot serves both the printed values and remembered_, so packets counted while the line
  // is being written appear in the next line and are not lost.
  uint64_t values[PACKET_TYPE_MAX][2];
  for (uint32_t k = 0; k < PACKET_TYPE_MAX; ++k) {
    values[k][0] = counters_[k].first.load(std::memory_order_relaxed);
    values[k][1] = counters_[k].second.load(std::memory_order_relaxed);
  }
  const std::string intensity_sum = std::to_string(ref_intensity_sum_.load());
  const std::string count_total = std::to_string(ref_count_total_.load());

  char text[kStatsTextSize];
  size_t length = 0;
  for (uint32_t k = 0; k < PACKET_TYPE_MAX; ++k) {
    const bool points = k == kStatsPoint;
    const uint64_t first_increase = values[k][0] - remembered_[k][0];
    const uint64_t second_increase = values[k][1] - remembered_[k][1];
    // K is a shift by 10 bits, thus 1024, while M/s divides by 1000000. An increase of 3072000
    // bytes in 2 s prints as 3000K and 1.54M/s. The two reference values of the point entry are
    // totals since creation, not increases.
    const int n = std::snprintf(
        text + length, sizeof(text) - length, " <%s> %s=%zu/%zu, %s=%zuK/%zuK, %s=%.2fM/s%s%s%s%s;", kKindNames[k],
        points ? "frames" : "packets", static_cast<size_t>(first_increase), static_cast<size_t>(values[k][0]),
        points ? "points" : "bytes", static_cast<size_t>(second_increase >> 10),
        static_cast<size_t>(values[k][1] >> 10), points ? "point-rate" : "bandwidth",
        static_cast<double>(second_increase) / 1000000.0 / interval, points ? ", ref_intensity_sum = " : "",
        points ? intensity_sum.c_str() : "", points ? ", ref_count_total = " : "", points ? count_total.c_str() : "");
    // snprintf returns the length it needed, so reaching the remaining space means the text was
    // cut. Returning here leaves the remembered totals and time as they were, and the next line
    // then covers both intervals.
    if (n < 0 || length + static_cast<size_t>(n) >= sizeof(text)) {
      ZLOG_ERROR("stats buffer to small %d", static_cast<int>(n < 0 ? length : length + static_cast<size_t>(n)));
      return;
    }
    length += static_cast<size_t>(n);
  }

  int mode = 0;
  int status = 0;
  // Without a valid cached mode the check is skipped, so a LiDAR in an unknown state causes no
  // warning.
  if (cached_mode_status(&mode, &status) && status == kStatusWorking && is_streaming_mode(mode)) {
    const double read_rate =
        static_cast<double>(values[kStatsRead][1] - remembered_[kStatsRead][1]) / 1000000.0 / interval;
    if (read_rate < kSlowReadMBps) {
      const uint32_t before = g_slow_read_count.fetch_add(1);
      const uint32_t counter = before + 1;
      // The first 30 warnings are all logged. After that, counters divisible by 16 are left out:
      // 31 is logged, 32 is not, 33 is again.
      if (before < kSlowReadAlwaysLogged || counter % kSlowReadSkipPeriod != 0) {
        ZLOG_WARN("<READ> bandwidth too low: %0.5f, counter: %u", read_rate, counter);
      }
    }
  }
  // The next line uses a fresh value.
  start_mode_status_refresh();

  char extra[kStatsTextSize];
  // Emptied before and terminated after the call, so an override of get_extra_stats may write
  // nothing or fill the whole buffer.
  extra[0] = '\0';
  get_extra_stats(extra, sizeof(extra));
  extra[sizeof(extra) - 1] = '\0';

  // The value printed as pid is the pthread id of the thread writing the line, not the process id.
  const std::string thread_id = std::to_string(static_cast<unsigned long>(pthread_self()));
  ZLOG_INFO("%s pid=%s uptime=%.2fs, #RESOURCE_STATS#%s %s", client_->get_name(), thread_id.c_str(),
            static_cast<double>(now - created_ms_) / 1000.0, text, extra);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The overflow check above keeps length below the size of text, so the extra byte copied is
    // the terminator.
    std::memcpy(last_text_, text, length + 1);
  }
  std::memcpy(remembered_, values, sizeof(remembered_));
  last_rate_line_ms_ = now;
}

void ResourceStats::get_last_stats(char* buf, size_t size) {
  // A size of 0 must not get past this check, as size - 1 would wrap around below.
  if (!(buf && size > 0)) {
    condition_check_failed(kZelvLogFile, __LINE__, "buf && buf_size > 0", "buf_size=%lu",
                           static_cast<unsigned long>(size));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t length = strnlen(last_text_, sizeof(last_text_));
  // Leaves room for the terminator: with size 8 and a text of 20 characters, 7 are copied.
  const size_t copied = length < size - 1 ? length : size - 1;
  std::memcpy(buf, last_text_, copied);
  buf[copied] = '\0';
}

uint64_t ResourceStats::rate_lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_lines_;
}

uint64_t ResourceStats::full_prints() {
  std::lock_guard<std::mutex> lock(mutex_);
  return full_prints_;
}

uint64_t ResourceStats::counter(uint32_t kind, int which) const {
  // An unknown kind reads as 0 here, whereas add() treats it as a failed check.
  if (kind >= PACKET_TYPE_MAX) return 0;
  return which == 0 ? counters_[kind].first.load() : counters_[kind].second.load();
}

uint32_t ResourceStats::slow_read_count() { return g_slow_read_count.load(); }

bool ResourceStats::cached_mode_status(int* mode, int* status) const {
  // On false the output arguments stay untouched, so the caller must test the result before using
  // them.
  if (!mode_status_valid_.load()) return false;
  *mode = cached_mode_.load();
  *status = cached_status_.load();
  return true;
}

void ResourceStats::start_mode_status_refresh() {
  // try_to_lock keeps a thread that is counting packets from waiting for another caller that holds
  // the lock.
  std::unique_lock<std::mutex> lock(refresh_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || refresh_running_.load()) return;  // one refresh at a time is enough
  // Assigning to a std::thread that is still joinable ends the program, so the finished one is
  // joined first.
  if (refresher_.joinable()) refresher_.join();              // the last one has finished
  // Set before the thread exists; set afterwards, it could overwrite the false stored by a fast
  // thread and block later refreshes for good.
  refresh_running_.store(true);
  try {
    refresher_ = std::thread([this] {
      int mode = 0;
      int pre_mode = 0;
      int status = 0;
      size_t in_transition_ms = 0;
      if (client_->get_mode_status(&mode, &pre_mode, &status, &in_transition_ms) == 0) {
        cached_mode_.store(mode);
        cached_status_.store(status);
        mode_status_valid_.store(true);
      } else {
        mode_status_valid_.store(false);
      }
      // Stored last, since a new refresh may join this thread as soon as it reads false.
      refresh_running_.store(false);
    });
  } catch (const std::system_error& e) {
    // Tolerated: the slow-read warning then uses the previous value.
    refresh_running_.store(false);
    ZLOG_WARN("%s cannot refresh the mode status: %s", client_->get_name(), e.what());
  }
}

void ResourceStats::wait_for_refresh() {
  std::lock_guard<std::mutex> lock(refresh_mutex_);
  if (refresher_.joinable()) refresher_.join();
}

void ClientStats::get_extra_stats(char* buf, size_t size) {
  // The default adds no text to the rate line; a null buffer or size 0 is left alone.
  if (buf != nullptr && size > 0) buf[0] = '\0';
}

}  // namespace zelvar
