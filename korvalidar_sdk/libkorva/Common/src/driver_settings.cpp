/*
 * Returns the configured real-time priority, or 0 when the environment variable is exactly "1".
 */
#include "korva/lidar/driver_settings.h"

#include <cstdlib>
#include <cstring>

namespace korva::lidar {

int EffectiveRtPriority(int configured) {
  const char* disable = std::getenv("KORVA_DISABLE_RT_PRIORITY");
  if (disable != nullptr && std::strcmp(disable, "1") == 0) return 0;
  return configured;
}

}  // namespace korva::lidar
