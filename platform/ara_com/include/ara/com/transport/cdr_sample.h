// The CDR form in which a sample crosses DDS (ara_com_wire::Sample): a 4-byte encapsulation header (0x00 0x00
// big-endian or 0x00 0x01 little-endian, then two option bytes), the uint32 length of the payload sequence in that
// byte order, the payload, then at most alignment padding. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ara/com/transport/transport.h"

namespace ara::com::transport {

// Checks the bytes of one received sample before reading them and passes its payload to consume. False (consume
// not called) when they are not of that form.
bool DeliverCdr(const std::uint8_t* bytes, std::size_t size, const SampleConsumer& consume);

}  // namespace ara::com::transport
