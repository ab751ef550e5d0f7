#include "tarnwick/vehicle/tyre.h"

#include <cmath>

#include "tarnwick/base/fatal.h"
#include "tarnwick/vehicle/vehicle_spec.h"

namespace tarnwick::vehicle {

TyreShape TyreShape::make(float c, float e) {
  if (!(c > 1.0f && c < 2.0f && e < 1.0f)) {
    fatal("no peak with C {} and E {}", spec::format_number(c), spec::format_number(e));
  }
  // The peak of sin(C atan(u)) is where C atan(u) = pi/2.
  const double target = std::tan(static_cast<double>(1.5707964f / c));
  const double ed = e;
  double lo = 0.0, hi = 10000.0;
  for (int i = 0; i < 80; ++i) {
    const double m = (lo + hi) / 2.0;
    if (target > m - ed * (m - std::atan(m))) {
      lo = m;
    } else {
      hi = m;
    }
  }
  return TyreShape{static_cast<float>((lo + hi) / 2.0), c, e};
}

float TyreShape::curve(float x) const {
  const float bx = b * x;
  return std::sin(c * std::atan(bx - e * (bx - std::atan(bx))));
}

}  // namespace tarnwick::vehicle
