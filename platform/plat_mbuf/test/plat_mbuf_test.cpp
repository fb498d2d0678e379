// Frame buffers of the buffer library: the lent block and its return.
#include <gtest/gtest.h>

#include <cstdint>

#include "plat/plat_mbuf.h"

namespace {

TEST(PlatMbuf, LendsItsBlockAndReturnsItOnce) {
  // Called twice because a repeated initialisation has to succeed as well.
  EXPECT_EQ(plat::PlatMbufSysInit(), 0);
  EXPECT_EQ(plat::PlatMbufSysInit(), 0);
  EXPECT_TRUE(plat::PlatMbufSysIsInitialised());
  unsigned char block[16] = {};
  int returned = 0;
  {
    // The inner scope ends the buffer's life, so the count can be read before and after its
    // destruction.
    plat::PlatMbuf buffer(block, sizeof block, [&] { ++returned; });
    void* data = nullptr;
    std::uint64_t size = 0;
    ASSERT_TRUE(buffer.GetBuffData(data, size));
    EXPECT_EQ(data, block);
    EXPECT_EQ(size, sizeof block);
    EXPECT_EQ(returned, 0);
  }
  EXPECT_EQ(returned, 1);
}

TEST(PlatMbuf, AnEmptyBufferGivesNothing) {
  unsigned char block[4] = {};
  const plat::PlatMbuf none(nullptr, 16);
  const plat::PlatMbuf zero(block, 0);
  // Values other than null and 0, so that a refused call that wrote to either output would show.
  void* data = block;
  std::uint64_t size = 7;
  EXPECT_FALSE(none.GetBuffData(data, size));
  EXPECT_FALSE(zero.GetBuffData(data, size));
  EXPECT_EQ(data, block);
  EXPECT_EQ(size, 7u);
}

}  // namespace
