// A logger created and used during static initialisation, before any InitLogging.
#include "ara/log/logging.h"

namespace {
ara::log::Logger& InitTimeLogger() {
  ara::log::Logger& logger = ara::log::CreateLogger("SINI", "created during static init", ara::log::LogLevel::kInfo);
  logger.LogInfo() << "static init line " << 7;
  return logger;
}
}  // namespace

ara::log::Logger* g_static_init_logger = &InitTimeLogger();
