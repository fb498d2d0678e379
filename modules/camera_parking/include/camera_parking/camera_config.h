// The camera node's INI configuration: one section per camera ("cam_4" to "cam_7"), read with Boost.PropertyTree
// and checked as a whole before anything starts.
//
// Stateless; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "plat/camera/camera_access_config.h"

namespace camera_parking {

constexpr std::size_t kCameraCount = 4;
constexpr std::uint32_t kFirstCameraId = 4;
constexpr const char* kConfigFileName = "zqm_b_cam_config.ini";
constexpr const char* kConfigDirVariable = "CM_CONFIG_FILE_PATH";
// Largest picture side the node accepts.
constexpr std::uint32_t kMaxImageSide = 8192;

// The required keys of one camera's section.
struct CameraSettings {
  std::uint32_t inputImageWidth = 0;
  std::uint32_t inputImageHeight = 0;
  std::uint32_t outputImageWidth = 0;
  std::uint32_t outputImageHeight = 0;
  std::uint32_t cropTopOffset = 0;
  std::uint32_t cropLeftOffset = 0;
  std::uint32_t encoderGopNumber = 0;
};

// One refused part of the configuration: section and key (empty for the file as a whole) and why.
struct ConfigError {
  std::string section;
  std::string key;
  std::string reason;
};
// "cam_7.encoderGopNumber: missing", or the reason alone for the file.
std::string ToString(const ConfigError& error);

// Section of camera slot i: "cam_" + (i + 4).
std::string SectionName(std::size_t slot);

// The value of the environment variable, or "" when it is not set.
std::string GetEnvOrEmpty(const std::string& name);

// The configuration file: $CM_CONFIG_FILE_PATH + "/zqm_b_cam_config.ini".
std::string ConfigFilePath();

// A whole decimal number of 0 to 4294967295: digits only (no sign, no point, not empty).
std::optional<std::uint32_t> ParseUnsigned32(const std::string& text);

struct CameraConfig {
  boost::property_tree::ptree tree;
  std::array<CameraSettings, kCameraCount> cameras;
};

// Checks every required key of the four sections against the camera table (row i is camera slot i): every key
// present and an unsigned 32-bit number; the input size the table's frame size; sizes non-zero, even and at most
// 8192; crop offsets even and leaving a picture (2 x left < input width, 2 x top < input height); GOP at least 1.
// Every error is returned; on none, *settings holds the four sections.
std::vector<ConfigError> CheckCameraConfig(const boost::property_tree::ptree& tree,
                                           const std::vector<plat::camera::CameraAccessConfig>& table,
                                           std::array<CameraSettings, kCameraCount>* settings);

// The remap files of every camera that names both: readable, holding a map of the input picture's size, every
// value finite (CheckRemapFile); one error per file refused, e.g. cam_4.remapFilePathX: "/maps/x.bin": No such
// file or directory.
std::vector<ConfigError> CheckRemapFiles(const boost::property_tree::ptree& tree,
                                         const std::array<CameraSettings, kCameraCount>& settings);

// Reads the INI file and checks it, remap files included; an unreadable or malformed file is one error.
std::vector<ConfigError> LoadCameraConfig(const std::string& path,
                                          const std::vector<plat::camera::CameraAccessConfig>& table,
                                          CameraConfig* config);

}  // namespace camera_parking
