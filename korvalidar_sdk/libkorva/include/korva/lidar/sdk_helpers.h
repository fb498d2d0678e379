// Two helpers of the library that it does not call itself. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace korva::lidar {

// Reads an angle file: the first line is skipped, then lines "id,first,second" (an integer and two floats) go
// into `angles` by id, the first entry of an id kept; a line shorter than 5 characters ends the reading, a line
// that does not hold the three fields is skipped. 0, or 1 after printing "cannot open the angle file, please
// check: <path>" when the file cannot be read.
int LoadAngleFile(const std::string& path, std::map<int, std::pair<float, float>>* angles);

// Mode 1: the local time now as "%FT%T%z" with a colon before the zone's minutes (2024-01-02T03:04:05+01:00),
// result 0. Any other mode: -1, `text` untouched.
int LocalTimeText(int mode, std::string* text);

}  // namespace korva::lidar
