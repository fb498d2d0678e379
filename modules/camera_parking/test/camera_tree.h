// Configuration trees for the camera node's tests: the four sections of the shipped file (1920 x 1080 in, 640 x 480
// out, crop offsets 60 and 40, GOP lengths 30, 25, 30, 60), with keys changed or removed per test.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace camera_parking::testing_tree {

// Keys of one section to set (a value) or remove (nullopt).
using Changes = std::map<std::string, std::optional<std::string>>;

inline boost::property_tree::ptree CameraTree(const std::map<std::uint32_t, Changes>& changes = {}) {
  boost::property_tree::ptree tree;
  const char* gops[] = {"30", "25", "30", "60"};
  for (std::uint32_t id = 4; id < 8; ++id) {
    const std::string section = "cam_" + std::to_string(id);
    Changes keys = {{"inputImageWidth", "1920"},       {"inputImageHeight", "1080"}, {"outputImageWidth", "640"},
                    {"outputImageHeight", "480"},      {"cropTopOffset", "60"},      {"cropLeftOffset", "40"},
                    {"encoderGopNumber", gops[id - 4]}};
    if (const auto found = changes.find(id); found != changes.end()) {
      for (const auto& [key, value] : found->second) keys[key] = value;
    }
    for (const auto& [key, value] : keys) {
      if (value) tree.put(section + "." + key, *value);
    }
  }
  return tree;
}

}  // namespace camera_parking::testing_tree
