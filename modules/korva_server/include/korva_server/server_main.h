// Start-up and stop of the Korva server, for main and for the tests: configuration path and check (lines on
// standard output and standard error), logging, the receive-buffer limit, the library's Init (which returns once
// a first LiDAR packet was recognised), the frame callback and Start, then the application thread, which offers
// the service and sends the queued frames. SIGTERM or SIGINT stop the library, end the application thread and
// withdraw the service once its readers acknowledged what was sent; the status is then 0.
//
// Exit status 1: no configuration path, a missing file, configuration errors, a port that cannot be built (a
// deployment error), a library that did not start (also: a UDP data port that cannot be bound), a failed offer.
#pragma once

#include "korva_server/korva_lidar.h"
#include "korva_server/lidar_front.h"
#include "korva_server/service_variants.h"

namespace korva_server {

// The socket receive buffer asked of the library's source.
constexpr std::uint32_t kReceiveBufferSize = 262144000;

int RunServer(const ServerVariant& variant, KorvaLidar& korva, LidarFront& lidar, int argc, char** argv);

}  // namespace korva_server
