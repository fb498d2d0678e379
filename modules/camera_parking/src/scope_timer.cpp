/*
 * Measures how long a scope runs: the constructor takes the start time, and the destructor writes
 * the elapsed milliseconds to the destination if there is one.
 */
#include "camera_parking/scope_timer.h"

#include <chrono>
#include <utility>

namespace camera_parking {

ScopeTimer::ScopeTimer(std::string name, float* destination)
    : name_(std::move(name)), destination_(destination), start_us_(NowMicroseconds()) {}

ScopeTimer::~ScopeTimer() {
  end_us_ = NowMicroseconds();
  // 1500 microseconds become 1.5; the destination must outlive the timer.
  if (destination_ != nullptr) *destination_ = static_cast<float>(end_us_ - start_us_) / 1000.0F;
}

std::int64_t ScopeTimer::NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace camera_parking
