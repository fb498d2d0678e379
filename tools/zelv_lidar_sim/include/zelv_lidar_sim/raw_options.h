// Command-line options of the emulator's raw-data side (RawStreamModule).
#pragma once

#include <string>

#include "zelv_lidar_sim/raw_stream.h"
#include "zelv_lidar_sim/sim_options.h"

namespace zelv_sim {

// Takes the --raw-* options out of argv (argc shrinks; the others stay in order for parse_sim_options) and fills
// *options. kError leaves a reason in *error; kRun otherwise (--help is left for parse_sim_options).
ParseResult parse_raw_options(int* argc, char** argv, RawStreamOptions* options, std::string* error);

// The --help lines of those options.
std::string raw_usage();

}  // namespace zelv_sim
