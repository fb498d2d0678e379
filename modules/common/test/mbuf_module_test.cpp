// MbufModule over the buffer HAL stand-in: HAL initialisation once per process, the pool records, taking and
// filling buffers, and the receiving side's copy.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "MbufModule/MbufModule.h"
#include "MbufModule/MbufModuleTesting.h"
#include "hal/hal_buff_test.h"
#include "hal/hal_mbuf.h"
#include "test_support/log_capture.h"

namespace {

using hal_test::HalCall;

class MbufModuleTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    hal_test::Reset();
    mbuf_module_testing::ForgetHalInitialised();
  }

  test_support::LogCapture log_;
};

// Reads a value at a byte offset of the record, so the tests check the memory layout the HAL
// receives and not just field names. memcpy avoids alignment and aliasing trouble. There is no
// bounds check: offset + sizeof(T) must stay within the record.
template <typename T>
T At(const HalBuffPoolAttr& attr, std::size_t offset) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&attr) + offset, sizeof value);
  return value;
}

TEST_F(MbufModuleTest, FourPoolsShareOneHalInitialisationAndCarryTheRecord) {
  std::array<MbufModule, 4> modules;
  for (auto& module : modules) module.init(true, 20, 921600);
  // Four init calls, one HAL initialisation: the first module does it and the others find it done,
  // yet each creates its own pool.
  EXPECT_EQ(hal_test::InitCalls(), 1);
  EXPECT_EQ(log_.Count("Init mbuf completed without any error"), 1u);
  EXPECT_EQ(log_.Count("Create pool completed without any error"), 4u);
  const std::vector<HalBuffPoolAttr> records = hal_test::PoolRecords();
  ASSERT_EQ(records.size(), 4u);
  for (const HalBuffPoolAttr& record : records) {
    EXPECT_EQ(At<std::int32_t>(record, 0), 0);
    EXPECT_EQ(At<std::int32_t>(record, 4), 0);
    // 921600 = 28800 * 32, so rounding leaves the block size as it was passed to init.
    EXPECT_EQ(At<std::uint32_t>(record, 8), 921600u) << "already a multiple of 32";
    EXPECT_EQ(At<std::uint32_t>(record, 12), 20u);
    EXPECT_EQ(At<std::uint32_t>(record, 16), 32u);
    EXPECT_EQ(At<std::uint32_t>(record, 20), 0u);
    EXPECT_EQ(At<std::uint64_t>(record, 24), 5u);
    // Every byte after the last checked value must be zero, padding included, so leftover stack
    // content in the record would be noticed.
    for (std::size_t offset = 32; offset < sizeof record; ++offset) {
      EXPECT_EQ(At<std::uint8_t>(record, offset), 0u) << "offset " << offset;
    }
  }
  for (const auto& module : modules) EXPECT_EQ(hal_test::FreeBlocks(module.pool()), 20);
  for (std::size_t i = 1; i < modules.size(); ++i) EXPECT_NE(modules[i].pool(), modules[0].pool());
}

TEST_F(MbufModuleTest, BlockSizeIsRoundedUpTo32) {
  MbufModule module;
  module.init(true, 20, 100);
  ASSERT_EQ(hal_test::PoolRecords().size(), 1u);
  // 100 lies between 96 and 128, the neighbouring multiples of 32, and goes up to 128.
  EXPECT_EQ(hal_test::PoolRecords()[0].blkSize, 128u);
}

TEST_F(MbufModuleTest, WithoutAPoolOnlyTheHalIsInitialisedAndFillMbufRefuses) {
  MbufModule module;
  EXPECT_EQ(module.pool(), nullptr);
  module.init(false, 20, 921600);
  EXPECT_EQ(hal_test::InitCount(), 1);
  EXPECT_TRUE(hal_test::PoolRecords().empty());
  EXPECT_EQ(module.pool(), nullptr);
  const std::vector<std::uint8_t> payload(16, 1);
  // A value other than zero, to show that the refusal comes before the output length is touched.
  std::uint64_t length = 7;
  EXPECT_EQ(module.fillMbuf(payload, &length), nullptr);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(log_.Count("Allocate Mbuf error: no pool was created"), 1u);
}

TEST_F(MbufModuleTest, FailedHalInitialisationIsRetriedByTheNextInit) {
  // The forced code 0x51 is 5 * 16 + 1 = 81, which is how the log line prints it.
  hal_test::FailNext(HalCall::kBuffInit, 1, 0x51);
  MbufModule first;
  first.init(true, 20, 921600);
  ASSERT_EQ(log_.Count("Init mbuf error, error code is: 81"), 1u);
  EXPECT_EQ(first.pool(), nullptr) << "no pool without the HAL";
  EXPECT_TRUE(hal_test::PoolRecords().empty());
  MbufModule second;
  second.init(true, 20, 921600);
  EXPECT_EQ(log_.Count("Init mbuf completed without any error"), 1u);
  EXPECT_NE(second.pool(), nullptr);
  // The failed attempt counts as a call but does not mark the HAL as initialised, hence the second
  // one.
  EXPECT_EQ(hal_test::InitCalls(), 2);
}

TEST_F(MbufModuleTest, ResourceManagerAndPoolFailuresAreLogged) {
  // The two forced failures weigh differently: without the registration init carries on, while
  // without the pool the module stays unable to hand out buffers. 0x33 appears in the log as 51.
  hal_test::FailNext(HalCall::kRegisterMediaResource);
  hal_test::FailNext(HalCall::kCreatePool, 1, 0x33);
  MbufModule module;
  module.init(true, 20, 921600);
  EXPECT_EQ(log_.Count("Register rm failed!, please check whether rm_center process exists"), 1u);
  EXPECT_EQ(log_.Count("Init mbuf completed without any error"), 1u) << "initialisation goes on";
  EXPECT_EQ(log_.Count("Create pool error, error code is: 51"), 1u);
  EXPECT_EQ(module.pool(), nullptr);
  std::uint64_t length = 0;
  EXPECT_EQ(module.fillMbuf(std::vector<std::uint8_t>(4, 0), &length), nullptr);
}

TEST_F(MbufModuleTest, TheTwentyFirstBufferOfAPoolOfTwentyIsRefused) {
  MbufModule module;
  module.init(true, 20, 921600);
  const std::vector<std::uint8_t> picture(921600, 0x5A);
  // Nothing is freed in this loop, so each round takes one more of the twenty blocks.
  for (int i = 0; i < 20; ++i) {
    std::uint64_t length = 0;
    ASSERT_NE(module.fillMbuf(picture, &length), nullptr) << i;
    EXPECT_EQ(length, 921600u);
  }
  std::uint64_t length = 0;
  EXPECT_EQ(module.fillMbuf(picture, &length), nullptr);
  // The failed call also clears the current buffer, so the twentieth buffer is not mistaken for
  // the result of the twenty-first call.
  EXPECT_EQ(module.currentBuffer(), nullptr);
  EXPECT_EQ(log_.Count("Allocate Mbuf error, error code is: " + std::to_string(HAL_ERR_POOL_EXHAUSTED)), 1u);
}

TEST_F(MbufModuleTest, APayloadSetsTheDataLength) {
  MbufModule module;
  module.init(true, 20, 921600);
  std::vector<std::uint8_t> payload(100);
  // Every byte differs from its neighbours, so shifted or partly copied data would fail the
  // comparison below.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  std::uint64_t length = 0;
  // The pointer overload needs the size as its third argument; the vector overload used elsewhere
  // brings its own.
  Mbuf* buffer = module.fillMbuf(payload.data(), &length, payload.size());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(module.currentBuffer(), buffer);
  EXPECT_EQ(length, 100u);
  // The length is checked in the buffer too, because the receiving side has only the buffer to
  // read it from. It is the 100 bytes of the payload, not the size of the block.
  std::uint64_t held = 0;
  ASSERT_EQ(halMbufGetDataLen(buffer, &held), HAL_OK);
  EXPECT_EQ(held, 100u);
  void* data = nullptr;
  std::uint64_t capacity = 0;
  ASSERT_EQ(halMbufGetDataPtr(buffer, &data, &capacity), HAL_OK);
  EXPECT_EQ(std::memcmp(data, payload.data(), payload.size()), 0);
}

// Every failure after the buffer was taken gives it back and returns null, so that no buffer is sent with a wrong
// length or without its bytes.
struct FillFailureCase {
  const char* name;
  // 16 bytes fit easily, so in those rows only the forced call can fail; 129 is one byte over the
  // block.
  std::uint64_t payload_size;
  HalCall forced;  // kFree: nothing forced
  const char* line;
};

TEST_F(MbufModuleTest, FailuresAfterTheBufferWasTakenReturnItToThePool) {
  const FillFailureCase cases[] = {
      {"oversized payload", 128 + 1, HalCall::kFree, "payload of 129 bytes exceeds the capacity of 128 bytes"},
      {"data pointer", 16, HalCall::kGetDataPtr, "Get Mbuf data pointer error, error code is: "},
      {"set length", 16, HalCall::kSetDataLen, "Set Mbuf data length error, error code is: "},
      {"get length", 16, HalCall::kGetDataLen, "Get Mbuf data Length error, error code is: "},
  };
  MbufModule module;
  // Blocks of 100 bytes are rounded up to 128, the capacity named in the first row's message. With
  // two blocks and four failing rows, a buffer that was not given back would soon exhaust the
  // pool.
  module.init(true, 2, 100);
  for (const FillFailureCase& c : cases) {
    log_.Clear();
    // kFree only marks the row without a forced failure. It is not passed on, since a failing free
    // would break the return to the pool that is being tested.
    if (c.forced != HalCall::kFree) hal_test::FailNext(c.forced);
    const std::vector<std::uint8_t> payload(c.payload_size, 1);
    std::uint64_t length = 0;
    EXPECT_EQ(module.fillMbuf(payload, &length), nullptr) << c.name;
    EXPECT_EQ(module.currentBuffer(), nullptr) << c.name;
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
    EXPECT_EQ(hal_test::FreeBlocks(module.pool()), 2) << c.name << ": the buffer is back in its pool";
  }
  std::uint64_t length = 0;
  // The limit is inclusive: 128 bytes fill the block exactly and are accepted.
  EXPECT_NE(module.fillMbuf(std::vector<std::uint8_t>(128, 2), &length), nullptr) << "a full block still fits";
}

TEST_F(MbufModuleTest, ReceivedBytesStayIntactAfterTheBufferIsFreed) {
  MbufModule sender;
  // A single block, so that the next buffer taken after the free has to reuse the same memory.
  sender.init(true, 1, 100);
  std::vector<std::uint8_t> first(100);
  // The cast keeps the low eight bits: index 99 gives 298, stored as 42.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(3 * i + 1);
  std::uint64_t length = 0;
  Mbuf* buffer = sender.fillMbuf(first, &length);
  ASSERT_NE(buffer, nullptr);

  // Never initialised and without a pool: receiving needs only the buffer handle, and the block
  // still returns to the sender's pool.
  MbufModule receiver;
  std::uint64_t received_length = 0;
  const std::vector<std::uint8_t> bytes = receiver.getMbufData(&buffer, &received_length);
  // getMbufData frees the buffer after copying and clears the caller's pointer, so the handle
  // cannot be used again by accident.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(received_length, 100u) << "the data length, not the 128-byte block";
  EXPECT_EQ(log_.Count("free Mbuf completed without any error"), 1u);
  ASSERT_EQ(hal_test::FreeBlocks(sender.pool()), 1);

  // The pool's only block is handed out again and overwritten.
  ASSERT_NE(sender.fillMbuf(std::vector<std::uint8_t>(128, 0xEE), &length), nullptr);
  EXPECT_EQ(bytes, first);
}

TEST_F(MbufModuleTest, ReceivingAFreedBufferGivesNothing) {
  MbufModule module;
  module.init(true, 1, 64);
  std::uint64_t length = 0;
  Mbuf* buffer = module.fillMbuf(std::vector<std::uint8_t>(8, 1), &length);
  ASSERT_NE(buffer, nullptr);
  // A second handle to the same buffer. getMbufData clears only the pointer it is given, so this
  // one goes stale.
  Mbuf* copy = buffer;
  ASSERT_FALSE(module.getMbufData(&buffer, &length).empty());
  EXPECT_TRUE(module.getMbufData(&copy, &length).empty());
  // The length still held 8 from the first receive; a failed one sets it to zero.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(log_.Count("Get Mbuf data pointer error, error code is: " + std::to_string(HAL_ERR_NOT_ALLOCATED)), 1u);
  // The free is attempted even though the data pointer could not be read, so a stale handle
  // produces two error lines.
  EXPECT_EQ(log_.Count("free Mbuf error, error code is: " + std::to_string(HAL_ERR_NOT_ALLOCATED)), 1u);
  EXPECT_NE(copy, nullptr) << "a refused free leaves the handle";
  Mbuf* none = nullptr;
  EXPECT_TRUE(module.getMbufData(&none, &length).empty());
}

}  // namespace

namespace {

TEST_F(MbufModuleTest, AnUnsentBufferGoesBackOnceAndASecondFreeIsRefused) {
  MbufModule module;
  module.init(true, 2, 64);
  std::uint64_t length = 0;
  Mbuf* buffer = module.fillMbuf(std::vector<std::uint8_t>(8, 1), &length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(hal_test::FreeBlocks(module.pool()), 1);
  EXPECT_TRUE(module.freeMbuf(buffer));
  EXPECT_EQ(module.currentBuffer(), nullptr);
  EXPECT_EQ(hal_test::FreeBlocks(module.pool()), 2);
  EXPECT_FALSE(module.freeMbuf(buffer));
  EXPECT_EQ(log_.Count("free Mbuf error, error code is: " + std::to_string(HAL_ERR_NOT_ALLOCATED)), 1u);
  EXPECT_EQ(hal_test::FreeBlocks(module.pool()), 2);
}

}  // namespace
