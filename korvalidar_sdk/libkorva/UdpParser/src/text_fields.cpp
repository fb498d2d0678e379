/*
 * Cuts a text into lines and fields and converts fields to numbers without copying the text. The
 * string views handed out point into the caller's bytes, which must outlive them. Numbers pass
 * through ParseWhole, which writes its result only on success.
 */
#include "text_fields.h"

#include <charconv>
#include <iterator>

namespace korva::lidar::text {

namespace {
std::string_view Trim(std::string_view field) {
  const std::size_t first = field.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = field.find_last_not_of(" \t");
  return field.substr(first, last - first + 1);
}

template <typename T>
bool ParseWhole(std::string_view field, T* value) {
  field = Trim(field);
  // from_chars accepts a minus sign but no plus, so a leading plus is dropped first.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  T parsed{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), parsed);
  // Stopping short of the field's end is a failure too: "12x" parses 12 but is refused.
  if (error != std::errc() || end != field.data() + field.size()) return false;
  *value = parsed;
  return true;
}
}  // namespace

bool LineReader::Next(std::string_view* line) {
  // An empty line in the middle still returns true; only the end of the text returns false.
  if (position_ >= text_.size()) return false;
  std::size_t end = text_.find('\n', position_);
  if (end == std::string_view::npos) end = text_.size();
  std::string_view found = text_.substr(position_, end - position_);
  if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
  position_ = end + 1;
  *line = found;
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(separator, start);
    if (end == std::string_view::npos) {
      // The rest after the last separator is a field even when empty: "a," gives "a" and "".
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

bool ParseInt(std::string_view field, long long* value) { return ParseWhole(field, value); }
bool ParseDouble(std::string_view field, double* value) { return ParseWhole(field, value); }

bool ReadAll(std::istream& file, std::vector<std::uint8_t>* bytes) {
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace korva::lidar::text
