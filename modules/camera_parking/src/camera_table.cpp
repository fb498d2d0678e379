/*
 * Holds the fixed settings of the four cameras, ids 4 to 7, in one constant list and hands it out
 * by reference, so callers read the same entries without a copy.
 */
#include "camera_parking/camera_table.h"

namespace camera_parking {
namespace {

const std::vector<plat::camera::CameraAccessConfig> kCameraTable = {
    {"ZORERA_BU18TM41_OX03C10", 4, 200, 20, 1920, 1080, 5, 0, 0, "YUV420_NV12", 0},
    {"ZORERA_BU18TM41_OX03C10", 5, 200, 20, 1920, 1080, 3, 1, 0, "YUV420_NV12", 0},
    {"ZORERA_BU18TM41_OX03C10", 6, 200, 20, 1920, 1080, 5, 2, 0, "YUV420_NV12", 0},
    {"ZORERA_BU18TM41_OX03C10", 7, 200, 20, 1920, 1080, 3, 3, 0, "YUV420_NV12", 0},
};

}  // namespace

const std::vector<plat::camera::CameraAccessConfig>& CameraTable() { return kCameraTable; }

}  // namespace camera_parking
