/*
 * Checks, reads and builds the datagrams that carry CAN records: a 4-byte header with sequence and
 * payload length, N records of 32 bytes, and a final XOR byte. For received bytes, CheckDatagram
 * yields the record count and ReadDatagramRecord then fetches records by index. For sending,
 * BuildCommandDatagram fills a single record and lets BuildDatagram frame it.
 */
#include "can/datagram.h"

#include <cassert>
#include <limits>

#include "fe_check/check.h"

namespace can {

// No bytes give 0. Bytes 01 and 03 give 02, and running the XOR over all three gives 0.
std::uint8_t XorChecksum(const std::uint8_t* bytes, std::uint32_t length) {
  FE_CHECK(bytes != nullptr || length == 0, "XorChecksum of no bytes");
  std::uint8_t check = 0;
  for (std::uint32_t i = 0; i < length; ++i) check = static_cast<std::uint8_t>(check ^ bytes[i]);
  return check;
}

// Cannot hide a valid data datagram: the prefix would mean a payload length of 65535, which is not
// a multiple of 32.
bool HasAllOnesPrefix(const std::uint8_t* bytes, std::size_t size) {
  if (size < kDatagramHeaderSize) return false;
  return bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF;
}

std::uint16_t ReadPayloadLength(const std::uint8_t* bytes, std::size_t size) {
  FE_CHECK(size >= kDatagramHeaderSize, "ReadPayloadLength needs the 4-byte header");
  // The header is big-endian, unlike the integers inside the records: bytes 00 20 (hex) give 32.
  return static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
}

const char* ToString(DatagramStatus status) {
  switch (status) {
    case DatagramStatus::kData:
      return "data";
    case DatagramStatus::kNotData:
      return "not a data datagram (all-ones prefix)";
    case DatagramStatus::kBadLength:
      return "length is not 5 + 32 x N";
    case DatagramStatus::kInvalidPayloadLength:
      return "payload length is 0 or not a multiple of 32";
    case DatagramStatus::kLengthMismatch:
      return "payload length and datagram size disagree";
  }
  return "unknown datagram status";
}

// The tests run from the outside in: prefix, datagram size, then the length in the header. A
// datagram of 69 bytes with payload length 64 passes with 2 records; with payload length 32 it
// claims 1 but holds 2, a kLengthMismatch.
DatagramCheck CheckDatagram(const std::uint8_t* bytes, std::size_t size) {
  FE_CHECK(bytes != nullptr || size == 0, "no datagram bytes");
  DatagramCheck check;
  if (HasAllOnesPrefix(bytes, size)) {
    check.status = DatagramStatus::kNotData;
    return check;
  }
  // The first test keeps the unsigned subtraction from wrapping for fewer than 5 bytes, and also
  // guarantees the header that ReadPayloadLength requires.
  if (size < DatagramSize(0) || (size - DatagramSize(0)) % kCanFrameRecordSize != 0) {
    check.status = DatagramStatus::kBadLength;
    return check;
  }
  check.payload_length = ReadPayloadLength(bytes, size);
  if (check.payload_length == 0 || check.payload_length % kCanFrameRecordSize != 0) {
    check.status = DatagramStatus::kInvalidPayloadLength;
    return check;
  }
  // The device sends a payload length of size - 5.
  const std::size_t claimed = check.payload_length / kCanFrameRecordSize;
  const std::size_t present = (size - DatagramSize(0)) / kCanFrameRecordSize;
  // Both lengths are whole multiples of 32 by now, so comparing record counts loses nothing.
  if (claimed != present) {
    check.status = DatagramStatus::kLengthMismatch;
    return check;
  }
  check.status = DatagramStatus::kData;
  check.record_count = present;
  return check;
}

RecordStatus ReadDatagramRecord(const std::uint8_t* bytes, std::size_t size, std::size_t index, CanFrameRecord& out) {
  const std::size_t offset = kDatagramHeaderSize + kCanFrameRecordSize * index;
  // The index test catches a huge index whose offset would wrap; the offset test keeps size -
  // offset from wrapping. In 69 bytes, index 1 leaves 33 bytes and is read, while index 2 leaves 1
  // and ReadCanFrameRecord refuses it.
  if (index > size / kCanFrameRecordSize || offset > size) return RecordStatus::kTooShort;
  return ReadCanFrameRecord(bytes + offset, size - offset, out);
}

const char* ToString(BuildStatus status) {
  switch (status) {
    case BuildStatus::kOk:
      return "ok";
    case BuildStatus::kNoRecords:
      return "no records";
    case BuildStatus::kTooManyRecords:
      return "too many records for the 16-bit payload length";
    case BuildStatus::kBufferTooSmall:
      return "buffer too small";
  }
  return "unknown build status";
}

BuildStatus BuildDatagram(std::uint16_t sequence, const CanFrameRecord* records, std::size_t count, std::uint8_t* out,
                          std::size_t out_size, std::size_t* written) {
  FE_CHECK(written != nullptr, "BuildDatagram needs the written count");
  *written = 0;
  if (count == 0) return BuildStatus::kNoRecords;
  // The limit is 65535 / 32 = 2047 records, or 65504 bytes; 2048 records would make 65536 and wrap
  // the length field to 0.
  if (count > std::numeric_limits<std::uint16_t>::max() / kCanFrameRecordSize) return BuildStatus::kTooManyRecords;
  const std::size_t size = DatagramSize(count);
  if (out == nullptr || out_size < size) return BuildStatus::kBufferTooSmall;
  FE_CHECK(records != nullptr, "BuildDatagram needs the records");
  const auto payload_length = static_cast<std::uint16_t>(count * kCanFrameRecordSize);
  out[0] = static_cast<std::uint8_t>(sequence >> 8);
  out[1] = static_cast<std::uint8_t>(sequence);
  out[2] = static_cast<std::uint8_t>(payload_length >> 8);
  out[3] = static_cast<std::uint8_t>(payload_length);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* record = out + kDatagramHeaderSize + i * kCanFrameRecordSize;
    const RecordStatus status = WriteCanFrameRecord(records[i], record, kCanFrameRecordSize);
    assert(status == RecordStatus::kOk);
    static_cast<void>(status);
  }
  // Computed last, because it covers the header and all records, everything but itself.
  out[size - 1] = XorChecksum(out, static_cast<std::uint32_t>(size - 1));
  *written = size;
  return BuildStatus::kOk;
}

// CommandDatagram must be exactly the size of a one-record datagram, 5 + 32 = 37 bytes, which the
// assert below checks.
CommandDatagram BuildCommandDatagram(std::uint16_t sequence, const std::array<std::uint8_t, 8>& data) {
  CanFrameRecord record;  // reserved and both timestamps stay 0
  record.can_id = kCommandFrameId;
  record.flag = 0;
  record.dlc = 8;
  record.data = data;
  CommandDatagram datagram{};
  std::size_t written = 0;
  const BuildStatus status = BuildDatagram(sequence, &record, 1, datagram.data(), datagram.size(), &written);
  assert(status == BuildStatus::kOk && written == datagram.size());
  static_cast<void>(status);
  return datagram;
}

}  // namespace can
