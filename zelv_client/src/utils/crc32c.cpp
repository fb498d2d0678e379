/*
 * Computes CRC-32C with lookup tables, eight bytes at a time, and picks the instruction form once
 * at run time when it can be used. All forms take and return the raw register without inverting
 * it, so a result can be passed on as the start for the next piece of data. shift_over_stream
 * supplies the step with which the instruction form joins its parallel streams.
 */
#include <array>
#include <cstring>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "crc32c_internal.h"
#include "zelv_utils/crc32c.h"

namespace zelvar {
namespace {

// The Castagnoli polynomial with its bits reversed, which is why the register shifts right.
constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;

using Table = std::array<std::array<uint32_t, 256>, 8>;

constexpr Table make_slicing_table() {
  Table table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ kCastagnoliReflected : crc >> 1;
    table[0][i] = crc;
  }
  // table[k][i] is the register after byte i and k zero bytes, built by feeding one more zero byte
  // to row k - 1.
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFFu];
  }
  return table;
}

constexpr Table kTable = make_slicing_table();

uint32_t table_update(uint32_t crc, const uint8_t* p, uint64_t length) {
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    crc = (crc >> 8) ^ kTable[0][(crc ^ *p++) & 0xFFu];
    --length;
  }
  while (length >= 8) {
    // Byte loads keep the form independent of the host's byte order.
    const uint32_t low = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // Each byte uses the row for the number of bytes after it: p[0] has seven, so row 7, and p[7]
    // has none, so row 0. The old register affects only the first four bytes.
    crc = kTable[7][low & 0xFFu] ^ kTable[6][(low >> 8) & 0xFFu] ^ kTable[5][(low >> 16) & 0xFFu] ^
          kTable[4][low >> 24] ^ kTable[3][p[4]] ^ kTable[2][p[5]] ^ kTable[1][p[6]] ^ kTable[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    crc = (crc >> 8) ^ kTable[0][(crc ^ *p++) & 0xFFu];
    --length;
  }
  return crc;
}

// shift[k][b]: the register after kStreamBytes zero bytes, starting from b << 8k.
using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

// The shift is linear under XOR, so the images of 32 single bits are enough: b = 5 combines those
// of bits 8k and 8k + 2.
ShiftTable make_shift_table() {
  static const uint8_t zeros[crc32c_detail::kStreamBytes] = {};
  uint32_t bit_image[32];
  for (int bit = 0; bit < 32; ++bit) bit_image[bit] = table_update(1u << bit, zeros, sizeof(zeros));
  ShiftTable shift{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t image = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1u) image ^= bit_image[8 * k + bit];
      }
      shift[k][b] = image;
    }
  }
  return shift;
}

using UpdateFunction = uint32_t (*)(uint32_t, const void*, uint64_t);

UpdateFunction select_update() { return crc32c_hw_available() ? &calc_crc32c_hw : &calc_crc32c_table; }

}  // namespace

namespace crc32c_detail {
uint32_t shift_over_stream(uint32_t crc) {
  // Built on first use; C++ makes this initialization happen once even with several threads.
  static const ShiftTable shift = make_shift_table();
  return shift[0][crc & 0xFFu] ^ shift[1][(crc >> 8) & 0xFFu] ^ shift[2][(crc >> 16) & 0xFFu] ^ shift[3][crc >> 24];
}
}  // namespace crc32c_detail

uint32_t calc_crc32c_table(uint32_t crc, const void* data, uint64_t length) {
  return table_update(crc, static_cast<const uint8_t*>(data), length);
}

bool crc32c_hw_available() {
  static const bool available = [] {
    // Both are needed: the instruction form in the build and support in the processor.
    if (!crc32c_detail::hw_form_compiled()) return false;
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("sse4.2") != 0;
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#else
    return false;
#endif
  }();
  return available;
}

uint32_t calc_crc32c_hw(uint32_t crc, const void* data, uint64_t length) {
  // Falls back to the table, so the call works on a processor without the instruction.
  if (!crc32c_hw_available()) return calc_crc32c_table(crc, data, length);
  return crc32c_detail::hw_update(crc, static_cast<const uint8_t*>(data), length);
}

uint32_t calc_crc32c(uint32_t crc, const void* data, uint64_t length) {
  static const UpdateFunction update = select_update();
  return update(crc, data, length);
}

}  // namespace zelvar
