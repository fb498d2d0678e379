// calder_right, calder_left: the Korva LiDAR server, one program built once per LiDAR. CALDER_SERVICE names the
// build's description in korva_server/service_variants.h.
#include "ara/log/logging.h"
#include "korva_server/console_streams.h"
#include "korva_server/korva_lidar.h"
#include "korva_server/lidar_front.h"
#include "korva_server/server_main.h"
#include "korva_server/service_variants.h"

#ifndef CALDER_SERVICE
#error "CALDER_SERVICE must name the build, e.g. korva_server::CalderRightService"
#endif

namespace {

// Built during static initialisation; neither touches the middleware (the port is built by main).
ara::log::Logger& main_logger = ara::log::CreateLogger("main", "cm sample context", ara::log::LogLevel::kVerbose);
korva_server::KorvaLidar korva_lidar(&korva_server::MakeSkeletonPort<CALDER_SERVICE>, CALDER_SERVICE::kPortName);

}  // namespace

int main(int argc, char** argv) {
  (void)main_logger;  // the program's own lines go to standard output and standard error
  // A reader of either that takes nothing must not hold up the server: printf's lines go through the line queues.
  (void)korva_server::RouteStandardStreamsThroughLineQueues();  // without them, stdio writes as before
  korva_server::SdkFront lidar;
  return korva_server::RunServer(korva_server::MakeServerVariant<CALDER_SERVICE>(), korva_lidar, lidar, argc, argv);
}
