// State the stand-in's parts share: the media system's users, the media memory registry and the computed remap
// tables. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "acc/acc_runtime.h"

namespace plat_media {

// MPE_OK while the media system has a user, MPE_ERR_SYS_NOT_INITIALISED otherwise.
std::int32_t CheckSystem();

// True when [address, address + length) lies inside one live media memory block.
bool InsideMediaBlock(const void* address, std::uint64_t length);

// The size a remap table was computed for; a table lives at its buffer's address until it is recomputed for
// another size or its block is freed.
struct LutShape {
  std::uint32_t src_width, src_height, dst_width, dst_height;
  bool operator==(const LutShape& other) const {
    return src_width == other.src_width && src_height == other.src_height && dst_width == other.dst_width &&
           dst_height == other.dst_height;
  }
};
void RegisterLut(const void* address, const LutShape& shape);
void ForgetLut(const void* address);
bool LutComputedFor(const void* address, const LutShape& shape);

void SetRunModeOverride(accrtRunMode mode);

std::size_t VpcChannelCount();
std::size_t VencChannelCount();
std::size_t EpollHandleCount();
void SetVencPackOffset(std::uint32_t channel, std::uint32_t offset);

void ResetAcc();
void ResetMedia();
void ResetEpoll();
void ResetVpc();
void ResetVenc();

}  // namespace plat_media
