// Media processing library: media memory, the memory the picture engines read and write.
//
// Every block is registered: only an address that mpe_media_malloc returned and that has not been freed is
// taken by mpe_media_free. Blocks are zero-filled and aligned to 128 bytes.
#pragma once

#include <cstdint>

#include "mpe/mpe_common.h"

// Largest block mpe_media_malloc gives.
constexpr std::uint64_t kMpeMaxMediaBlock = 1ull << 30;

// A block of size bytes (1 to kMpeMaxMediaBlock) on device device_id (0) into *address.
std::int32_t mpe_media_malloc(std::int32_t device_id, std::uint64_t size, void** address);

// Frees a block of mpe_media_malloc; MPE_ERR_UNKNOWN_ADDRESS for any other address (inside a block, freed
// already, never allocated), MPE_ERR_NULL_POINTER for null.
std::int32_t mpe_media_free(void* address);
