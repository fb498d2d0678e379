/*
 * Checks the fixed prefix of a serialized sample and decodes it in the byte order its header
 * names, writing *sample only once every check has passed.
 */
#include "ara/com/transport/cdr_sample.h"

#include <cstring>

namespace ara::com::transport {

bool ParseCdr(const std::uint8_t* bytes, std::size_t size, CdrSample* sample) {
  if (size < kCdrPrefixSize || bytes[0] != 0x00 || (bytes[1] != 0x00 && bytes[1] != 0x01)) return false;
  const bool big_endian = bytes[1] == 0x00;  // CDR_BE
  std::uint64_t sequence = 0;
  std::uint32_t length = 0;
  std::memcpy(&sequence, bytes + 20, sizeof(sequence));
  std::memcpy(&length, bytes + 28, sizeof(length));
  if (big_endian) {
    sequence = __builtin_bswap64(sequence);
    length = __builtin_bswap32(length);
  }
  // The size check above keeps this subtraction from wrapping; bytes after the payload, such as
  // padding, are accepted.
  if (length > size - kCdrPrefixSize) return false;
  std::memcpy(sample->writer.data(), bytes + 4, sample->writer.size());
  sample->sequence = sequence;
  // Points into the caller's buffer, which must outlive the use of the payload.
  sample->payload = bytes + kCdrPrefixSize;
  sample->size = length;
  return true;
}

}  // namespace ara::com::transport
