/*
 * Helpers the subcommands share: error lines, option parsing, parent directories and address
 * checks. The functions that can fail return false and leave the reason in an output argument or
 * on stderr, or, for the address parsers, just leave the output untouched. The subcommand name
 * reaches ParseCommand as argv[0], which the Boost parser skips, so options start at argv[1].
 */
#include "korva_lidar_sim/options.h"

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "korva_lidar_sim/command.h"

namespace korva_sim {

void PrintError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "korva_lidar_sim %s: %s\n", command.c_str(), message.c_str());
}

bool ParseCommand(int argc, char** argv, const po::options_description& options, const std::string& usage_line,
                  po::variables_map* values, int* exit_status, po::parsed_options* parsed) {
  const std::string command = argc > 0 ? argv[0] : "";
  po::options_description all;
  all.add_options()("help,h", "print this help");
  all.add(options);
  try {
    po::parsed_options result = po::command_line_parser(argc, argv).options(all).run();
    po::store(result, *values);
    // Help is handled before notify, so it works even when required options are missing.
    if (values->count("help") != 0) {
      std::cout << "usage: korva_lidar_sim " << command << " " << usage_line << "\n" << all;
      *exit_status = kExitOk;
      return false;
    }
    po::notify(*values);  // checks required options
    if (parsed != nullptr) *parsed = result;
  } catch (const po::error& e) {
    PrintError(command, e.what());
    *exit_status = kExitUsage;
    return false;
  }
  return true;
}

bool MakeParentDirectory(const std::string& path, std::string* error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "out.pcap" has no parent, so there is nothing to create.
  if (parent.empty()) return true;
  std::error_code made;
  std::filesystem::create_directories(parent, made);
  if (made) {
    *error = "cannot create the directory " + parent.string() + " for " + path + ": " + made.message();
    return false;
  }
  return true;
}

bool ParseLoopbackIPv4(const std::string& text, in_addr* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  if ((ntohl(parsed.s_addr) >> 24) != 127) return false;
  *address = parsed;
  return true;
}

bool ParseMulticastIPv4(const std::string& text, in_addr* address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  if ((ntohl(parsed.s_addr) >> 28) != 0xE) return false;
  *address = parsed;
  return true;
}

}  // namespace korva_sim
