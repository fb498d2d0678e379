/*
 * Reads a table of two float values per id from a comma-separated file, and formats the current
 * local time with its UTC offset.
 */
#include "korva/lidar/sdk_helpers.h"

#include <cstdio>
#include <ctime>
#include <fstream>

namespace korva::lidar {

int LoadAngleFile(const std::string& path, std::map<int, std::pair<float, float>>* angles) {
  std::ifstream file(path);
  if (!file) {
    std::printf("cannot open the angle file, please check: %s\n", path.c_str());
    return 1;
  }
  std::string line;
  std::getline(file, line);  // the header
  // A line under five characters, the length of "1,2,3", ends the table, so rows after a blank
  // line are not read; a longer line that does not parse is only skipped.
  while (std::getline(file, line) && line.size() >= 5) {
    int id = 0;
    float first = 0.0f;
    float second = 0.0f;
    if (std::sscanf(line.c_str(), "%d,%f,%f", &id, &first, &second) != 3) continue;
    angles->emplace(id, std::make_pair(first, second));  // keeps an id's first entry
  }
  return 0;
}

int LocalTimeText(int mode, std::string* text) {
  if (mode != 1) return -1;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof(buffer), "%FT%T%z", &local);
  std::string result(buffer, length);
  // strftime's %z gives +0800; the colon before the last two digits makes it +08:00.
  if (result.size() >= 2) result.insert(result.size() - 2, ":");
  *text = result;
  return 0;
}

}  // namespace korva::lidar
