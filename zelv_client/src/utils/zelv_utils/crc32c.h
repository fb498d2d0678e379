// CRC-32C (Castagnoli, reflected, as iSCSI / RFC 3720) register updates.
//
// Every function continues the register from `crc` over `length` bytes and applies no initial value and no final
// inversion: start with 0xFFFFFFFF and invert the end value for the standard CRC-32C. Chained calls over
// consecutive pieces equal one call over their concatenation. Thread-safe; no state.
#pragma once

#include <cstdint>

namespace zelvar {

// The fastest form this processor runs (its CRC-32C instruction when present, otherwise the table).
uint32_t calc_crc32c(uint32_t crc, const void* data, uint64_t length);

// Table-driven form (slicing by 8); runs everywhere.
uint32_t calc_crc32c_table(uint32_t crc, const void* data, uint64_t length);

// True when this build has an instruction form and the processor supports it.
bool crc32c_hw_available();
// Instruction form; call only when crc32c_hw_available() (otherwise it runs the table form).
uint32_t calc_crc32c_hw(uint32_t crc, const void* data, uint64_t length);

}  // namespace zelvar
