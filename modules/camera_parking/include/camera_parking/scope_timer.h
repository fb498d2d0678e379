// Times a scope on the monotonic steady clock: the elapsed milliseconds are stored through the destination (when
// not null) as the timer is destroyed.
#pragma once

#include <cstdint>
#include <string>

namespace camera_parking {

class ScopeTimer {
 public:
  ScopeTimer(std::string name, float* destination);
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;
  // Elapsed time in milliseconds: (end - start) microseconds / 1000.
  ~ScopeTimer();

  const std::string& name() const noexcept { return name_; }

 private:
  static std::int64_t NowMicroseconds();

  std::string name_;
  float* destination_;
  std::int64_t start_us_;
  std::int64_t end_us_ = 0;
};

}  // namespace camera_parking
