// Reading correction and firetime texts from (data, size): lines as getline gives them, comma fields, and
// numbers that must be numbers. Shared by every text loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string_view>
#include <vector>

namespace korva::lidar::text {

// Lines split at '\n' with a trailing '\r' removed; a final newline ends the last line (no empty line after it).
class LineReader {
 public:
  LineReader(const std::uint8_t* data, std::size_t size)
      : text_(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size) {}
  // The next line, or false at the end.
  bool Next(std::string_view* line);

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// The fields of `line` split at `separator` (an empty line has one empty field).
std::vector<std::string_view> SplitFields(std::string_view line, char separator = ',');

// A whole field (spaces and tabs around it allowed) as a number; false when it is anything else.
bool ParseInt(std::string_view field, long long* value);
bool ParseDouble(std::string_view field, double* value);

// The rest of an opened file as bytes; false when reading failed.
bool ReadAll(std::istream& file, std::vector<std::uint8_t>* bytes);

}  // namespace korva::lidar::text
