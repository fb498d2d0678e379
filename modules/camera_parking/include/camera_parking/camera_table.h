// The fixed camera table that the node hands to the camera library: cameras 4 to 7, 1920 x 1080 NV12.
#pragma once

#include <vector>

#include "plat/camera/camera_access_config.h"

namespace camera_parking {

// Built during static initialisation; row i is camera slot i. Read-only.
const std::vector<plat::camera::CameraAccessConfig>& CameraTable();

}  // namespace camera_parking
