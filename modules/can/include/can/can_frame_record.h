// One CAN frame as the CAN-over-UDP device carries it: a 32-byte record whose multi-byte fields are little-endian on
// the wire. CanFrameRecord holds the fields in host order; Read/WriteCanFrameRecord convert field by field, so the
// host's own byte order and struct packing never reach the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace can {

inline constexpr std::size_t kCanFrameRecordSize = 32;

struct CanFrameRecord {
  std::uint32_t can_id = 0;            // wire offset 0: selects the message
  std::uint8_t flag = 0;               // wire offset 4: 0 in sent records, not read in received ones
  std::uint8_t dlc = 0;                // wire offset 5: 8 in sent records, not read in received ones
  std::uint16_t reserved = 0;          // wire offset 6: not read
  std::uint64_t timestamp_s = 0;       // wire offset 8: copied unchanged into the decoded group
  std::uint64_t timestamp_ns = 0;      // wire offset 16: copied unchanged into the decoded group
  std::array<std::uint8_t, 8> data{};  // wire offset 24: the frame's data bytes
};

// The in-memory layout happens to equal the wire layout on a little-endian host; the converters do not rely on it.
static_assert(sizeof(CanFrameRecord) == kCanFrameRecordSize && offsetof(CanFrameRecord, timestamp_s) == 8 &&
                  offsetof(CanFrameRecord, data) == 24,
              "CanFrameRecord mirrors the 32-byte wire record");

enum class RecordStatus { kOk, kTooShort };

[[nodiscard]] const char* ToString(RecordStatus status);

// Reads the record at bytes[0..32); kTooShort (and `out` untouched) when size < 32.
[[nodiscard]] RecordStatus ReadCanFrameRecord(const std::uint8_t* bytes, std::size_t size, CanFrameRecord& out);

// Writes the 32 wire bytes of `record` to out[0..32); kTooShort (nothing written) when size < 32.
[[nodiscard]] RecordStatus WriteCanFrameRecord(const CanFrameRecord& record, std::uint8_t* out, std::size_t size);

}  // namespace can
