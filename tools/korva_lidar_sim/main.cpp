// korva_lidar_sim: a Korva LiDAR emulator on loopback (see "korva_lidar_sim help").
#include "korva_lidar_sim/command.h"

int main(int argc, char** argv) { return korva_sim::RunCommandLine(argc, argv); }
