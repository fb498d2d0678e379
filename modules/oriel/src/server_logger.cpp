#include "oriel/server_logger.h"

#include "ara/log/logging.h"

namespace oriel {

ara::log::Logger& ServerLogger() {
  static ara::log::Logger& logger = ara::log::CreateLogger("main", "cm sample context", ara::log::LogLevel::kVerbose);
  return logger;
}

namespace {

// Creates the logger during static initialisation.
[[maybe_unused]] ara::log::Logger& kStaticLogger = ServerLogger();

}  // namespace

}  // namespace oriel
