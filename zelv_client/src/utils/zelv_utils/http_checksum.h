// Checksum and version headers of the Zelvar HTTP command channel, shared by the client and the LiDAR emulator.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvar {

// Protocol version of the client's HTTP side.
constexpr unsigned kZelvHttpMajorVersion = 2;
constexpr unsigned kZelvHttpMinorVersion = 1;

constexpr char kZelvCrcHeader[] = "X-ZELV-CRC32";
constexpr char kZelvMajorVersionHeader[] = "X-ZELV-MAJOR-VERSION";
constexpr char kZelvMinorVersionHeader[] = "X-ZELV-MINOR-VERSION";

// The two bytes a request checksum mixes in after the request text. Both ends must use these bytes.
constexpr uint8_t kZelvHttpChecksumConstant[2] = {0x7A, 0x76};

// Inverted CRC-32C of text[0, length), continued over kZelvHttpChecksumConstant when `mix` is set. Sent printed
// with "%8x" as the value of "X-ZELV-CRC32".
uint32_t calc_http_crc32(const char* text, uint32_t length, bool mix);

// Checks the "X-ZELV-CRC32" header of a reply against its body (everything after the first "\r\n\r\n"). With a
// prefix the checksum covers prefix, constant and body. 0: match; 1: no checksum header (accepted); -1:
// mismatch, no header end yet, or a checksum value not wholly received.
int check_http_crc32(std::string_view reply, const char* prefix = nullptr);

// 0: accepted (absent or incomplete version headers count as absent); -1: the LiDAR's major version is newer
// than this client's. A newer minor version only logs a warning.
int check_http_version(std::string_view reply);

}  // namespace zelvar
