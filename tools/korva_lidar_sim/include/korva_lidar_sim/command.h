// korva_lidar_sim is a set of sub-commands ("korva_lidar_sim <command> [options]"). Each sub-command lives in its
// own source file with a Run function declared in commands.h and one line in the table of src/command_table.cpp.
#pragma once

#include <string>
#include <vector>

namespace korva_sim {

// Exit statuses of every sub-command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed (a file, a socket)
constexpr int kExitUsage = 2;    // the command line was refused

struct Command {
  const char* name;
  const char* summary;
  // argv[0] is the sub-command's name; returns the exit status.
  int (*run)(int argc, char** argv);
};

// The sub-commands, in the order "help" lists them.
const std::vector<Command>& Commands();

// Runs the sub-command named by argv[1]; "help", "--help" or none lists them.
int RunCommandLine(int argc, char** argv);

}  // namespace korva_sim
