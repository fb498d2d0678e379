/*
 * Picks the sub-command named by the first argument from the table of Commands() and returns its
 * exit status, or prints the usage.
 */
#include <cstdio>
#include <cstring>

#include "korva_lidar_sim/command.h"

namespace korva_sim {

namespace {
void PrintCommands(FILE* out) {
  std::fprintf(out, "usage: korva_lidar_sim <command> [options]   (korva_lidar_sim <command> --help)\ncommands:\n");
  for (const Command& command : Commands()) std::fprintf(out, "  %-12s %s\n", command.name, command.summary);
}
}  // namespace

int RunCommandLine(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "-h") == 0) {
    PrintCommands(stdout);
    // A bare call is a usage error, though it prints the same list as help.
    return argc < 2 ? kExitUsage : kExitOk;
  }
  for (const Command& command : Commands()) {
    // The command sees its own name as argv[0].
    if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "korva_lidar_sim: unknown command \"%s\"\n", argv[1]);
  PrintCommands(stderr);
  return kExitUsage;
}

}  // namespace korva_sim
