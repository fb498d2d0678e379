/*
 * Writes and reads the two USER_DATA texts, one listing withdrawn writers with their last sequence
 * numbers, the other giving a writer's creation time. Each builder has a parser that accepts what
 * it writes, so a change of format must be made on both sides. The parsers copy the bytes into a
 * string, check the key, then leave the values to two strict helpers. A malformed entry in a list
 * is skipped alone, while a malformed creation time fails as a whole.
 */
#include "announced_ends.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ara::com::internal::dds {
namespace {

// GUID prefix: the participant's part of every GUID of its entities.
constexpr std::size_t kGuidPrefixSize = 12;

// A decimal number of the whole text, or false.
bool ParseNumber(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    // Checked before multiplying, so n * 10 + 9 still fits: n may be at most 1844674407370955160
    // here, and values above 18446744073709551609 are refused.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = n;
  return true;
}

// A writer id in its ToString form ("1103b10:9cc1debe:9ae17020:203"), or false.
bool ParseWriterId(const std::string& text, transport::WriterId* id) {
  std::size_t at = 0;
  for (std::size_t word = 0; word < 4; ++word) {
    // The last word runs to the end of the text, so a fifth word leaves a ':' in it and fails the
    // digit check.
    const std::size_t end = word < 3 ? text.find(':', at) : text.size();
    if (end == std::string::npos || end == at || end - at > 8) return false;
    const std::string digits = text.substr(at, end - at);
    // strtoul alone would also take leading spaces, a sign or "0x".
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    const auto value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    // Most significant byte first: "203" becomes 00 00 02 03.
    for (std::size_t b = 0; b < 4; ++b) (*id)[word * 4 + b] = static_cast<std::uint8_t>(value >> (24 - 8 * b));
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string AnnouncementText(const std::vector<WriterEnd>& ends, std::uint64_t repetition) {
  std::string text = kLastSequenceKey;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    text += (i > 0 ? "," : "") + transport::ToString(ends[i].first) + "/" + std::to_string(ends[i].second);
  }
  // Has no '/', so ParseAnnouncedEnds skips it as an entry.
  if (repetition > 0) text += ",#" + std::to_string(repetition);
  return text;
}

std::vector<WriterEnd> ParseAnnouncedEnds(const void* data, std::size_t size, const transport::WriterId& participant) {
  std::vector<WriterEnd> ends;
  if (data == nullptr) return ends;
  const std::string text(static_cast<const char*>(data), size);
  constexpr std::size_t kKeySize = sizeof(kLastSequenceKey) - 1;
  if (text.compare(0, kKeySize, kLastSequenceKey) != 0) return ends;
  std::size_t at = kKeySize;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    const std::size_t slash = entry.find('/');
    transport::WriterId writer{};
    std::uint64_t last = 0;
    if (slash != std::string::npos && ParseWriterId(entry.substr(0, slash), &writer) &&
        ParseNumber(entry.substr(slash + 1), &last) && last > 0 &&
        std::memcmp(writer.data(), participant.data(), kGuidPrefixSize) == 0) {
      ends.emplace_back(writer, last);
    }
    at = end + 1;
  }
  return ends;
}

std::string WriterCreatedText(std::int64_t created_ns) { return kWriterCreatedKey + std::to_string(created_ns); }

bool ParseWriterCreated(const void* data, std::size_t size, std::int64_t* created_ns) {
  if (data == nullptr) return false;
  const std::string text(static_cast<const char*>(data), size);
  constexpr std::size_t kKeySize = sizeof(kWriterCreatedKey) - 1;
  std::uint64_t value = 0;
  // The key comparison must come first: substr throws when the text is shorter than the key.
  if (text.compare(0, kKeySize, kWriterCreatedKey) != 0 || !ParseNumber(text.substr(kKeySize), &value) ||
      value > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  *created_ns = static_cast<std::int64_t>(value);
  return true;
}

}  // namespace ara::com::internal::dds
