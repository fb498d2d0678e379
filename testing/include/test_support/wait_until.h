// Waits for a condition that another thread or process makes true, checking it every few milliseconds.
// The limit is a safety net against a hang, never the event a test waits for.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// True as soon as condition() is true; false when `limit` passed first.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
