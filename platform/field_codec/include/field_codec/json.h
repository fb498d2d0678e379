// JSON printer and reader of the described service data types (jsoncpp), derived from their
// fields::Describe list. Link the generated_json target.
//
// Printing: integers, floating-point values, bools and strings as JSON values, described structs
// as objects in member order, sequences and arrays as JSON arrays; a sequence longer than
// JsonOptions::max_elements is summarised as {"count": N, "first": [the first few]}. A raw-data
// handle prints as null or {"raw_bytes": N}.
// Reading: an object per struct; absent members keep their value, unknown members, wrong JSON
// types and values out of the member's range are errors. Raw-data handles cannot be read.
#pragma once

#include <json/json.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "field_codec/fields.h"
#include "field_codec/serialize.h"

namespace fields {

struct JsonOptions {
  std::size_t max_elements = std::numeric_limits<std::size_t>::max();  // longer sequences are summarised
  std::size_t summary_elements = 3;                                     // elements kept in a summary
};

namespace detail {

template <typename T>
Json::Value ToJsonValue(const T& value, const JsonOptions& options);

template <typename Sequence>
Json::Value SequenceToJson(const Sequence& sequence, std::size_t size, const JsonOptions& options) {
  Json::Value array(Json::arrayValue);
  const bool summarise = size > options.max_elements;
  const std::size_t shown = summarise ? std::min(size, options.summary_elements) : size;
  std::size_t i = 0;
  for (const auto& element : sequence) {
    if (i++ == shown) break;
    array.append(ToJsonValue(element, options));
  }
  if (!summarise) return array;
  Json::Value summary(Json::objectValue);
  summary["count"] = Json::UInt64(size);
  summary["first"] = array;
  return summary;
}

template <typename T>
Json::Value ToJsonValue(const T& value, const JsonOptions& options) {
  if constexpr (std::is_same_v<T, bool>) {
    return Json::Value(value);
  } else if constexpr (std::is_enum_v<T>) {
    return ToJsonValue(static_cast<std::underlying_type_t<T>>(value), options);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json::Value(static_cast<Json::Int64>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return Json::Value(static_cast<Json::UInt64>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json::Value(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json::Value(value);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    return SequenceToJson(value, value.size(), options);
  } else if constexpr (std::is_array_v<T>) {
    return SequenceToJson(value, std::extent_v<T>, options);
  } else if constexpr (kIsRaw<T>) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!RawData<T>::View(value, &data, &size)) size = 0;  // printed as an empty buffer
    if (value == T{}) return Json::Value(Json::nullValue);
    Json::Value raw(Json::objectValue);
    raw["raw_bytes"] = Json::UInt64(size);
    return raw;
  } else {
    Json::Value object(Json::objectValue);
    VisitFields(value, [&](const char* name, const auto& member) { object[name] = ToJsonValue(member, options); });
    return object;
  }
}

struct JsonReader {
  std::string error;  // first error, with the member path
  std::string path = "$";

  bool Fail(const std::string& what) {
    if (error.empty()) error = path + ": " + what;
    return false;
  }

  template <typename T>
  bool Read(const Json::Value& json, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!json.isBool()) return Fail("expected true or false");
      out = json.asBool();
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw{};
      if (!Read(json, raw)) return false;
      out = static_cast<T>(raw);
      return true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      if (!json.isInt64()) return Fail("expected an integer");
      const Json::Int64 v = json.asInt64();
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return Fail("integer out of range");
      out = static_cast<T>(v);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      if (!json.isUInt64()) return Fail("expected an unsigned integer");
      const Json::UInt64 v = json.asUInt64();
      if (v > std::numeric_limits<T>::max()) return Fail("integer out of range");
      out = static_cast<T>(v);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!json.isNumeric() || json.isBool()) return Fail("expected a number");
      out = static_cast<T>(json.asDouble());
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!json.isString()) return Fail("expected a string");
      out = json.asString();
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!json.isArray()) return Fail("expected an array");
      out.clear();
      out.resize(json.size());
      for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
        typename T::value_type element{};
        const std::string saved = path;
        path += "[" + std::to_string(i) + "]";
        if (!Read(json[i], element)) return false;
        path = saved;
        out[i] = std::move(element);
      }
      return true;
    } else if constexpr (IsStdArray<T>::value || std::is_array_v<T>) {
      constexpr std::size_t n = IsStdArray<T>::value ? std::tuple_size<T>::value : std::extent_v<T>;
      if (!json.isArray() || json.size() != n) return Fail("expected an array of " + std::to_string(n));
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        const std::string saved = path;
        path += "[" + std::to_string(i) + "]";
        if (!Read(json[i], out[i])) return false;
        path = saved;
      }
      return true;
    } else if constexpr (kIsRaw<T>) {
      if (!json.isNull()) return Fail("a raw-data buffer cannot be given in JSON");
      return true;
    } else {
      if (!json.isObject()) return Fail("expected an object");
      std::size_t known = 0;
      bool ok = true;
      VisitFields(out, [&](const char* name, auto& member) {
        if (!ok || !json.isMember(name)) return;
        ++known;
        const std::string saved = path;
        path += std::string(".") + name;
        ok = Read(json[name], member);
        path = saved;
      });
      if (!ok) return false;
      if (known != json.size()) {
        for (const std::string& key : json.getMemberNames()) {
          bool found = false;
          VisitFields(out, [&](const char* name, auto&) { found = found || key == name; });
          if (!found) return Fail("unknown member \"" + key + "\"");
        }
      }
      return true;
    }
  }
};

}  // namespace detail

template <typename T>
Json::Value ToJson(const T& value, const JsonOptions& options = {}) {
  return detail::ToJsonValue(value, options);
}

// One line of compact JSON.
inline std::string ToJsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Parses JSON text; on failure returns false and sets *error.
inline bool ParseJson(const std::string& text, Json::Value& out, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) {
    if (error != nullptr) *error = errors;
    return false;
  }
  return true;
}

// Reads value from JSON (see the header comment); on failure returns false and sets *error.
template <typename T>
bool FromJson(const Json::Value& json, T& value, std::string* error) {
  detail::JsonReader reader;
  if (reader.Read(json, value)) return true;
  if (error != nullptr) *error = reader.error;
  return false;
}

}  // namespace fields
