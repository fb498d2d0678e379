// Start-up and shutdown of the Zelvar server.
#pragma once

#include "oriel/lidar_library.h"
#include "oriel/service_variants.h"

namespace oriel {

// The server's main: logging, the configuration (first argument, else "config.json" in CM_CONFIG_FILE_PATH)
// and its check, the execution-state report, the library's version lines and log level, the publisher and the
// callback processor, the LiDAR (pcap replay or live UDP), its callbacks and start, the publisher thread.
// The service is offered before the LiDAR is opened; a replay first waits (subscriber_wait_ms) for a reader.
// Returns 1 for a missing or invalid configuration or a service that cannot be offered; once the library reports
// the end of its input (or that it cannot read it) the server stops and closes the LiDAR, lets the publisher send
// what is queued, withdraws the service after the readers' acknowledgments and returns 0. SIGTERM or SIGINT end
// it the same way without sending what is still queued (a second one ends the process at once). A LiDAR that
// cannot be opened, registered or started aborts the process.
int RunServer(const ServerVariant& variant, LidarLibrary& library, int argc, char** argv);

}  // namespace oriel
