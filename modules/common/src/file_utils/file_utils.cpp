/*
 * Reads whole files into memory and turns them into JSON, YAML or raw bytes. Both ReadFile
 * overloads share one template, and the JSON and binary readers build on them; YAML goes through
 * yaml-cpp instead, with its path taken from the program's data directory.
 */
#include "file_utils/file_utils.h"

#include <json/reader.h>
#include <limits.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "ara/log/logging.h"
#include "system_utils/system_utils.h"

namespace common {
namespace {

constexpr std::size_t kPathBufferSize = 4096;

ara::log::Logger& ReadLog() {
  return ara::log::CreateLogger("VIZS", "DIva Sample Project", ara::log::LogLevel::kVerbose);
}
ara::log::Logger& FileLog() { return ara::log::CreateLogger("VIZS", "FileHelper", ara::log::LogLevel::kVerbose); }

// The path in the hint is the parent of the executable's directory, made canonical so that it
// reads without "/../".
void LogCopyHint(ara::log::Logger& log) {
  log.LogInfo() << "Run the \"scp\" command to copy the data folder "
                << "in the viz_sample directory to " << RelativePathToAbsolutePath(GetExecutablePath() + "/../");
}

// Gathers the bytes in a local container and moves it to out only after a complete read. When the
// path cannot be resolved or opened, out is left as it was.
template <typename Container>
int ReadWholeFile(const std::string& path, Container& out) {
  ara::log::Logger& log = ReadLog();
  std::array<char, kPathBufferSize> resolved{};
  static_assert(kPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
  // Fails for a missing file, but also for one behind a directory that may not be searched; each
  // case logs the same message, and a too long path logs its own one before it.
  if (realpath(path.c_str(), resolved.data()) == nullptr) {
    if (errno == ENAMETOOLONG) {
      log.LogError() << path << " is too long.";
    }
    log.LogError() << path << " is not exist.";
    LogCopyHint(log);
    return 1;
  }
  std::ifstream in(resolved.data(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    log.LogError() << "open " << path << " failed.";
    return 1;
  }
  Container content;
  std::array<char, 65536> chunk;
  while (true) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Inserted before the stream is tested, because the last, short read fails and still delivers
    // bytes. A file of 70000 bytes gives 65536 and then 4464.
    content.insert(content.end(), chunk.data(), chunk.data() + in.gcount());
    if (!in) {
      break;
    }
  }
  // End of file sets eof and fail; a read error (EIO, EISDIR, ...) sets bad.
  if (in.bad()) {
    log.LogError() << "read " << path << " failed.";
    out.clear();
    return 1;
  }
  out = std::move(content);
  return 0;
}

}  // namespace

int ReadFile(const std::string& path, std::string& out) { return ReadWholeFile(path, out); }

int ReadFile(const std::string& path, std::vector<char>& out) { return ReadWholeFile(path, out); }

Json::Value ReadJsonFile(const std::string& path) {
  std::string text;
  const int read = ReadFile(path, text);
  // Only a file that was read and is empty stops here. After a failed read the text is empty too
  // and goes on to the parser, which refuses it, so a parse error is logged as well.
  if (read == 0 && text.empty()) {
    FileLog().LogWarn() << "The file is empty. The file is " << path;
    return Json::Value();
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    FileLog().LogError() << "Failed to parse the json file. The file is " << path << errors;
    // A new null value rather than root, which a failed parse may have partly filled.
    return Json::Value();
  }
  return root;
}

YAML::Node ReadYamlFile(const std::string& name) {
  const std::string path = GetDataFilePath(name);
  try {
    return YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    ara::log::Logger& log = FileLog();
    log.LogError() << "Failed to read the YAML file! The file path is " << path;
    LogCopyHint(log);
    return YAML::Node();
  }
}

std::vector<char> ReadBinaryDataFile(const std::string& path) {
  std::vector<char> data;
  // A failed read has already been logged by ReadWholeFile, so the warning is kept for files that
  // really are empty.
  if (ReadFile(path, data) == 0 && data.empty()) {
    FileLog().LogWarn() << "The file is empty. The file is " << path;
  }
  return data;
}

}  // namespace common
