// Command-line helpers shared by the sub-commands (Boost.Program_options underneath).
#pragma once

#include <netinet/in.h>

#include <string>

#include <boost/program_options.hpp>

namespace korva_sim {

namespace po = boost::program_options;

// Parses argv (argv[0] is the sub-command) against `options`. --help prints the usage and gives kExitOk in
// `*exit_status`; an error prints "korva_lidar_sim <command>: <reason>" and gives kExitUsage. True when the
// command should run, with the options in `*values` and, when asked, the parsed list in order in `*parsed`.
bool ParseCommand(int argc, char** argv, const po::options_description& options, const std::string& usage_line,
                  po::variables_map* values, int* exit_status, po::parsed_options* parsed = nullptr);

// Prints "korva_lidar_sim <command>: <message>" on standard error.
void PrintError(const std::string& command, const std::string& message);

// Makes the directory of a file to write when it is missing, as `mkdir -p` would; false with the reason in *error.
bool MakeParentDirectory(const std::string& path, std::string* error);

// An IPv4 address in dotted form inside 127.0.0.0/8.
bool ParseLoopbackIPv4(const std::string& text, in_addr* address);
// An IPv4 multicast group (224.0.0.0/4).
bool ParseMulticastIPv4(const std::string& text, in_addr* address);

}  // namespace korva_sim
