#include "host/color_transform.h"

#include <cmath>

namespace {

Real ToSrgb(Real c) {
  const Real a = std::abs(c);
  const Real r = a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1.0 / 2.4) - 0.055;
  return std::copysign(r, c);
}

Real ToLinear(Real c) {
  const Real a = std::abs(c);
  const Real r = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
  return std::copysign(r, c);
}

}  // namespace

Vector TransformColor(const Vector& v, LONG transformation) {
  switch (transformation) {
    case COLORSPACETRANSFORMATION_LINEAR_TO_SRGB:
      return Vector(ToSrgb(v.x), ToSrgb(v.y), ToSrgb(v.z));
    case COLORSPACETRANSFORMATION_SRGB_TO_LINEAR:
      return Vector(ToLinear(v.x), ToLinear(v.y), ToLinear(v.z));
    default:
      return v;
  }
}
