// Memory pools and allocators: unit layout, FIFO reuse, exhaustion, misuse, the allocator delegate.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "test_log_capture.h"
#include "zelv_utils/mem_allocator.h"
#include "zelv_utils/mem_pool_manager.h"

namespace zelvar {
namespace {

using testing::LogCaptureTest;
using MemPoolLogTest = LogCaptureTest;

// A unit's size is rounded up to the next multiple of the alignment: 100 at 32 gives 128 and 33 at
// 64 gives 64, while 65536 at 32 is already a multiple and stays as it is.
TEST(MemPool, UnitsAreAlignedRoundedAndZeroed) {
  struct Case {
    uint32_t unit_size;
    uint64_t alignment;
    uint32_t rounded;
  };
  for (const Case& c : {Case{100, 32, 128}, Case{65536, 32, 65536}, Case{1, 1, 1}, Case{33, 64, 64}}) {
    MemPool pool("layout", c.unit_size, 3, c.alignment, true);
    EXPECT_EQ(pool.get_unit_size(), c.rounded);
    std::vector<char*> units;
    for (int i = 0; i < 3; ++i) {
      char* u = static_cast<char*>(pool.alloc());
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(u) % c.alignment, 0u);
      // The zero check has to come before the memset below, which overwrites the unit.
      for (uint32_t b = 0; b < c.rounded; ++b) ASSERT_EQ(u[b], 0) << "byte " << b;
      std::memset(u, 0xA5, c.rounded);  // the whole rounded unit is usable (ASan checks the bounds)
      units.push_back(u);
    }
    // Two units handed out one after the other from a new pool are neighbours, exactly one rounded
    // size apart with no header between them.
    EXPECT_EQ(units[1] - units[0], static_cast<ptrdiff_t>(c.rounded));
    // Units go back before the pool leaves its scope, because a pool destroyed with a unit still
    // out ends the process.
    for (char* u : units) pool.free(u);
  }
}

TEST(MemPool, FreedUnitsComeBackInFirstInFirstOutOrder) {
  MemPool pool("fifo", 64, 4, 32, false);
  void* u[4];
  for (auto& p : u) p = pool.alloc();
  // With all four units out, a fifth request returns null and does not grow the pool.
  EXPECT_EQ(pool.alloc(), nullptr);
  pool.free(u[2]);
  pool.free(u[0]);
  // The returned units now queue as 2, 0. A last-in-first-out list would hand out 0 first.
  EXPECT_EQ(pool.alloc(), u[2]);
  EXPECT_EQ(pool.alloc(), u[0]);
  // The return order 3, 1, 2, 0 differs from index order and from its own reverse, so the
  // allocations below can match nothing but a queue.
  pool.free(u[3]);
  pool.free(u[1]);
  pool.free(u[2]);
  pool.free(u[0]);
  // Units never handed out yet are used in index order after the returned ones.
  EXPECT_EQ(pool.alloc(), u[3]);
  EXPECT_EQ(pool.alloc(), u[1]);
  EXPECT_EQ(pool.alloc(), u[2]);
  EXPECT_EQ(pool.alloc(), u[0]);
  for (auto& p : u) pool.free(p);
  EXPECT_EQ(pool.get_manager().get_free_count(), 4u);
}

TEST_F(MemPoolLogTest, OversizeAndExhaustedRequestsReturnNullWithTheirLines) {
  MemPool pool("packet_pool", 256, 2, 32, false);
  MemPoolManager& manager = pool.get_manager();

  // One byte over the unit size is refused although both units are free. The request still counts
  // as a call, as a null return and as oversize.
  EXPECT_EQ(manager.alloc(257), nullptr);
  EXPECT_NE(err_.drain().find("[ERROR]"), std::string::npos);
  EXPECT_EQ(manager.get_oversize_requests(), 1u);

  void* a = manager.alloc(256);
  void* b = pool.alloc();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.alloc(), nullptr);
  const std::string err = err_.drain();
  EXPECT_NE(err.find("mem_pool_manager:"), std::string::npos) << err;
  EXPECT_NE(err.find("no free slot in packet_pool job pool, free_count_=0"), std::string::npos) << err;
  // Four calls: 257 bytes, 256 bytes and two through pool.alloc(), which feeds the same counters.
  // The null returns are the 257-byte request and the one made with both units out; the second is
  // not counted as oversize.
  EXPECT_EQ(manager.get_alloc_calls(), 4u);
  EXPECT_EQ(manager.get_null_returns(), 2u);
  EXPECT_EQ(manager.get_oversize_requests(), 1u);
  pool.free(a);
  pool.free(b);
}

TEST_F(MemPoolLogTest, OversizeLineNamesTheUnitSizeAndTheRequest) {
  // The 100 bytes asked for become 128 at alignment 32. That rounded size is the limit requests
  // are held to and the one the log line shows, so 129 is the smallest refused request.
  MemPool pool("small", 100, 1, 32, true);
  EXPECT_EQ(pool.get_manager().alloc(129), nullptr);
  EXPECT_NE(err_.drain().find("small external mem pool unit_size too small 128 < 129"), std::string::npos);
}

TEST_F(MemPoolLogTest, CreationAndDeletionAreLogged) {
  { MemPool pool("logged_pool", 64, 2, 32, false); }
  // The pool's block has closed by now, so the captured text holds the deletion line as well as
  // the creation line. No unit was requested, hence the zero counters.
  const std::string out = out_.drain();
  EXPECT_NE(out.find("MemPoolManager [logged_pool]"), std::string::npos) << out;
  EXPECT_NE(out.find("unit_size=64, unit_count=2, allocator=DefaultMemAllocator"), std::string::npos) << out;
  EXPECT_NE(out.find("logged_pool delete MemPoolManager"), std::string::npos) << out;
  EXPECT_NE(out.find("called=0, return-null=0 request_too_big=0"), std::string::npos) << out;
}

// Each thread fills its unit with its own number and reads back a byte at every 64th offset. If
// two threads held the same unit at once, one could find the other's number there.
TEST(MemPool, ManyThreadsShareOnePool) {
  MemPool pool("shared", 512, 16, 32, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable moves on; the pool is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        auto* unit = static_cast<unsigned char*>(pool.alloc());
        if (unit == nullptr) continue;  // the other threads hold every unit right now
        std::memset(unit, t, 512);
        for (int b = 0; b < 512; b += 64) ASSERT_EQ(unit[b], t);  // nobody else holds this unit
        pool.free(unit);
      }
    });
  }
  // The free count is read after the joins, when no thread can still hold a unit.
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool.get_manager().get_free_count(), 16u);
}

TEST(MemPoolDeathTest, MisuseEndsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test program,
  // not in a plain fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 24 is not a power of two: 24 & 23 is 16, not 0.
  EXPECT_DEATH(MemPool("bad", 64, 2, 24, true),
               "condition check failed: \\(\\(alignment & \\(alignment - 1\\)\\) == 0\\)");
  EXPECT_DEATH(MemPool("bad", 0, 2, 32, true), "condition check failed: \\(unit_sz > 0\\)\n[^\n]*bad unit_size = 0");
  EXPECT_DEATH(MemPool("bad", 64, 0, 32, true),
               "condition check failed: \\(unit_nm > 0\\)\n[^\n]*bad unit_number = 0");
  // Zero needs a check of its own, since 0 & (0 - 1) is 0 and would pass the power-of-two check.
  EXPECT_DEATH(MemPool("bad", 64, 2, 0, true), "condition check failed: \\(alignment > 0\\)\n[^\n]*bad alignment = 0");

  // The address lies inside the pool but 8 bytes into a unit, so it is no unit's start.
  EXPECT_DEATH(
      {
        MemPool pool("p", 64, 2, 32, true);
        char* u = static_cast<char*>(pool.alloc());
        pool.free(u + 8);
      },
      "p invalid pointer, buffer=");
  EXPECT_DEATH(
      {
        MemPool pool("p", 64, 2, 32, true);
        void* u = pool.alloc();
        pool.free(u);
        pool.free(u);
      },
      "p double free pointer");
  // The first unit starts the pool, so 64 bytes before it is below the pool's lower bound.
  EXPECT_DEATH(
      {
        MemPool pool("p", 64, 2, 32, true);
        char* u = static_cast<char*>(pool.alloc());
        pool.free(u - 64);
      },
      "condition check failed: \\(buffer >= pool_\\)\n[^\n]*p invalid pointer 0x[0-9a-f]+ < ");
  // Two units of 64 bytes make 128, so this address is the first one past the pool's end.
  EXPECT_DEATH(
      {
        MemPool pool("p", 64, 2, 32, true);
        char* u = static_cast<char*>(pool.alloc());
        pool.free(u + 64 * 2);
      },
      "p invalid pointer, buffer=");
}

// Unit 0 is returned and unit 1 is not. The message counts units from 0 and reports 3 of 4 free:
// the returned one and the two that were never handed out.
TEST(MemPoolDeathTest, DestroyingAPoolWithAUnitOutEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MemPool pool("leaky", 64, 4, 32, false);
        void* a = pool.alloc();
        void* b = pool.alloc();
        pool.free(a);
        (void)b;  // unit 1 stays out
      },
      "condition check failed: \\(!in_use_\\[i\\]\\)[^\n]*\n[^\n]*leaky 1th unit still in use. 3/4");
}

TEST(MemAllocDelegate, DefaultAllocatorServesAndNamesPoolBlocks) {
  MemAllocDelegate* delegate = MemAllocDelegate::get();
  ASSERT_EQ(delegate, MemAllocDelegate::get());
  // The delegate is shared by the whole process and earlier tests may have used it, so the test
  // compares against a starting count.
  const uint32_t before = delegate->get_allocation_count();
  {
    MemPool pool("delegate_pool", 64, 2, 32, false);
    // A pool takes one block for all its units, so two units raise the count by one.
    EXPECT_EQ(delegate->get_allocation_count(), before + 1);
    void* unit = pool.alloc();
    EXPECT_STREQ(delegate->get_allocator_name(unit), "DefaultMemAllocator");
    pool.free(unit);
  }
  void* block = delegate->calloc(4, 8);
  ASSERT_NE(block, nullptr);
  // 4 times 8 is 32 bytes, so index 31 is the last byte.
  EXPECT_EQ(static_cast<char*>(block)[31], 0);
  delegate->free(block);
  // The pool and the calloc each added one. Freeing both did not lower the count, so it is a
  // running total and not the number of live blocks.
  EXPECT_EQ(delegate->get_allocation_count(), before + 2);
}

TEST_F(MemPoolLogTest, LeavingAModeNotEnteredAndRemovingAnAbsentAllocatorKeepTheDefaultAllocator) {
  MemAllocDelegate* delegate = MemAllocDelegate::get();
  // Leaving a mode that was not entered is logged and otherwise ignored; the allocation below
  // still comes from the default allocator.
  delegate->leave_direct_memory_mode();
  EXPECT_NE(out_.drain().find("Not in live direct memory mode."), std::string::npos);
  void* block = delegate->calloc(1, 64);
  EXPECT_STREQ(delegate->get_allocator_name(block), "DefaultMemAllocator");
  delegate->free(block);
  delegate->remove_allocator("MemMapMemAllocator");  // not in the chain: nothing happens
  block = delegate->calloc(1, 64);
  EXPECT_NE(block, nullptr);
  delegate->free(block);
}

TEST(DefaultMemAllocator, OwnsEverythingAndRefusesToFreeNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DefaultMemAllocator allocator;
  EXPECT_TRUE(allocator.is_ready());
  EXPECT_STREQ(allocator.get_name(), "DefaultMemAllocator");
  int local = 0;
  // A stack variable is claimed too, so a true result does not prove that the address came from
  // this allocator.
  EXPECT_TRUE(allocator.owns(&local));
  // Unlike the C library's free, which ignores null, this one treats null as a caller's error and
  // ends the process.
  EXPECT_DEATH(allocator.free(nullptr), "condition check failed: \\(buffer\\)[^\n]*\n[^\n]*try to free null ptr!");
}

}  // namespace
}  // namespace zelvar
