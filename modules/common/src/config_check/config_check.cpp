/*
 * Checks configuration values and collects problems as texts, so a caller can report them together
 * instead of stopping at the first. ReadConfigObject supplies the JSON object that the key checks
 * then take; the address, text and port checks stand alone.
 */
#include "config_check/config_check.h"

#include "file_utils/file_utils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace common {

// An unset variable and one set to an empty text look the same to the caller.
std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::optional<Json::Value> ReadConfigObject(const std::string& path, std::vector<std::string>& errors) {
  Json::Value root = ReadJsonFile(path);
  // True for null, which ReadJsonFile gives on failure, but also for a file holding just {} or [].
  // A number such as 5 passes here and is refused as a non-object below.
  if (root.empty()) {
    errors.emplace_back("Couldn't read the file, check logs");
    return std::nullopt;
  }
  if (!root.isObject()) {
    errors.emplace_back("Json isn't an Object");
    return std::nullopt;
  }
  return root;
}

// Zero, false and an empty text count as present. find adds no member to root, and taking the key
// as a range keeps any NUL inside it.
bool IsKeyMissing(const Json::Value& root, const std::string& key) {
  assert((root.isObject() || root.isNull()) && "IsKeyMissing needs an object");
  if (!root.isObject()) {
    return true;
  }
  const Json::Value* value = root.find(key.data(), key.data() + key.size());
  // Value::empty() is true for null and for an empty array or object only.
  return value == nullptr || value->empty();
}

void RequireKey(std::vector<std::string>& errors, const Json::Value& root, const std::string& key) {
  if (IsKeyMissing(root, key)) {
    errors.push_back("Couldn't find: " + key);
  }
}

// Warnings follow getMemberNames, which is sorted by name, not the order in the file.
std::vector<std::string> UnknownKeyWarnings(const Json::Value& root, const std::vector<std::string>& known) {
  assert(root.isObject() && "UnknownKeyWarnings needs an object");
  std::string listed;
  for (const std::string& key : known) listed += (listed.empty() ? "" : ", ") + key;
  std::vector<std::string> warnings;
  for (const std::string& key : root.getMemberNames()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      warnings.push_back("unknown key \"" + key + "\" ignored (the keys are: " + listed + ")");
    }
  }
  return warnings;
}

bool IsValidIPv4(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;  // inet_pton would read only the part before it
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool HasControlCharacter(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes are negative and would pass for values below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool IsValidPort(int value) { return value >= 0 && value <= 65535; }

bool IsValidPortValue(const Json::Value& value) {
  // isInt() is false for texts, booleans, fractions and numbers outside int, so asInt() cannot throw here.
  return value.isNumeric() && value.isInt() && IsValidPort(value.asInt());
}

}  // namespace common
