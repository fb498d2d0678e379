/*
 * After a loss, holds back H.265 pictures until the next key picture, because the others build on
 * earlier ones.
 */
#include "camera_parking/h265_continuity.h"

namespace camera_parking {

bool H265Continuity::lost() noexcept {
  const bool starts = !withholding_;
  withholding_ = true;
  return starts;
}

bool H265Continuity::admit(bool key_picture) noexcept {
  if (key_picture) {
    withholding_ = false;
    return true;
  }
  if (withholding_) ++withheld_;
  return !withholding_;
}

}  // namespace camera_parking
