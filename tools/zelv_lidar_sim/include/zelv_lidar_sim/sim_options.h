// Command line of the zelv_lidar_sim program.
#pragma once

#include <string>

#include "zelv_lidar_sim/lidar_sim.h"

namespace zelv_sim {

enum class ParseResult { kRun, kHelp, kError };

// Fills *options from argv[1..argc). kError leaves a reason in *error.
ParseResult parse_sim_options(int argc, const char* const* argv, LidarSimOptions* options, std::string* error);

// The --help text.
std::string sim_usage();

}  // namespace zelv_sim
