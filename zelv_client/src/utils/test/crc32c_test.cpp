// CRC-32C: published check values from the instruction and table forms, equality of the forms, chaining.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zelv_utils/crc32c.h"

namespace zelvar {
namespace {

using Update = uint32_t (*)(uint32_t, const void*, uint64_t);

// The tests check available before they call update, so the instruction form is not run where
// crc32c_hw_available() is false.
struct Form {
  const char* name;
  Update update;
  bool available;
};

std::vector<Form> forms() {
  return {{"dispatch", &calc_crc32c, true},
          {"table", &calc_crc32c_table, true},
          {"instruction", &calc_crc32c_hw, crc32c_hw_available()}};
}

// The update functions neither preset nor complement the register. The caller supplies the seed
// 0xFFFFFFFF and inverts the result here, which lets ChainedCallsEqualOneCall pass one result
// straight into the next call.
uint32_t standard_crc32c(Update update, const void* data, size_t length) { return ~update(0xFFFFFFFFu, data, length); }

// The fixed seed gives the same bytes on each run, so a failing offset or split can be reproduced.
std::vector<uint8_t> pseudo_random_bytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

TEST(Crc32cTest, InstructionFormIsPresentOnThisProcessor) {
#if defined(__x86_64__)
  // The processor is asked directly. A detection that wrongly answers no then fails here, instead
  // of letting the other tests skip the instruction form unnoticed.
  if (!__builtin_cpu_supports("sse4.2")) GTEST_SKIP() << "processor without SSE 4.2";
  EXPECT_TRUE(crc32c_hw_available());
#elif defined(__aarch64__)
  GTEST_SKIP() << "depends on the CRC extension";
#else
  EXPECT_FALSE(crc32c_hw_available());
#endif
}

// RFC 3720 B.4 and the common "123456789" check value.
TEST(Crc32cTest, PublishedCheckValues) {
  std::vector<uint8_t> zeros(32, 0x00);
  std::vector<uint8_t> ones(32, 0xFF);
  std::vector<uint8_t> incrementing(32);
  std::vector<uint8_t> decrementing(32);
  for (int i = 0; i < 32; ++i) {
    incrementing[i] = static_cast<uint8_t>(i);
    decrementing[i] = static_cast<uint8_t>(31 - i);
  }
  const std::string digits = "123456789";
  const struct {
    const char* name;
    const void* data;
    size_t length;
    uint32_t expected;
  } cases[] = {
      {"123456789", digits.data(), digits.size(), 0xE3069283u},
      {"32 zeros", zeros.data(), zeros.size(), 0x8A9136AAu},
      {"32 0xFF", ones.data(), ones.size(), 0x62A8AB43u},
      {"0..31", incrementing.data(), incrementing.size(), 0x46DD794Eu},
      {"31..0", decrementing.data(), decrementing.size(), 0x113FDB5Cu},
  };
  for (const Form& form : forms()) {
    if (!form.available) continue;
    for (const auto& c : cases) {
      EXPECT_EQ(standard_crc32c(form.update, c.data, c.length), c.expected) << form.name << " " << c.name;
    }
  }
}

TEST(Crc32cTest, ZeroLengthLeavesTheRegister) {
  const uint8_t byte = 0x5A;
  for (const Form& form : forms()) {
    if (!form.available) continue;
    // The pointer is valid but the length is 0, so the byte must not enter the register. The seed
    // itself is expected back, not its complement.
    EXPECT_EQ(form.update(0x12345678u, &byte, 0), 0x12345678u) << form.name;
  }
}

// Lengths around every step of the instruction form (8-byte steps, tails, the three 256-byte streams) at every
// alignment.
TEST(Crc32cTest, InstructionAndTableFormsAgree) {
  if (!crc32c_hw_available()) GTEST_SKIP() << "no instruction form";
  // 70000 bytes cover the longest read: offset 7 plus length 65549 ends at 65556.
  const std::vector<uint8_t> bytes = pseudo_random_bytes(70000, 1234);
  std::vector<size_t> lengths;
  // Three streams of 256 bytes make a round of 768, so this range crosses one round (768) and two
  // (1536). 2303 to 2305 surround the third.
  for (size_t n = 0; n <= 1600; ++n) lengths.push_back(n);
  for (size_t n : {2303u, 2304u, 2305u, 4096u, 65536u, 65536u + 13u}) lengths.push_back(n);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : lengths) {
      // The product is cut to its low 32 bits. The multiplier is odd, so different lengths get
      // different seeds, from 0 for length 0 upwards.
      const uint32_t seed = static_cast<uint32_t>(length * 2654435761u);
      ASSERT_EQ(calc_crc32c_hw(seed, bytes.data() + offset, length),
                calc_crc32c_table(seed, bytes.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
}

TEST(Crc32cTest, ChainedCallsEqualOneCall) {
  const std::vector<uint8_t> bytes = pseudo_random_bytes(5000, 99);
  for (const Form& form : forms()) {
    if (!form.available) continue;
    const uint32_t whole = form.update(0xFFFFFFFFu, bytes.data(), bytes.size());
    // Two pieces split anywhere.
    for (size_t split = 0; split <= bytes.size(); split += 37) {
      // Split 0 makes the first piece empty. The last split is 4995 (135 * 37), which leaves 5
      // bytes for the second piece.
      const uint32_t first = form.update(0xFFFFFFFFu, bytes.data(), split);
      ASSERT_EQ(form.update(first, bytes.data() + split, bytes.size() - split), whole) << form.name << " " << split;
    }
    // Many uneven pieces.
    std::mt19937 generator(7);
    uint32_t crc = 0xFFFFFFFFu;
    size_t at = 0;
    while (at < bytes.size()) {
      // The remainder is 0 to 899, so a piece can be empty; at then stays put and the next round
      // draws again. The minimum stops the last piece at the end of the bytes.
      const size_t piece = std::min<size_t>(generator() % 900, bytes.size() - at);
      crc = form.update(crc, bytes.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(crc, whole) << form.name;
  }
}

}  // namespace
}  // namespace zelvar
