// The CDR form in which a sample crosses DDS (ara_com_wire::Sample): a 4-byte encapsulation header (0x00 0x00
// big-endian or 0x00 0x01 little-endian, then two option bytes), the 16-byte writer id, the uint64 sequence number and
// the uint32 length of the payload sequence in that byte order, the payload, then at most alignment padding.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ara/com/transport/transport.h"

namespace ara::com::transport {

// Bytes in front of the payload: encapsulation header, writer id, sequence number, payload length.
inline constexpr std::size_t kCdrPrefixSize = 32;

struct CdrSample {
  const std::uint8_t* payload = nullptr;  // inside the bytes parsed
  std::size_t size = 0;
  WriterId writer{};
  std::uint64_t sequence = 0;
};

// Checks the bytes of one received sample before reading them. False (sample untouched) when they are not of that
// form.
[[nodiscard]] bool ParseCdr(const std::uint8_t* bytes, std::size_t size, CdrSample* sample);

}  // namespace ara::com::transport
