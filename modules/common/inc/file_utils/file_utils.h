// Whole-file readers for configuration and data files. Stateless; callable from any thread.
// Missing or unreadable files are logged (context "VIZS") and give an empty result, never an exception;
// only yaml-cpp's own errors other than an unopenable file reach the caller.
#pragma once

#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace common {

// Reads the whole file into out (replacing it). Returns 0 when read, 1 when the path cannot be
// resolved, the file cannot be opened or a read fails part-way (out is then cleared).
int ReadFile(const std::string& path, std::string& out);
int ReadFile(const std::string& path, std::vector<char>& out);

// Parsed JSON; a null value when the file is empty, unreadable or not valid JSON.
Json::Value ReadJsonFile(const std::string& path);

// Loads GetDataFilePath(name); an empty node when the file cannot be opened. Syntax errors throw
// yaml-cpp's exceptions.
YAML::Node ReadYamlFile(const std::string& name);

// The file's bytes; empty when the file is empty or unreadable.
std::vector<char> ReadBinaryDataFile(const std::string& path);

}  // namespace common
