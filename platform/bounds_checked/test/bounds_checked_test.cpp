#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bounds_checked.h"

namespace {

// Buffers on the heap so the sizes are only known at run time, as at the call sites.
TEST(BoundsChecked, MemcpyIntoTooSmallDestinationCopiesNothing) {
  std::vector<char> src(16, 'S');
  std::vector<char> dst(8, 'D');
  EXPECT_NE(memcpy_s(dst.data(), dst.size(), src.data(), src.size()), 0);
  for (char c : dst) {
    EXPECT_NE(c, 'S');  // the destination may be zero-filled, but holds no source byte
  }
}

TEST(BoundsChecked, NullPointersAreErrors) {
  std::vector<char> buf(8, 'x');
  char* null_dst = nullptr;
  const char* null_src = nullptr;
  EXPECT_NE(memcpy_s(null_dst, 8, buf.data(), 4), 0);
  EXPECT_NE(memcpy_s(buf.data(), buf.size(), null_src, 4), 0);
  EXPECT_NE(memset_s(null_dst, 8, 0, 8), 0);
  EXPECT_NE(strcpy_s(null_dst, 8, "abc"), 0);
}

TEST(BoundsChecked, FittingCallsSucceed) {
  std::vector<char> dst(8, 'D');
  const char src[] = "abcd";
  EXPECT_EQ(memcpy_s(dst.data(), dst.size(), src, 4), 0);
  EXPECT_EQ(std::memcmp(dst.data(), "abcd", 4), 0);
  EXPECT_EQ(memset_s(dst.data(), dst.size(), 0, dst.size()), 0);
  EXPECT_EQ(dst[7], 0);
  EXPECT_EQ(strcpy_s(dst.data(), dst.size(), "1234567"), 0);
  EXPECT_STREQ(dst.data(), "1234567");
  EXPECT_NE(strcpy_s(dst.data(), dst.size(), "12345678"), 0);  // no room for the terminator
  EXPECT_EQ(strncpy_s(dst.data(), dst.size(), "abcdefghij", 3), 0);
  EXPECT_STREQ(dst.data(), "abc");
}

}  // namespace
