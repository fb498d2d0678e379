// CAN-over-UDP datagrams, in both directions:
//
//   offset 0        uint16 big-endian   sequence number
//   offset 2        uint16 big-endian   payload length in bytes (32 x the number of records)
//   offset 4        32 x N bytes        N CAN records (can/can_frame_record.h)
//   offset 4 + 32N  uint8               XOR of every byte before it
//
// A datagram is 5 + 32 x N bytes long. One whose first four bytes are all 0xFF is not a data datagram. The receiver
// reads at most kReceiveBufferSize bytes, so a received datagram carries at most kMaxReceivedRecords records.
//
// Everything here is a pure function of its arguments: any thread may call it on its own buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "can/can_frame_record.h"

namespace can {

inline constexpr std::size_t kDatagramHeaderSize = 4;
inline constexpr std::size_t kDatagramCheckSize = 1;
inline constexpr std::size_t kReceiveBufferSize = 2048;
inline constexpr std::size_t kMaxReceivedRecords =
    (kReceiveBufferSize - kDatagramHeaderSize - kDatagramCheckSize) / kCanFrameRecordSize;
static_assert(kMaxReceivedRecords == 63, "a 2048-byte receive buffer holds 63 records (2021 bytes)");

// The command datagram: one record (frame 0xA1).
inline constexpr std::size_t kCommandDatagramSize = kDatagramHeaderSize + kCanFrameRecordSize + kDatagramCheckSize;
static_assert(kCommandDatagramSize == 37, "the device expects a 37-byte command datagram");
using CommandDatagram = std::array<std::uint8_t, kCommandDatagramSize>;

// Size of a datagram of `records` records.
constexpr std::size_t DatagramSize(std::size_t records) {
  return kDatagramHeaderSize + kCanFrameRecordSize * records + kDatagramCheckSize;
}

// XOR of bytes[0..length); 0 for length 0.
[[nodiscard]] std::uint8_t XorChecksum(const std::uint8_t* bytes, std::uint32_t length);

// True when the datagram has at least 4 bytes and bytes 0 to 3 are all 0xFF.
[[nodiscard]] bool HasAllOnesPrefix(const std::uint8_t* bytes, std::size_t size);

// Bytes 2 and 3 as a big-endian value; the datagram must hold at least 4 bytes (asserted).
[[nodiscard]] std::uint16_t ReadPayloadLength(const std::uint8_t* bytes, std::size_t size);

enum class DatagramStatus {
  kData,                  // records to dispatch: DatagramCheck::record_count of them
  kNotData,               // first four bytes all 0xFF: dropped without a message
  kBadLength,             // length is not 5 + 32 x N (below 5 included): "May have packet Loss! "
  kInvalidPayloadLength,  // payload length field 0 or not a multiple of 32: "The data length is not valid! :" L
  kLengthMismatch,        // payload length and datagram size name different record counts: one of them is damaged
};

[[nodiscard]] const char* ToString(DatagramStatus status);

struct DatagramCheck {
  DatagramStatus status = DatagramStatus::kBadLength;
  std::uint16_t payload_length = 0;  // the field's value; set from kInvalidPayloadLength on
  std::size_t record_count = 0;      // kData: the records to read (the payload length's and the size's count)
};

// Checks a received datagram of `size` bytes. The sequence number and the check byte are not looked at. A payload
// length that disagrees with the size is refused whole: a flipped bit in either would otherwise decide which
// records count.
[[nodiscard]] DatagramCheck CheckDatagram(const std::uint8_t* bytes, std::size_t size);

// Reads record `index` (offset 4 + 32 x index); kTooShort when it does not lie wholly within the datagram.
[[nodiscard]] RecordStatus ReadDatagramRecord(const std::uint8_t* bytes, std::size_t size, std::size_t index,
                                              CanFrameRecord& out);

enum class BuildStatus {
  kOk,
  kNoRecords,       // a datagram carries at least one record
  kTooManyRecords,  // the payload length would not fit its 16-bit field
  kBufferTooSmall,  // `out` cannot hold DatagramSize(count) bytes
};

[[nodiscard]] const char* ToString(BuildStatus status);

// Writes a datagram of `count` records: header, records, check byte. On kOk *written is DatagramSize(count).
[[nodiscard]] BuildStatus BuildDatagram(std::uint16_t sequence, const CanFrameRecord* records, std::size_t count,
                                        std::uint8_t* out, std::size_t out_size, std::size_t* written);

// The command datagram of one send cycle: the record of frame 0xA1 (flag 0, DLC 8, reserved and timestamps 0) with
// the packed command bytes.
[[nodiscard]] CommandDatagram BuildCommandDatagram(std::uint16_t sequence, const std::array<std::uint8_t, 8>& data);

inline constexpr std::uint32_t kCommandFrameId = 0xA1;

}  // namespace can
