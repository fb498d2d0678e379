// The optical-centre model of the spinning layouts' distance correction, which the library never enables: the
// laser's optical centre sits `horizontal` metres beside and `vertical` metres above the rotation axis, so a
// distance measured from it differs from the distance to the sensor origin.
#pragma once

#include <cmath>

namespace korva::lidar {

struct OpticalCentre {
  float distance_scale = 1.0f;  // metres per unit of the distances handed in
  float horizontal = 0.012f;    // metres, perpendicular to the beam in the rotation plane
  float vertical = 0.04f;       // metres, along the rotation axis
  float radius = std::sqrt(0.012f * 0.012f + 0.04f * 0.04f);  // of the offset
  float angle = std::atan(0.012f / 0.04f);                     // of the offset from the axis, radians
};

// The distance from the sensor origin of a point `distance` away from the optical centre at
// `elevation_degrees`: the horizontal offset is perpendicular to the beam and adds only its square, the vertical
// one (radius x cos(angle)) also lies along the beam's vertical component.
inline double OpticalCentreDistance(const OpticalCentre& centre, double distance, double elevation_degrees) {
  const double d = distance * centre.distance_scale;
  const double r = centre.radius;
  const double along = r * std::cos(centre.angle) * std::sin(elevation_degrees * M_PI / 180.0);
  return std::sqrt(d * d + r * r + 2.0 * d * along);
}

}  // namespace korva::lidar
