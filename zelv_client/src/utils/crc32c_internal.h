// Pieces shared by the table and the instruction forms of CRC-32C.
#pragma once

#include <cstdint>

namespace zelvar {
namespace crc32c_detail {

// Bytes per stream of the instruction form's three interleaved streams.
constexpr uint64_t kStreamBytes = 256;

// The register after kStreamBytes zero bytes, starting from `crc` (a linear map, applied by table).
uint32_t shift_over_stream(uint32_t crc);

// Whether this build has the instruction form (crc32c_hw.cpp); no instruction of the extension runs here.
bool hw_form_compiled();
// The instruction form; only after the processor was found to support it.
uint32_t hw_update(uint32_t crc, const uint8_t* p, uint64_t length);

}  // namespace crc32c_detail
}  // namespace zelvar
