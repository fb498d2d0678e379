/*
 * Converts one 32-byte CAN record between its wire bytes and a CanFrameRecord. Integers are
 * little-endian and handled byte by byte, so neither the host's byte order nor the buffer's
 * alignment matters. Reader and writer rely on the same offsets and must change together.
 */
#include "can/can_frame_record.h"

#include "fe_check/check.h"

namespace can {
namespace {

template <typename T>
T ReadLittleEndian(const std::uint8_t* bytes) {
  T value = 0;
  // T{bytes[i]} widens the byte before the shift; a plain int could not be shifted by the up to 56
  // bits a 64-bit field needs. Bytes 34 12 (hex) give 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (T{bytes[i]} << (8 * i)));
  return value;
}

template <typename T>
void WriteLittleEndian(T value, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

const char* ToString(RecordStatus status) {
  switch (status) {
    case RecordStatus::kOk:
      return "ok";
    case RecordStatus::kTooShort:
      return "record shorter than 32 bytes";
  }
  return "unknown record status";
}

RecordStatus ReadCanFrameRecord(const std::uint8_t* bytes, std::size_t size, CanFrameRecord& out) {
  // The size is tested before the pointer, so a null pointer with size 0 yields kTooShort, and out
  // keeps its old content.
  if (size < kCanFrameRecordSize) return RecordStatus::kTooShort;
  FE_CHECK(bytes != nullptr, "no record bytes");
  CanFrameRecord record;
  record.can_id = ReadLittleEndian<std::uint32_t>(bytes + 0);
  record.flag = bytes[4];
  record.dlc = bytes[5];
  record.reserved = ReadLittleEndian<std::uint16_t>(bytes + 6);
  record.timestamp_s = ReadLittleEndian<std::uint64_t>(bytes + 8);
  record.timestamp_ns = ReadLittleEndian<std::uint64_t>(bytes + 16);
  for (std::size_t i = 0; i < record.data.size(); ++i) record.data[i] = bytes[24 + i];
  out = record;
  return RecordStatus::kOk;
}

RecordStatus WriteCanFrameRecord(const CanFrameRecord& record, std::uint8_t* out, std::size_t size) {
  if (size < kCanFrameRecordSize) return RecordStatus::kTooShort;
  FE_CHECK(out != nullptr, "no record buffer");
  WriteLittleEndian(record.can_id, out + 0);
  out[4] = record.flag;
  out[5] = record.dlc;
  WriteLittleEndian(record.reserved, out + 6);
  WriteLittleEndian(record.timestamp_s, out + 8);
  WriteLittleEndian(record.timestamp_ns, out + 16);
  for (std::size_t i = 0; i < record.data.size(); ++i) out[24 + i] = record.data[i];
  return RecordStatus::kOk;
}

}  // namespace can
