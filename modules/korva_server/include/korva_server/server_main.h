// Start-up and stop of the Korva server, for main and for the tests: configuration path and check (lines on
// standard output and standard error), logging, the receive-buffer limit, the library's Init (which returns once
// a first LiDAR packet was recognised), the frame callback and Start, then the application thread, which offers
// the service and sends the queued frames. SIGTERM or SIGINT stop the library, end the application thread and
// withdraw the service once its readers acknowledged what was sent; the status is then 0.
//
// Every end once the library's Init began, a stop while it waits for the LiDAR included, prints "Published N
// point-cloud samples (M datagrams)" and then, when any is not zero, one "Not delivered: ..." line with every count
// of what was lost: the library's datagrams by reason, the frames and samples of this program (with their
// datagrams). M and the datagram counts of that line add up to every datagram sent to the data port.
//
// Exit status 1: no configuration path, a missing file, configuration errors, a port that cannot be built (a
// deployment error), a library that did not start (also: a UDP data port that cannot be bound, no angle
// correction from the LiDAR nor from the file), a failed offer.
#pragma once

#include "korva_server/korva_lidar.h"
#include "korva_server/lidar_front.h"
#include "korva_server/service_variants.h"

namespace korva_server {

// The socket receive buffer asked of the library's source.
constexpr std::uint32_t kReceiveBufferSize = 262144000;

int RunServer(const ServerVariant& variant, KorvaLidar& korva, LidarFront& lidar, int argc, char** argv);

}  // namespace korva_server
