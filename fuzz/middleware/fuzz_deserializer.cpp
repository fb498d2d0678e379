// The middleware deserializer of every generated event type, with the sample's bytes at each of 8 alignments.
//
// Input: one option byte (bits 0..2: the misalignment; bits 3..7: the event type, modulo 6), then the sample.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sample_decoding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_middleware::HeapBufferPlane::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t misalignment = data[0] & 0x07;
  const std::size_t type = (data[0] >> 3) % fuzz_middleware::kEventTypes;
  const std::size_t length = size - 1;
  // The sample ends where its block ends: a read past it is caught.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[misalignment + length]);
  std::memcpy(block.get() + misalignment, data + 1, length);
  fuzz_middleware::DecodeAsEventType(type, block.get() + misalignment, length);
  return 0;
}
