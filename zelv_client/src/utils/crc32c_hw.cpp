// CRC-32C with the processor's instruction. Only this file is compiled for the instruction set (SSE 4.2 on x86-64,
// the CRC extension on AArch64); callers reach it after crc32c_hw_available().
#include <cstring>

#include "crc32c_internal.h"
#include "zelv_utils/crc32c.h"

#if defined(__SSE4_2__)
#include <nmmintrin.h>
#define ZELV_CRC32C_HW 1
#elif defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#define ZELV_CRC32C_HW 1
#endif

namespace zelvar {

#if defined(ZELV_CRC32C_HW)
namespace {

#if defined(__SSE4_2__)
inline uint32_t step8(uint32_t crc, const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return static_cast<uint32_t>(_mm_crc32_u64(crc, v));
}
inline uint32_t step4(uint32_t crc, const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return _mm_crc32_u32(crc, v);
}
inline uint32_t step2(uint32_t crc, const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return _mm_crc32_u16(crc, v);
}
inline uint32_t step1(uint32_t crc, const uint8_t* p) { return _mm_crc32_u8(crc, *p); }
#else
inline uint32_t step8(uint32_t crc, const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return __crc32cd(crc, v);
}
inline uint32_t step4(uint32_t crc, const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return __crc32cw(crc, v);
}
inline uint32_t step2(uint32_t crc, const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return __crc32ch(crc, v);
}
inline uint32_t step1(uint32_t crc, const uint8_t* p) { return __crc32cb(crc, *p); }
#endif

}  // namespace

namespace crc32c_detail {

bool hw_form_compiled() { return true; }

uint32_t hw_update(uint32_t crc, const uint8_t* p, uint64_t length) {
  constexpr uint64_t kStream = crc32c_detail::kStreamBytes;

  // Three independent streams hide the instruction's latency; the registers are joined by the linear shift
  // over one stream: crc(A|B|C) = shift(shift(crc(A)) ^ crc0(B)) ^ crc0(C).
  while (length >= 3 * kStream) {
    uint32_t a = crc;
    uint32_t b = 0;
    uint32_t c = 0;
    const uint8_t* pb = p + kStream;
    const uint8_t* pc = p + 2 * kStream;
    for (uint64_t i = 0; i < kStream; i += 8) {
      a = step8(a, p + i);
      b = step8(b, pb + i);
      c = step8(c, pc + i);
    }
    crc = crc32c_detail::shift_over_stream(crc32c_detail::shift_over_stream(a) ^ b) ^ c;
    p += 3 * kStream;
    length -= 3 * kStream;
  }
  while (length >= 8) {
    crc = step8(crc, p);
    p += 8;
    length -= 8;
  }
  if (length >= 4) {
    crc = step4(crc, p);
    p += 4;
    length -= 4;
  }
  if (length >= 2) {
    crc = step2(crc, p);
    p += 2;
    length -= 2;
  }
  if (length >= 1) crc = step1(crc, p);
  return crc;
}

}  // namespace crc32c_detail

#else  // no instruction form in this build

namespace crc32c_detail {
bool hw_form_compiled() { return false; }
uint32_t hw_update(uint32_t crc, const uint8_t* p, uint64_t length) { return calc_crc32c_table(crc, p, length); }
}  // namespace crc32c_detail

#endif

}  // namespace zelvar
