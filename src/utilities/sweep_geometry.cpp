/*
 * Computes normals, facing, frames and box hits for the sweeps from the arguments alone.
 * QuadNormal feeds IsQuadFacingAway, and both it and the mirrored frame rely on UnitOrZero to turn
 * a degenerate input into a zero vector instead of dividing by zero. RayBoxHit stands apart and
 * narrows one parameter interval axis by axis.
 */
#include "utilities/sweep_geometry.h"

#include "host/base_draw.h"

namespace {

Vector UnitOrZero(const Vector& v) {
  const Real length = v.GetLength();
  return length == 0.0 ? Vector() : v * (1.0 / length);
}

Vector Lerp(const Vector& a, const Vector& b, Real t) { return a + (b - a) * t; }

}  // namespace

Vector QuadNormal(const Vector& a, const Vector& b, const Vector& c, const Vector& d) {
  const bool triangle = c.x == d.x && c.y == d.y && c.z == d.z;
  // The cross product of the diagonals also serves a quad that is not flat; the unit square gives
  // (0, 0, 2) before scaling.
  return UnitOrZero(triangle ? Cross(b - a, c - a) : Cross(b - d, c - a));
}

Bool IsQuadFacingAway(const BaseDraw* view, const Vector& a, const Vector& b, const Vector& c, const Vector& d) {
  if (view == nullptr) return false;
  const Vector n = QuadNormal(a, b, c, d);
  const Vector centre = (a + b + c + d) * 0.25;
  const Vector toFace = UnitOrZero(centre - view->GetMg().off);
  // An edge-on quad, or one without area, gives 0 and does not count as facing away.
  return Dot(n, toFace) > 0.0;
}

Matrix MirroredFrameFromDirection(const Vector& direction) {
  const Vector n = UnitOrZero(direction);
  if (n.x == 0.0 && n.y == 0.0 && n.z == 0.0) return Matrix();
  const Vector reference = (n.x == 0.0 && n.y == 0.0) ? Vector(1, 0, 0) : Vector(0, 0, 1);
  const Vector u = UnitOrZero(Cross(reference, n));
  const Vector w = UnitOrZero(Cross(u, n));
  // u cross n is w, so negating w mirrors the frame: direction (0, 2, 0) gives u = (-1, 0, 0) and
  // w = (0, 0, -1).
  return Matrix(Vector(), u, n, -w);
}

Bool RayBoxHit(const Vector box[2], const BoxRay& ray, float t0, float t1) {
  auto along = [&](int axis, int bound) {
    return static_cast<float>((box[bound][axis] - ray.origin[axis]) * ray.inverse[axis]);
  };
  const int sx = ray.sign[0] != 0 ? 1 : 0, sy = ray.sign[1] != 0 ? 1 : 0, sz = ray.sign[2] != 0 ? 1 : 0;
  float tmin = along(0, sx), tmax = along(0, 1 - sx);
  const float tymin = along(1, sy), tymax = along(1, 1 - sy);
  if (tmin > tymax || tymin > tmax) return false;
  if (tymin > tmin) tmin = tymin;
  if (tymax < tmax) tmax = tymax;
  const float tzmin = along(2, sz), tzmax = along(2, 1 - sz);
  if (tmin > tzmax || tzmin > tmax) return false;
  if (tzmin > tmin) tmin = tzmin;
  if (tzmax < tmax) tmax = tzmax;
  // With t0 = 0 a ray that starts inside the box has a negative tmin and still hits.
  return tmin < t1 && tmax > t0;
}

LONG SourceFace::GetCorner(LONG i) const { return (i >= 0 && i <= 3) ? corners[i] : corners[0]; }

Matrix SweepTools::LerpMatrix(const Matrix& m0, const Matrix& m1, Real t) const {
  return Matrix(Lerp(m0.off, m1.off, t), Lerp(m0.v1, m1.v1, t), Lerp(m0.v2, m1.v2, t), Lerp(m0.v3, m1.v3, t));
}
