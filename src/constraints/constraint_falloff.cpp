/*
 * Turns a position relative to a shape's centre into a falloff weight. SetShape stores reciprocals
 * and squares of the size in a record when parameters are read, and EvaluateFalloffShape works
 * from that record, so a change of size must go through SetupFalloffShape. Set-up does not check
 * sizes; the evaluation tests the ones its shape divides by.
 */
#include "constraints/constraint_falloff.h"

#include <algorithm>
#include <cmath>

#include "core/grid_space.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// With an inner fraction of 0: at or below 0 gives 0, at or above 1 gives 1.
double Clamp01(double v) { return v <= 0.0 ? 0.0 : (v >= 1.0 ? 1.0 : v); }

// False for NaN as well as for zero and negatives, so such a size gives a weight of 0.
bool Positive(double a) { return a > 0.0; }

}  // namespace

void SetupFalloffShape(FalloffShape& r, const Vec3D<double>& a, double k) {
  r.size = a;
  // A zero axis makes infinities here; EvaluateFalloffShape returns before using them.
  r.inverse = Vec3D<double>(1.0 / a.x, 1.0 / a.y, 1.0 / a.z);
  r.squared = Vec3D<double>(a.x * a.x, a.y * a.y, a.z * a.z);
  r.inverseSquared = Vec3D<double>(1.0 / r.squared.x, 1.0 / r.squared.y, 1.0 / r.squared.z);
  r.inner = a * k;
  r.innerSquared = Vec3D<double>(r.inner.x * r.inner.x, r.inner.y * r.inner.y, r.inner.z * r.inner.z);
  r.innerFraction = k;
}

double EvaluateFalloffShape(const FalloffShape& r, const Vec3D<double>& q, std::int32_t shape) {
  const Vec3D<double>& a = r.size;
  switch (shape) {
    case kFalloffEllipsoid: {
      if (!Positive(a.x) || !Positive(a.y) || !Positive(a.z)) return 0.0;
      const Vec3D<double>& s = r.inverseSquared;
      return Clamp01(1.0 - std::sqrt(q.x * q.x * s.x + q.y * q.y * s.y + q.z * q.z * s.z));
    }
    case kFalloffBox: {
      if (!Positive(a.x) || !Positive(a.y) || !Positive(a.z)) return 0.0;
      const double m = std::max({std::abs(q.x) * r.inverse.x, std::abs(q.y) * r.inverse.y, std::abs(q.z) * r.inverse.z});
      if (!(m > 0.0)) return 1.0;
      return m >= 1.0 ? 0.0 : 1.0 - m;
    }
    case kFalloffTorus: {
      if (!Positive(a.y)) return 0.0;
      // Size x is the ring radius and y the tube radius: with 10 and 2, the point (11, 0, 0) lies
      // 1 from the ring and gets 1 - 1 / 2 = 0.5.
      const double ring = std::sqrt(q.x * q.x + q.z * q.z) - a.x;
      return Clamp01(1.0 - std::sqrt(ring * ring + q.y * q.y) * r.inverse.y);
    }
    case kFalloffCylinder: {
      if (!Positive(a.x) || !Positive(a.y) || !Positive(a.z)) return 0.0;
      const double h = (std::abs(q.y) - a.y) * r.inverse.y;
      const double radial = q.x * q.x * r.inverseSquared.x + q.z * q.z * r.inverseSquared.z - 1.0;
      double m;
      // A point outside by one measure only takes that positive measure and ends at 0; the plain
      // minimum would pick the negative one and give it a weight.
      if (radial < 0.0 && 0.0 < h) m = h;
      else if (h < 0.0 && 0.0 < radial) m = radial;
      else m = std::min(radial, h);
      return Clamp01(-m);
    }
    default: {
      if (!Positive(a.x)) return 0.0;
      return 1.0 - std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z) * r.inverse.x;
    }
  }
}

bool QuadricsConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  const std::int32_t shape = handle_.GetLong(kParamShape, 0);
  Vec3D<double> size;
  if (shape == kFalloffSphere) {
    const double radius = handle_.GetDouble(kParamRadius, 0.0);
    size = Vec3D<double>(radius, radius, radius);
  } else {
    size = handle_.GetVector(kParamSize, Vec3D<double>(0.0, 0.0, 0.0));
  }
  domain_ = GetSceneSettings();
  BaseObject* host = GetHostObject();
  // The inverted world matrix takes world positions into the host object's local space.
  SetShape(shape, size, host ? Invert(host->GetMg()) : Matrix());
  return true;
}

void QuadricsConstraint::SetShape(std::int32_t shape, const Vec3D<double>& size, const Matrix& inverse) {
  shape_ = shape;
  inverse_ = inverse;
  SetupFalloffShape(record_, size, 0.0);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
