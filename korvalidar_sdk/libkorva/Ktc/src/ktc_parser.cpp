/*
 * Builds KTC requests and takes replies apart for protocol versions 1.0 and 2.0, which differ in
 * identifier bytes, header size and field positions. For a reply read in pieces, CheckReplyHeader
 * stores the header first, and ReturnCode, Command and PayloadLength then read that copy.
 * KtcStreamDecode instead takes a whole reply in one vector and does not use the stored header.
 * KtcParser creates the parser that matches a version number.
 */
#include "korva/lidar/ktc_parser.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace korva::lidar {

namespace {

// Most significant byte first: 520,241 is 0x0007F031 and is written as 00 07 F0 31.
void PutBigEndian32(std::uint32_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t GetBigEndian32(const std::uint8_t* in) {
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would not fit after shifting by 24.
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

// The header bytes, then the payload; the request's size, or -1 when the payload does not fit the length field.
int AppendRequest(const std::uint8_t* header, std::size_t header_size, const std::vector<std::uint8_t>& payload,
                  std::vector<std::uint8_t>& request) {
  // Keeps the total within int for the cast below. The header size is subtracted from the limit
  // instead of added to the payload size, so the comparison itself cannot wrap.
  if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - header_size) return -1;
  request.assign(header, header + header_size);
  request.insert(request.end(), payload.begin(), payload.end());
  return static_cast<int>(request.size());
}

// The payload section of a whole reply, checked against the length its header announces: false when the reply
// is shorter than its header or than that length.
bool FindPayload(const std::vector<std::uint8_t>& reply, std::size_t header_size, std::size_t length_offset,
                 const std::uint8_t** begin, std::size_t* length) {
  // Has to come first: it makes the length field readable and keeps the subtraction below from
  // wrapping.
  if (reply.size() < header_size) return false;
  const std::uint32_t announced = GetBigEndian32(reply.data() + length_offset);
  // A 12-byte KTC 1.0 reply has 4 bytes after its header: an announced 5 is refused, while 3 is
  // accepted and the extra byte ignored.
  if (announced > reply.size() - header_size) return false;
  *begin = reply.data() + header_size;
  *length = announced;
  return true;
}

// In both versions the length is the last header field: bytes 4 to 7 of 8, and bytes 8 to 11 of
// 12.
constexpr std::size_t kKtc1LengthOffset = 4;
constexpr std::size_t kKtc2LengthOffset = 8;

}  // namespace

GeneralKtcParser::~GeneralKtcParser() = default;

// Copies just the header, even when data goes on. Null or too short input leaves the earlier
// header in place.
bool GeneralKtcParser::StoreHeader(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr || len < HeaderSize()) return false;
  std::memcpy(header_.data(), data, HeaderSize());
  return true;
}

// True only for the right identifier, the expected command and return code 0. A refused header
// stays stored if it was complete, which lets KtcClient report its return code and command.
bool GeneralKtcParser::CheckReplyHeader(const std::uint8_t* data, std::size_t len, std::uint8_t command) {
  if (!StoreHeader(data, len)) return false;
  return data[0] == IdentifierByte0() && data[1] == IdentifierByte1() && Command() == command && ReturnCode() == 0;
}

// KTC 1.0: 'G' 't' command rc length[4].

int Ktc_1_0_parser::BuildRequest(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& request,
                                 std::uint8_t command) {
  // The length field has 32 bits, so this check keeps the cast below exact; AppendRequest then
  // applies the tighter int limit.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return -1;
  std::uint8_t header[kKtc1HeaderSize] = {'G', 't', command, 0};
  PutBigEndian32(static_cast<std::uint32_t>(payload.size()), header + kKtc1LengthOffset);
  return AppendRequest(header, sizeof(header), payload, request);
}

// The command is ignored, as every KTC 1.0 reply is decoded alike. On -1 the payload vector is
// left untouched.
int Ktc_1_0_parser::KtcStreamDecode(std::uint8_t, const std::vector<std::uint8_t>& reply,
                                    std::vector<std::uint8_t>& payload) {
  const std::uint8_t* begin = nullptr;
  std::size_t length = 0;
  if (!FindPayload(reply, kKtc1HeaderSize, kKtc1LengthOffset, &begin, &length)) {
    std::printf("Ktc_1_0_parser::KtcStreamDecode, reply of %zu bytes is shorter than its header says\n",
                reply.size());
    return -1;
  }
  payload.assign(begin, begin + length);
  std::printf("Ktc_1_0_parser::KtcStreamDecode, reply size: %zu, payload size: %zu\n", reply.size(), length);
  std::printf("Ktc_1_0_parser::KtcStreamDecode success!\n");
  return 0;
}

int Ktc_1_0_parser::Available() const { return 1; }
std::uint8_t Ktc_1_0_parser::IdentifierByte0() const { return 'G'; }
std::uint8_t Ktc_1_0_parser::IdentifierByte1() const { return 't'; }
std::size_t Ktc_1_0_parser::HeaderSize() const { return kKtc1HeaderSize; }
// This and the next two accessors describe the header stored last, so they mean something only
// after StoreHeader has succeeded.
std::uint8_t Ktc_1_0_parser::ReturnCode() const { return header_[3]; }
std::uint8_t Ktc_1_0_parser::Command() const { return header_[2]; }
std::uint32_t Ktc_1_0_parser::PayloadLength() const { return GetBigEndian32(header_.data() + kKtc1LengthOffset); }

// KTC 2.0: 'W' 'u' 1 command rc 0 0 0 length[4].

int Ktc_2_0_parser::BuildRequest(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& request,
                                 std::uint8_t command) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return -1;
  // The four length bytes not listed start as zero and are filled in by the next line.
  std::uint8_t header[kKtc2HeaderSize] = {'W', 'u', 1, command, 0, 0, 0, 0};
  PutBigEndian32(static_cast<std::uint32_t>(payload.size()), header + kKtc2LengthOffset);
  return AppendRequest(header, sizeof(header), payload, request);
}

// What happens to the payload depends on the command. The result is -1 for a reply that is too
// short, 0 for commands 2, 4, 6 and 8 with a non-empty payload, and 1 otherwise.
int Ktc_2_0_parser::KtcStreamDecode(std::uint8_t command, const std::vector<std::uint8_t>& reply,
                                    std::vector<std::uint8_t>& payload) {
  const std::uint8_t* begin = nullptr;
  std::size_t length = 0;
  if (!FindPayload(reply, kKtc2HeaderSize, kKtc2LengthOffset, &begin, &length)) {
    std::printf("Ktc_2_0_parser::KtcStreamDecode, reply of %zu bytes is shorter than its header says\n",
                reply.size());
    return -1;
  }
  switch (command) {
    case 2:
    case 4:
    case 6:
    case 8:
      payload.assign(begin, begin + length);
      return payload.empty() ? 1 : 0;
    case 10:
      // Appends one byte and keeps what the vector already holds, where the other listed commands
      // replace its contents.
      if (length > 0) payload.push_back(begin[0]);
      break;
    case 1:
    case 3:
    case 5:
    case 7:
    case 9:
      payload.assign(begin, begin + length);
      break;
    default:
      break;
  }
  std::printf("Ktc_2_0_parser::KtcStreamDecode success!\n");
  return 1;
}

int Ktc_2_0_parser::Available() const { return 1; }
std::uint8_t Ktc_2_0_parser::IdentifierByte0() const { return 'W'; }
std::uint8_t Ktc_2_0_parser::IdentifierByte1() const { return 'u'; }
std::size_t Ktc_2_0_parser::HeaderSize() const { return kKtc2HeaderSize; }
std::uint8_t Ktc_2_0_parser::ReturnCode() const { return header_[4]; }
std::uint8_t Ktc_2_0_parser::Command() const { return header_[3]; }
std::uint32_t Ktc_2_0_parser::PayloadLength() const { return GetBigEndian32(header_.data() + kKtc2LengthOffset); }

// Any version other than 1 or 2 creates no parser, so users must test parser() for null, as
// KtcClient does before each query.
KtcParser::KtcParser(int version) : version_(version) {
  if (version == 1) parser_ = std::make_unique<Ktc_1_0_parser>();
  if (version == 2) parser_ = std::make_unique<Ktc_2_0_parser>();
}

}  // namespace korva::lidar
