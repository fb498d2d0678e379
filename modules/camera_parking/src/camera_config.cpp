/*
 * Turns an ini file into checked per-camera settings, or into a list of errors saying which
 * section and key are wrong and why. LoadCameraConfig parses the file, passes the tree and the
 * camera table to CheckCameraConfig, and checks the remap files only once the values have passed,
 * because those checks need the input sizes. Value problems are gathered across the cameras, so
 * one start attempt can show several. Results are written out only when the error list is empty.
 * The functions share no mutable state; slots index settings and table rows alike, while section
 * names carry the camera id.
 */
#include "camera_parking/camera_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <locale>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>

#include "camera_parking/remap_file.h"

namespace camera_parking {
namespace {

// Ties an ini key to the field it fills, so that one loop can read the settings through member
// pointers.
struct KeyOf {
  const char* name;
  std::uint32_t CameraSettings::*member;
};

// A key listed here becomes mandatory in each camera section and is parsed as a 32-bit number;
// limits on its value need their own test in CheckValues.
constexpr KeyOf kRequiredKeys[] = {
    {"inputImageWidth", &CameraSettings::inputImageWidth},
    {"inputImageHeight", &CameraSettings::inputImageHeight},
    {"outputImageWidth", &CameraSettings::outputImageWidth},
    {"outputImageHeight", &CameraSettings::outputImageHeight},
    {"cropTopOffset", &CameraSettings::cropTopOffset},
    {"cropLeftOffset", &CameraSettings::cropLeftOffset},
    {"encoderGopNumber", &CameraSettings::encoderGopNumber},
};

// Checks of one complete section; errors appended.
void CheckValues(const std::string& section, const CameraSettings& s, const plat::camera::CameraAccessConfig& row,
                 std::vector<ConfigError>* errors) {
  const auto add = [&](const char* key, const std::string& reason) { errors->push_back({section, key, reason}); };
  // Zero needs its own test because it passes the even test. The result lets the comparison with
  // the camera's frame be skipped for a size already reported, which avoids a second error for the
  // same key.
  const auto size = [&](const char* key, std::uint32_t value) {
    if (value == 0 || value % 2 != 0 || value > kMaxImageSide) {
      add(key, std::to_string(value) + " is not an even size of 2 to " + std::to_string(kMaxImageSide));
      return false;
    }
    return true;
  };
  const bool width_ok = size("inputImageWidth", s.inputImageWidth);
  const bool height_ok = size("inputImageHeight", s.inputImageHeight);
  size("outputImageWidth", s.outputImageWidth);
  size("outputImageHeight", s.outputImageHeight);
  // The media engines read the camera's own buffer with the input size.
  if (width_ok && s.inputImageWidth != row.width) {
    add("inputImageWidth", std::to_string(s.inputImageWidth) + " is not the camera's frame width " +
                               std::to_string(row.width));
  }
  if (height_ok && s.inputImageHeight != row.height) {
    add("inputImageHeight", std::to_string(s.inputImageHeight) + " is not the camera's frame height " +
                                std::to_string(row.height));
  }
  // The offset counts twice against the width, so for a width of 1920 an offset of 958 passes
  // (1916) and 960 is refused (1920). The doubling is done in 64 bits, since 2147483648 doubled in
  // 32 bits would wrap to 0 and pass.
  if (s.cropLeftOffset % 2 != 0) {
    add("cropLeftOffset", std::to_string(s.cropLeftOffset) + " is odd");
  } else if (2 * std::uint64_t{s.cropLeftOffset} >= s.inputImageWidth) {
    add("cropLeftOffset", "2 x " + std::to_string(s.cropLeftOffset) + " leaves no column of the input width " +
                              std::to_string(s.inputImageWidth));
  }
  if (s.cropTopOffset % 2 != 0) {
    add("cropTopOffset", std::to_string(s.cropTopOffset) + " is odd");
  } else if (2 * std::uint64_t{s.cropTopOffset} >= s.inputImageHeight) {
    add("cropTopOffset", "2 x " + std::to_string(s.cropTopOffset) + " leaves no row of the input height " +
                             std::to_string(s.inputImageHeight));
  }
  if (s.encoderGopNumber == 0) add("encoderGopNumber", "0 is not a GOP length (at least 1)");
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  // Blank text must leave here: substr with a start of npos would throw.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

// The parser's refusal with its line, and for a duplicate key or section what is doubled, read from the file:
// "line 9: duplicate key name inputImageWidth in section cam_5".
std::string DescribeParseError(const std::string& path, const boost::property_tree::ini_parser_error& error) {
  std::string text = error.message();
  if (error.line() == 0) return text;
  text = "line " + std::to_string(error.line()) + ": " + text;
  std::ifstream in(path);
  std::string section;
  std::string line;
  for (unsigned long number = 1; std::getline(in, line); ++number) {
    const std::string trimmed = Trimmed(line);
    if (number == error.line()) {
      // These are compared with the parser's exact message texts; any other message keeps just its
      // line number.
      if (error.message() == "duplicate key name") {
        text += " " + Trimmed(trimmed.substr(0, trimmed.find('='))) + " in section " + section;
      } else if (error.message() == "duplicate section name" && trimmed.size() > 2) {
        text += " " + Trimmed(trimmed.substr(1, trimmed.size() - 2));
      }
      break;
    }
    // Remembers the latest section header above the refused line, which is the section a duplicate
    // key belongs to.
    if (!trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']') {
      section = Trimmed(trimmed.substr(1, trimmed.size() - 2));
    }
  }
  return text;
}

}  // namespace

// An empty section marks an error of the whole file, an empty key one of the whole section. A full
// error reads like "cam_5.cropTopOffset: 3 is odd".
std::string ToString(const ConfigError& error) {
  if (error.section.empty()) return error.reason;
  if (error.key.empty()) return error.section + ": " + error.reason;
  return error.section + "." + error.key + ": " + error.reason;
}

std::string SectionName(std::size_t slot) { return "cam_" + std::to_string(slot + kFirstCameraId); }

std::string GetEnvOrEmpty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

std::string ConfigFilePath() { return GetEnvOrEmpty(kConfigDirVariable) + "/" + kConfigFileName; }

// Digits only: signs, blanks and decimal points are refused, leading zeros are accepted. Ten
// characters suffice for 4294967295 and keep the sum at most 9999999999, which cannot overflow 64
// bits; 4294967296 is then refused by the final range test.
std::optional<std::uint32_t> ParseUnsigned32(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The settings are replaced as a whole or left untouched, and may be null when just the errors are
// wanted. The node's run also calls this on the tree it is given.
std::vector<ConfigError> CheckCameraConfig(const boost::property_tree::ptree& tree,
                                           const std::vector<plat::camera::CameraAccessConfig>& table,
                                           std::array<CameraSettings, kCameraCount>* settings) {
  std::vector<ConfigError> errors;
  std::array<CameraSettings, kCameraCount> read{};
  for (std::size_t slot = 0; slot < kCameraCount; ++slot) {
    const std::string section = SectionName(slot);
    const auto child = tree.get_child_optional(section);
    if (!child) {
      errors.push_back({section, "", "section missing"});
      continue;
    }
    bool complete = true;
    for (const KeyOf& key : kRequiredKeys) {
      // Fetched as text so that the error can quote it, and because stream extraction into an
      // unsigned type would accept "-1".
      const auto text = child->get_optional<std::string>(key.name);
      if (!text) {
        errors.push_back({section, key.name, "missing"});
        complete = false;
        continue;
      }
      const auto value = ParseUnsigned32(*text);
      if (!value) {
        errors.push_back({section, key.name, "'" + *text + "' is not an unsigned number of 0 to 4294967295"});
        complete = false;
        continue;
      }
      read[slot].*key.member = *value;
    }
    // Fields not read are still 0 and would draw misleading range errors on top of the real one.
    if (!complete) continue;
    if (slot >= table.size()) {
      errors.push_back({section, "", "no camera of the table for this section"});
      continue;
    }
    CheckValues(section, read[slot], table[slot], &errors);
  }
  if (errors.empty() && settings != nullptr) *settings = read;
  return errors;
}

// Expects settings that CheckCameraConfig has accepted, as each remap file is checked against its
// camera's input size.
std::vector<ConfigError> CheckRemapFiles(const boost::property_tree::ptree& tree,
                                         const std::array<CameraSettings, kCameraCount>& settings) {
  std::vector<ConfigError> errors;
  for (std::size_t slot = 0; slot < kCameraCount; ++slot) {
    const std::string section = SectionName(slot);
    const auto x = tree.get_optional<std::string>(section + ".remapFilePathX");
    const auto y = tree.get_optional<std::string>(section + ".remapFilePathY");
    if (!x || !y) continue;  // no undistortion for this camera
    const std::pair<const char*, std::string> files[] = {{"remapFilePathX", *x}, {"remapFilePathY", *y}};
    for (const auto& [key, path] : files) {
      // A returned value is the reason for refusal; an empty optional means the file passed.
      if (const auto why = CheckRemapFile(path, settings[slot].inputImageWidth, settings[slot].inputImageHeight)) {
        errors.push_back({section, key, "\"" + path + "\": " + *why});
      }
    }
  }
  return errors;
}

std::vector<ConfigError> LoadCameraConfig(const std::string& path,
                                          const std::vector<plat::camera::CameraAccessConfig>& table,
                                          CameraConfig* config) {
  // A FIFO would hold the start in its open until a writer came; a directory reads as a parse error.
  if (struct stat info {}; ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // A path that stat cannot examine does not end here; the parser then reports it as unreadable.
    return {ConfigError{"", "", "cannot read " + path + ": not a regular file"}};
  }
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree, std::locale());
  } catch (const boost::property_tree::ini_parser_error& error) {
    return {ConfigError{"", "", "cannot read " + path + ": " + DescribeParseError(path, error)}};
  }
  std::array<CameraSettings, kCameraCount> settings{};
  std::vector<ConfigError> errors = CheckCameraConfig(tree, table, &settings);
  // After a failed value check the settings are still all zero, so the remap files would be
  // measured against a 0 x 0 image.
  if (errors.empty()) errors = CheckRemapFiles(tree, settings);
  if (errors.empty() && config != nullptr) {
    // The tree is moved out only after its last use, and keeps keys the settings lack, such as the
    // remap paths.
    config->tree = std::move(tree);
    config->cameras = settings;
  }
  return errors;
}

}  // namespace camera_parking
