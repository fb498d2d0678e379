#include "ara/com/transport/cdr_sample.h"

#include <cstring>

namespace ara::com::transport {

bool DeliverCdr(const std::uint8_t* bytes, std::size_t size, const SampleConsumer& consume) {
  constexpr std::size_t kHeaderAndLength = 8;
  if (size < kHeaderAndLength || bytes[0] != 0x00 || (bytes[1] != 0x00 && bytes[1] != 0x01)) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, bytes + 4, sizeof(length));
  if (bytes[1] == 0x00) length = __builtin_bswap32(length);  // CDR_BE
  if (length > size - kHeaderAndLength) return false;
  consume(bytes + kHeaderAndLength, length);
  return true;
}

}  // namespace ara::com::transport
