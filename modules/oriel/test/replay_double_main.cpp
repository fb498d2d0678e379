// The server's start-up code over the scripted stand-in of the client library (see scripted_lidar_library.h):
// the program the start-up tests run as a child process. ORIEL_SERVICE names the build.
#include "oriel/server_main.h"
#include "oriel/service_variants.h"
#include "scripted_lidar_library.h"

int main(int argc, char** argv) {
  oriel_test::ScriptedLidarLibrary library(oriel_test::ScriptSettings::FromEnvironment());
  return oriel::RunServer(oriel::MakeServerVariant<ORIEL_SERVICE>(), library, argc, argv);
}
