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
  bool consumed = false;
  const bool delivered =
      ara::com::transport::DeliverCdr(data, size, [&](const std::uint8_t* payload, std::size_t length) {
        consumed = true;
        FUZZ_CHECK(payload == data + 8 && length <= size - 8);
        for (std::size_t type = 0; type < fuzz_middleware::kEventTypes; ++type) {
          fuzz_middleware::DecodeAsEventType(type, payload, length);
        }
      });
  FUZZ_CHECK(delivered == consumed);
  return 0;
}
