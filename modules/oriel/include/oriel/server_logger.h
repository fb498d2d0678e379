// The server's process-wide platform logger: context "main", description "cm sample context", level verbose.
// Created during static initialisation, before main runs; used by every platform line of the server.
#pragma once

#include "ara/log/logger.h"

namespace oriel {

ara::log::Logger& ServerLogger();

}  // namespace oriel
