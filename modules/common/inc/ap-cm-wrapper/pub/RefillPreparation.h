// Customisation point: how the refill thread of a pool-mode PubWrapper prepares a freshly allocated
// sample before handing it out again (for example reserving capacity, so that filling it does not
// allocate on the publishing thread).
//
// The default does nothing. A data type that needs preparation specialises RefillPreparation in a
// header that every PubWrapper instantiation over that type sees (the LiDAR servers' point-cloud
// specialisation is in oriel/point_cloud_refill.h, which their skeleton wrapper includes).
#pragma once

namespace ap::cm {

template <typename T>
struct RefillPreparation {
  static void Prepare(T& /*value*/) {}
};

}  // namespace ap::cm
