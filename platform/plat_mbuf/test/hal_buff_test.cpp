// The buffer HAL stand-in's contract: pools, block hand-out, refused handles, forced failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ara/rm/resource_manager.h"
#include "hal/hal_buff.h"
#include "hal/hal_buff_test.h"
#include "hal/hal_mbuf.h"

namespace {

// The default alignment of 32 divides the block sizes 64 and 128 used below, so a record is valid
// unless a test spoils a field on purpose.
HalBuffPoolAttr Attr(std::uint32_t size, std::uint32_t count, std::uint32_t align = 32) {
  HalBuffPoolAttr attr{};
  attr.blkSize = size;
  attr.blkNum = count;
  attr.align = align;
  // Not zero, so that the check of the pool record can tell the field was carried over from here.
  attr.memType = 5;
  return attr;
}

class HalBuff : public testing::Test {
 protected:
  void SetUp() override {
    // The HAL's state is shared by the whole process, so each test of the fixture starts from a
    // reset one and initialises it anew.
    hal_test::Reset();
    const HalBuffCfg cfg{};
    ASSERT_EQ(halBuffInit(&cfg), HAL_OK);
  }
  void TearDown() override { hal_test::Reset(); }

  HalBuffPoolHandle Pool(std::uint32_t size, std::uint32_t count) {
    HalBuffPoolHandle pool = nullptr;
    const HalBuffPoolAttr attr = Attr(size, count);
    // EXPECT, because the fatal ASSERT macros only work in functions that return void. Tests that
    // need the handle check it or fail at their first allocation.
    EXPECT_EQ(halBuffCreatePool(&attr, &pool), HAL_OK);
    return pool;
  }
};

// Does without the fixture, which would have initialised the HAL already: the first creation has
// to meet one that is not.
TEST(HalBuffInit, PoolsNeedTheHalAndInitCountsOnce) {
  hal_test::Reset();
  HalBuffPoolHandle pool = nullptr;
  const HalBuffPoolAttr attr = Attr(64, 2);
  EXPECT_EQ(halBuffCreatePool(&attr, &pool), HAL_ERR_NOT_INITIALISED);
  EXPECT_EQ(halBuffInit(nullptr), HAL_ERR_INVALID_ARGUMENT);
  const HalBuffCfg cfg{};
  EXPECT_EQ(halBuffInit(&cfg), HAL_OK);
  EXPECT_EQ(halBuffInit(&cfg), HAL_OK);
  EXPECT_EQ(hal_test::InitCount(), 1);
  // Three calls, the refused null one included, but one initialisation: the second good call finds
  // the HAL already up.
  EXPECT_EQ(hal_test::InitCalls(), 3);
  EXPECT_EQ(halBuffCreatePool(&attr, &pool), HAL_OK);
  hal_test::Reset();
}

struct BadAttrCase {
  const char* name;
  HalBuffPoolAttr attr;
};

TEST_F(HalBuff, BadPoolRecordsAreRefused) {
  // Where rules overlap, the numbers single one out. 96 is a multiple of 48, so only the
  // power-of-two rule refuses that record; 8192 is a power of two that divides its block size, so
  // only the upper limit does; 100 leaves 4 when divided by 32.
  const BadAttrCase cases[] = {
      {"zero size", Attr(0, 4)},
      {"zero count", Attr(64, 0)},
      {"alignment not a power of two", Attr(96, 4, 48)},
      {"alignment zero", Attr(64, 4, 0)},
      {"alignment above 4096", Attr(8192, 1, 8192)},
      {"size not a multiple of the alignment", Attr(100, 4)},
  };
  for (const BadAttrCase& c : cases) {
    // Null anew for each case, so the check below shows that the refused call stored no handle.
    HalBuffPoolHandle pool = nullptr;
    EXPECT_EQ(halBuffCreatePool(&c.attr, &pool), HAL_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(pool, nullptr) << c.name;
  }
  HalBuffPoolHandle pool = nullptr;
  // Well formed, since 2^31 is a multiple of 32, but four such blocks need 2^33 bytes (8 GiB).
  // That has its own result code; in 32-bit arithmetic the product would wrap to 0.
  const HalBuffPoolAttr huge = Attr(0x80000000u, 4);
  EXPECT_EQ(halBuffCreatePool(&huge, &pool), HAL_ERR_NO_MEMORY);
  EXPECT_EQ(halBuffCreatePool(nullptr, &pool), HAL_ERR_INVALID_ARGUMENT);
  // Only created pools are recorded, so none of the refusals above may leave an entry.
  EXPECT_TRUE(hal_test::PoolRecords().empty());
}

TEST_F(HalBuff, BlocksAreDistinctAlignedAndGoBackToTheirPool) {
  HalBuffPoolHandle pool = Pool(128, 3);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(hal_test::PoolRecords().size(), 1u);
  EXPECT_EQ(hal_test::PoolRecords()[0].memType, 5u);
  std::set<void*> addresses;
  std::vector<Mbuf*> taken;
  for (int i = 0; i < 3; ++i) {
    Mbuf* mbuf = nullptr;
    ASSERT_EQ(halMbufAllocByPool(pool, &mbuf), HAL_OK);
    void* data = nullptr;
    std::uint64_t capacity = 0;
    ASSERT_EQ(halMbufGetDataPtr(mbuf, &data, &capacity), HAL_OK);
    EXPECT_EQ(capacity, 128u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 32, 0u);
    std::memset(data, i, capacity);  // the whole block is writable
    addresses.insert(data);
    taken.push_back(mbuf);
  }
  // A set drops duplicates, so three entries mean three different addresses.
  EXPECT_EQ(addresses.size(), 3u);
  Mbuf* extra = nullptr;
  // All three blocks are out, and the pool neither grows nor waits for one to come back.
  EXPECT_EQ(halMbufAllocByPool(pool, &extra), HAL_ERR_POOL_EXHAUSTED);
  EXPECT_EQ(hal_test::FreeBlocks(pool), 0);
  for (Mbuf* mbuf : taken) EXPECT_EQ(halMbufFree(mbuf), HAL_OK);
  EXPECT_EQ(hal_test::FreeBlocks(pool), 3);
}

TEST_F(HalBuff, DataLengthIsBoundedByTheCapacity) {
  HalBuffPoolHandle pool = Pool(128, 1);
  Mbuf* mbuf = nullptr;
  ASSERT_EQ(halMbufAllocByPool(pool, &mbuf), HAL_OK);
  // Starts at a value that is not the expected one, so the 0 below must have been written by the
  // call.
  std::uint64_t length = 99;
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), HAL_OK);
  EXPECT_EQ(length, 0u);
  // The bound is inclusive: 128 fills the block, 129 is one byte too many.
  EXPECT_EQ(halMbufSetDataLen(mbuf, 128), HAL_OK);
  EXPECT_EQ(halMbufSetDataLen(mbuf, 129), HAL_ERR_LENGTH_EXCEEDS_CAPACITY);
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), HAL_OK);
  EXPECT_EQ(length, 128u) << "a refused length changes nothing";
  EXPECT_EQ(halMbufFree(mbuf), HAL_OK);
  // The pool has a single block, so this is the one just returned with length 128; its length has
  // to be cleared between the two uses.
  ASSERT_EQ(halMbufAllocByPool(pool, &mbuf), HAL_OK);
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), HAL_OK);
  EXPECT_EQ(length, 0u) << "a block taken again starts empty";
  EXPECT_EQ(halMbufFree(mbuf), HAL_OK);
}

TEST_F(HalBuff, UnknownHandlesAndDoubleFreesAreRefused) {
  HalBuffPoolHandle pool = Pool(64, 1);
  Mbuf* mbuf = nullptr;
  ASSERT_EQ(halMbufAllocByPool(pool, &mbuf), HAL_OK);
  ASSERT_EQ(halMbufFree(mbuf), HAL_OK);
  // The handle still names a block the HAL knows, only a free one, hence a different code from the
  // one for strangers below.
  EXPECT_EQ(halMbufFree(mbuf), HAL_ERR_NOT_ALLOCATED);
  void* data = nullptr;
  std::uint64_t size = 0;
  EXPECT_EQ(halMbufGetDataPtr(mbuf, &data, &size), HAL_ERR_NOT_ALLOCATED) << "a free block is not lent out";
  EXPECT_EQ(halMbufSetDataLen(mbuf, 1), HAL_ERR_NOT_ALLOCATED);

  // Memory that belongs to no pool, aligned so that its address can pass for a handle. The HAL has
  // to recognise it by address, because there is no Mbuf behind it to read.
  alignas(64) unsigned char elsewhere[64] = {};
  Mbuf* stranger = reinterpret_cast<Mbuf*>(elsewhere);
  EXPECT_EQ(halMbufFree(stranger), HAL_ERR_UNKNOWN_BUFFER);
  EXPECT_EQ(halMbufFree(nullptr), HAL_ERR_UNKNOWN_BUFFER);
  EXPECT_EQ(halMbufGetDataPtr(stranger, &data, &size), HAL_ERR_UNKNOWN_BUFFER);
  EXPECT_EQ(halMbufGetDataLen(stranger, &size), HAL_ERR_UNKNOWN_BUFFER);
  EXPECT_EQ(halMbufSetDataLen(stranger, 1), HAL_ERR_UNKNOWN_BUFFER);
  Mbuf* out = nullptr;
  EXPECT_EQ(halMbufAllocByPool(reinterpret_cast<HalBuffPoolHandle>(elsewhere), &out), HAL_ERR_UNKNOWN_POOL);
  EXPECT_EQ(halMbufAllocByPool(nullptr, &out), HAL_ERR_UNKNOWN_POOL);
  EXPECT_EQ(hal_test::FreeBlocks(pool), 1) << "refused calls change nothing";
}

TEST_F(HalBuff, ForcedFailuresHitOnceOrNTimesAndChangeNothing) {
  HalBuffPoolHandle pool = Pool(64, 4);
  // Two failures with code 77: the first two calls get it, the third takes a block.
  hal_test::FailNext(hal_test::HalCall::kAllocByPool, 2, 77);
  Mbuf* mbuf = nullptr;
  EXPECT_EQ(halMbufAllocByPool(pool, &mbuf), 77);
  EXPECT_EQ(halMbufAllocByPool(pool, &mbuf), 77);
  // The forced failure strikes before a block leaves the pool, so all four are still there.
  EXPECT_EQ(hal_test::FreeBlocks(pool), 4);
  ASSERT_EQ(halMbufAllocByPool(pool, &mbuf), HAL_OK);

  // With the defaults one call fails, with HAL_ERR_FORCED.
  hal_test::FailNext(hal_test::HalCall::kFree);
  EXPECT_EQ(halMbufFree(mbuf), HAL_ERR_FORCED);
  EXPECT_EQ(halMbufFree(mbuf), HAL_OK) << "the block stayed taken through the forced failure";

  // This call answers with a bool, so the forced failure shows as false and its code is not
  // visible here.
  hal_test::FailNext(hal_test::HalCall::kRegisterMediaResource);
  EXPECT_FALSE(ara::rm::RegisterMediaResource());
  EXPECT_TRUE(ara::rm::RegisterMediaResource());

  // Two calls go their way first.
  ASSERT_EQ(halMbufAllocByPool(pool, &mbuf), HAL_OK);
  // One failure with code 78 after two normal calls: of the four calls below only the third fails.
  hal_test::FailNext(hal_test::HalCall::kGetDataLen, 1, 78, 2);
  std::uint64_t length = 0;
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), HAL_OK);
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), HAL_OK);
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), 78);
  EXPECT_EQ(halMbufGetDataLen(mbuf, &length), HAL_OK);
  EXPECT_STREQ(hal_test::CallName(hal_test::HalCall::kAllocByPool), "halMbufAllocByPool");

  hal_test::FailNext(hal_test::HalCall::kCreatePool);
  HalBuffPoolHandle other = nullptr;
  const HalBuffPoolAttr attr = Attr(64, 1);
  EXPECT_EQ(halBuffCreatePool(&attr, &other), HAL_ERR_FORCED);
  EXPECT_EQ(other, nullptr);
  // The one record is that of the pool made at the top; the failed creation added none.
  EXPECT_EQ(hal_test::PoolRecords().size(), 1u);
}

TEST_F(HalBuff, ThreadsShareAPoolWithoutHandingOutABlockTwice) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // A thread holds at most one block at a time, so at most four of the eight are out at once.
  HalBuffPoolHandle pool = Pool(64, 8);
  std::vector<std::thread> threads;
  // One counter per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<int> clashes(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest by reference, as it
    // outlives the joined threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Mbuf* mbuf = nullptr;
        if (halMbufAllocByPool(pool, &mbuf) != HAL_OK) continue;
        void* data = nullptr;
        std::uint64_t capacity = 0;
        if (halMbufGetDataPtr(mbuf, &data, &capacity) != HAL_OK) ++clashes[t];
        auto* bytes = static_cast<unsigned char*>(data);
        // Each thread fills with its own value, 1 to 4. If two held the same block, one could find
        // the other's bytes in the loop below.
        std::memset(bytes, t + 1, capacity);
        for (std::uint64_t i = 0; i < capacity; ++i) {
          if (bytes[i] != t + 1) ++clashes[t];  // another thread holds the same block
        }
        if (halMbufFree(mbuf) != HAL_OK) ++clashes[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
  // Each block taken was also returned, so the count is back at 8; a block lost or returned twice
  // would change it.
  EXPECT_EQ(hal_test::FreeBlocks(pool), 8);
}

}  // namespace
