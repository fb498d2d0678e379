// Ring and BlockingRing on small capacities. This file is built twice, with and without NDEBUG, so the refused
// push is shown in both builds.
#include "korva/lidar/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support/wait_until.h"

// Suite names tell the two builds apart.
#ifdef NDEBUG
#define KORVA_SUITE(name) name##NDebug
#else
#define KORVA_SUITE(name) name
#endif

namespace korva::lidar {
namespace {

TEST(KORVA_SUITE(RingTest), AfterCapacityPushesAndOnePopTheNextPushLandsAtSlotZero) {
  Ring<int, 4> ring;
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ring.push_back(i));
  ASSERT_TRUE(ring.full());
  EXPECT_EQ(ring.peek_front(), 1);
  ring.pop_front();
  ASSERT_TRUE(ring.push_back(5));
  EXPECT_EQ(ring.slots()[0], 5);
  std::vector<int> order;
  while (!ring.empty()) {
    order.push_back(ring.peek_front());
    ring.pop_front();
  }
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5}));
}

// Counts how the ring makes its elements: a slot must not be constructed before something is stored into it.
struct Counted {
  static inline int defaults = 0;  // default constructions
  static inline int copies = 0;    // copy constructions
  static inline int assigned = 0;  // copy assignments

  explicit Counted(int v) : value(v) {}
  Counted() { ++defaults; }
  Counted(const Counted& other) : value(other.value) { ++copies; }
  Counted& operator=(const Counted& other) {
    value = other.value;
    ++assigned;
    return *this;
  }
  static void ResetCounts() { defaults = copies = assigned = 0; }

  int value = 0;
};

TEST(KORVA_SUITE(RingTest), SlotsAreConstructedWhenFirstStoredIntoNotWithTheRing) {
  Counted::ResetCounts();
  {
    Ring<Counted, 36000> library_sized;  // the capacity of the library's packet rings
    EXPECT_EQ(Counted::defaults, 0);
    EXPECT_EQ(Counted::copies, 0);
  }
  Ring<Counted, 3> ring;
  const Counted one(1), two(2), three(3), four(4);
  ASSERT_TRUE(ring.push_back(one));
  ASSERT_TRUE(ring.push_back(two));
  EXPECT_EQ(Counted::copies, 2);  // one slot made per first store
  ASSERT_TRUE(ring.push_back(three));
  ring.pop_front();
  ASSERT_TRUE(ring.push_back(four));  // wraps into slot 0, made already: assigned
  EXPECT_EQ(Counted::defaults, 0);
  EXPECT_EQ(Counted::copies, 3);
  EXPECT_EQ(Counted::assigned, 1);
  EXPECT_EQ(ring.slots()[0].value, 4);
  std::vector<int> order;
  while (!ring.empty()) {
    order.push_back(ring.peek_front().value);
    ring.pop_front();
  }
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
}

TEST(KORVA_SUITE(RingTest), PushIntoFullRingIsRefusedAndOverwritesNothing) {
  Ring<int, 3> ring;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ring.push_back(i));
  int value = 9;
  EXPECT_FALSE(ring.emplace_back(value));
  EXPECT_FALSE(ring.push_back(10));
  EXPECT_EQ(ring.rejected(), 2u);
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.slots()[0], 1);
  EXPECT_EQ(ring.slots()[2], 3);
}

TEST(KORVA_SUITE(RingTest), CapacityFromConstructorOverridesTheDefault) {
  Ring<int, 36000> ring(2);
  EXPECT_EQ(ring.capacity(), 2u);
  ASSERT_TRUE(ring.push_back(1));
  ASSERT_TRUE(ring.push_back(2));
  EXPECT_FALSE(ring.push_back(3));
}

TEST(KORVA_SUITE(RingTest), PopOnEmptyRingChangesNothing) {
  Ring<int, 2> ring;
  ring.pop_front();
  EXPECT_TRUE(ring.empty());
  ASSERT_TRUE(ring.push_back(7));
  EXPECT_EQ(ring.peek_front(), 7);
  EXPECT_EQ(ring.slots()[0], 7);
}

TEST(KORVA_SUITE(BlockingRingTest), PopFromEmptyRingWaitsAboutTheWaitAndLeavesTheElementUntouched) {
  BlockingRing<int, 4> ring;
  int out = 42;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.pop(out));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, 42);
  EXPECT_GE(waited, std::chrono::milliseconds(95));  // it waits; no upper bound under load
}

TEST(KORVA_SUITE(BlockingRingTest), BlockedPushIsResumedByAPop) {
  BlockingRing<int, 2> ring;
  ASSERT_TRUE(ring.push(1));
  ASSERT_TRUE(ring.push(2));
  std::atomic<bool> started{false};
  std::atomic<int> result{-1};
  std::thread producer([&] {
    started = true;
    result = ring.push(3) ? 1 : 0;
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
  EXPECT_EQ(result.load(), -1);  // a push into a full, running ring cannot have returned
  int out = 0;
  ASSERT_TRUE(ring.pop(out));
  EXPECT_EQ(out, 1);
  ASSERT_TRUE(test_support::WaitUntil([&] { return result.load() != -1; }));
  producer.join();
  EXPECT_EQ(result.load(), 1);
  ASSERT_TRUE(ring.pop(out));
  EXPECT_EQ(out, 2);
  ASSERT_TRUE(ring.pop(out));
  EXPECT_EQ(out, 3);
}

TEST(KORVA_SUITE(BlockingRingTest), StopEndsABlockedPushWithFalse) {
  BlockingRing<int, 1> ring;
  ASSERT_TRUE(ring.push(1));
  std::atomic<bool> started{false};
  std::atomic<int> result{-1};
  std::thread producer([&] {
    started = true;
    result = ring.push(2) ? 1 : 0;
  });
  ASSERT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
  ring.Stop();
  ASSERT_TRUE(test_support::WaitUntil([&] { return result.load() != -1; }));
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ring.refused(), 1u);
  // What the ring holds is still handed out; then pop returns false.
  int out = 0;
  EXPECT_TRUE(ring.pop(out));
  EXPECT_EQ(out, 1);
  EXPECT_FALSE(ring.pop(out));
  EXPECT_FALSE(ring.push(3));
  ring.Resume();
  EXPECT_TRUE(ring.push(3));
}

TEST(KORVA_SUITE(BlockingRingTest), TryPushRefusesWhenFull) {
  BlockingRing<int, 1> ring;
  EXPECT_TRUE(ring.try_push(1));
  EXPECT_FALSE(ring.try_push(2));
  EXPECT_EQ(ring.refused(), 1u);
}

TEST(KORVA_SUITE(BlockingRingTest), ProducerAndConsumerThreadsKeepEveryElementInOrder) {
  constexpr int kCount = 20000;
  BlockingRing<int, 8> ring;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ring.push(i));
  });
  int expected = 0;
  int out = -1;
  // A pop that waits its 100 ms in vain (a loaded machine may not run the producer for that long) is tried again,
  // within a bound; Stop then frees a producer the consumer gave up on, so the join never hangs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (expected < kCount && std::chrono::steady_clock::now() < limit) {
    if (!ring.pop(out)) continue;
    ASSERT_EQ(out, expected);
    ++expected;
  }
  ring.Stop();
  producer.join();
  EXPECT_EQ(expected, kCount);
  EXPECT_EQ(ring.refused(), 0u);
}

}  // namespace
}  // namespace korva::lidar
