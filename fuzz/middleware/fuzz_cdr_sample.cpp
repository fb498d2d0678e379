// A sample as it arrives from DDS: the CDR framing checks of the reader, then the payload decoded as every
// generated event type (a reader of any topic may receive it).
#include <cstddef>
#include <cstdint>

#include "ara/com/transport/cdr_sample.h"
#include "sample_decoding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_middleware::HeapBufferPlane::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ara::com::transport::CdrSample sample;
  if (!ara::com::transport::ParseCdr(data, size, &sample)) return 0;
  constexpr std::size_t kPrefix = ara::com::transport::kCdrPrefixSize;
  FUZZ_CHECK(sample.payload == data + kPrefix && sample.size <= size - kPrefix);
  for (std::size_t type = 0; type < fuzz_middleware::kEventTypes; ++type) {
    fuzz_middleware::DecodeAsEventType(type, sample.payload, sample.size);
  }
  return 0;
}
