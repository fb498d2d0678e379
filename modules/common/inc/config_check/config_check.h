// Checks shared by the LiDAR servers' JSON configuration readers. Stateless; callable from any thread.
//
// A server collects every error of its file as text first (RequireKey and its own value checks append to one
// list), then reports them all; the helpers never log and never throw.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace common {

// The value of the environment variable, or "" when it is not set.
std::string GetEnv(const std::string& name);

// The configuration file's root object; std::nullopt after appending the one error that ends a check: "Couldn't
// read the file, check logs" (a file missing, unreadable, not JSON, or an empty object or array) or "Json isn't an
// Object" (another value).
std::optional<Json::Value> ReadConfigObject(const std::string& path, std::vector<std::string>& errors);

// True when the object's value for key is null (also when the key is absent) or an empty array or object.
// root must be an object or null (a caller's bug otherwise, asserted).
bool IsKeyMissing(const Json::Value& root, const std::string& key);

// Appends "Couldn't find: " + key to errors when IsKeyMissing(root, key).
void RequireKey(std::vector<std::string>& errors, const Json::Value& root, const std::string& key);

// One warning per key of the object that is none of `known`, in name order: "unknown key \"<key>\" ignored (the
// keys are: <known, in the given order>)". A misspelt optional key would otherwise leave its default in force
// without a word. root must be an object (a caller's bug otherwise, asserted).
std::vector<std::string> UnknownKeyWarnings(const Json::Value& root, const std::vector<std::string>& known);

// True when inet_pton accepts the whole text as an IPv4 address in dotted form (a text holding a NUL is not one).
bool IsValidIPv4(const std::string& text);

// True when the text holds a control byte (below 0x20, or 0x7F), a NUL included: such a text is no file name or
// address a configuration means, and C interfaces would see only the part before a NUL.
bool HasControlCharacter(const std::string& text);

// True for 0..65535.
bool IsValidPort(int value);

// True when the value is a JSON number holding a whole value that fits an int and IsValidPort accepts it
// (2368 and 2368.0 pass; 2368.5, "2368", -1, 65536 and 4294967296 do not).
bool IsValidPortValue(const Json::Value& value);

}  // namespace common
