/*
 * Finds when a sphere moving along a displacement first meets a triangle. The triangle sweep tests
 * the plane first, because no part of the triangle can be touched before its plane is. A contact
 * inside the triangle settles it; otherwise the three edges are swept, and a hit past an edge's
 * end becomes a corner sweep. The caller's best time and normal are handed down by reference, and
 * the edge and corner sweeps write them only on success.
 */
#include "utilities/swept_sphere.h"

#include <cmath>

namespace {

Vector UnitOrZero(const Vector& v) {
  const Real length = v.GetLength();
  return length == 0.0 ? Vector() : v * (1.0 / length);
}

}  // namespace

Bool CollisionTriangle::Contains(const Vector& p) const {
  // Each cross product leans along the normal when p is on the inner side of that edge. Height
  // above the plane cancels out, so p need not lie in it.
  return Dot(normal, Cross(b - a, p - a)) >= 0.0 && Dot(normal, Cross(c - b, p - b)) >= 0.0 &&
         Dot(normal, Cross(a - c, p - c)) >= 0.0;
}

LONG CollisionTriangle::ClosestPoint(const Vector& p, Vector& q) const {
  const Vector* from[3] = {&c, &a, &b};
  const Vector* to[3] = {&a, &b, &c};
  const Vector* corner = nullptr;
  for (int edge = 0; edge < 3; ++edge) {
    const Vector& start = *from[edge];
    const Vector e = *to[edge] - start;
    const Vector w = p - start;
    // The cross product points out of the triangle, so a positive value puts p beyond this edge.
    // For p (2, -1, 0) and the edge (0, 0, 0) to (4, 0, 0), s is 8 / 16 = 0.5 and q is (2, 0, 0).
    if (static_cast<float>(Dot(Cross(e, normal), w)) > 0.0f) {
      const float s = static_cast<float>(Dot(w, e) / Dot(e, e));
      if (s >= 0.0f && s <= 1.0f) {
        q = start + e * static_cast<Real>(s);
        return edge + 1;
      }
      corner = s > 1.0f ? to[edge] : from[edge];
    }
  }
  if (corner != nullptr) {
    q = *corner;
    return corner == &a ? 4 : corner == &b ? 5 : 6;
  }
  const float d = static_cast<float>(Dot(normal, p - a));
  q = p - normal * static_cast<Real>(d);
  return 0;
}

Bool SmallestNonNegativeRoot(float qa, float qb, float qc, float& t) {
  const float disc = qb * qb - 4.0f * qa * qc;
  if (disc < 0.0f) return false;
  const float k = 1.0f / (2.0f * qa);
  const float root = std::sqrt(disc);
  const float r1 = (root - qb) * k;
  const float r2 = (-qb - root) * k;
  const float hi = r1 >= r2 ? r1 : r2;
  const float lo = r1 >= r2 ? r2 : r1;
  // Negated so that NaN fails too: with qa 0, k is infinite and a zero factor becomes NaN. On
  // failure t is left alone.
  if (!(hi >= 0.0f)) return false;
  t = lo >= 0.0f ? lo : hi;
  return true;
}

float NormalizeGetLength(Vector& v) {
  const float length = static_cast<float>(v.GetLength());
  if (length == 0.0f) return 0.0f;
  v *= static_cast<Real>(1.0f / length);
  return length;
}

Bool SweepSpherePlane(const Vector& p, const Vector& v, float r, const Vector& q, const Vector& m, Vector& c,
                      float& t) {
  // Radius less the centre's height, so negative while the sphere is clear. A centre 3 above,
  // radius 1 and a step of -4 give d = -2, s = -4 and t = 0.5.
  const float d = static_cast<float>(Dot(m, q - p) + r);
  const float s = static_cast<float>(Dot(m, v));
  if (d <= 0.0f && s <= -0.0000001f) {
    t = d / s;
    if (t < 0.0f || t > 1.0f) return false;
    c = p + v * static_cast<Real>(t) - m * static_cast<Real>(r);
    return true;
  }
  // Clear of the plane and not approaching it: a slide past is no contact.
  if (d <= 0.0f) return false;
  if (s > 0.0f || d > r) return false;
  t = -d;
  c = p + m * static_cast<Real>(d);
  return true;
}

Bool SweepSphereVertex(const Vector& p, const Vector& v, float r, const Vector& q, Vector& n, float& t) {
  const Vector w = p - q;
  const float squared = static_cast<float>(w.GetSquaredLength());
  const float qc = squared - r * r;
  if (qc >= 0.0f) {
    // A negative best time is a penetration already found, which a contact still ahead cannot
    // beat.
    if (t < 0.0f) return false;
    const float qa = static_cast<float>(v.GetSquaredLength());
    const float qb = static_cast<float>(2.0 * Dot(v, w));
    float tau = 0.0f;
    if (!SmallestNonNegativeRoot(qa, qb, qc, tau) || tau > t) return false;
    const Vector centre = p + v * static_cast<Real>(tau);
    n = UnitOrZero(centre - q);
    t = tau;
    return true;
  }
  const float dist = std::sqrt(squared);
  if (dist - r > t) return false;
  n = dist == 0.0f ? Vector() : w * static_cast<Real>(1.0f / dist);
  t = dist - r;
  return true;
}

Bool SweepSphereEdge(const Vector& p, const Vector& v, float r, const Vector& e0, const Vector& e1, Vector& n,
                     float& t) {
  Vector e = e1 - e0;
  const float length = static_cast<float>(e.GetLength());
  // Without a direction the cylinder test below would take any sphere as inside; the edge is its corner.
  if (length == 0.0f) return SweepSphereVertex(p, v, r, e0, n, t);
  e *= static_cast<Real>(1.0f / length);
  const Vector w = p - e0;
  // Crossing with the unit edge drops movement along it and keeps the perpendicular length, which
  // reduces the sweep to a quadratic against an endless cylinder. Motion parallel to the edge
  // gives qa = 0 and no root.
  const Vector wa = Cross(w, e);
  const Vector va = Cross(v, e);
  const float qc = static_cast<float>(wa.GetSquaredLength() - static_cast<Real>(r) * r);
  if (qc >= 0.0f) {
    if (t < 0.0f) return false;
    const float qa = static_cast<float>(va.GetSquaredLength());
    const float qb = static_cast<float>(2.0 * Dot(va, wa));
    float tau = 0.0f;
    if (!SmallestNonNegativeRoot(qa, qb, qc, tau) || tau > t) return false;
    const Vector centre = p + v * static_cast<Real>(tau);
    const float s = static_cast<float>(Dot(centre - e0, e));
    // The cylinder was hit beyond the edge's end, where only the corner can be touched; t still
    // holds the caller's limit.
    if (s < 0.0f) return SweepSphereVertex(p, v, r, e0, n, t);
    if (s > length) return SweepSphereVertex(p, v, r, e1, n, t);
    n = UnitOrZero(centre - (e0 + e * static_cast<Real>(s)));
    t = tau;
    return true;
  }
  const float s = static_cast<float>(Dot(w, e));
  if (s < 0.0f) return SweepSphereVertex(p, v, r, e0, n, t);
  if (s > length) return SweepSphereVertex(p, v, r, e1, n, t);
  Vector away = p - (e0 + e * static_cast<Real>(s));
  const float d = NormalizeGetLength(away);
  if (d - r > t) return false;
  n = away;
  t = d - r;
  return true;
}

Bool CollisionTriangle::SweepSphere(const Vector& p, const Vector& v, float r, Vector& n, float& t) const {
  Vector contact;
  float tau = 0.0f;
  if (!SweepSpherePlane(p, v, r, a, normal, contact, tau)) return false;
  if (tau > t) return false;
  if (Contains(contact)) {
    t = tau;
    n = normal;
    return true;
  }
  // All three run before the results are combined: short-circuiting would stop at the first edge
  // hit, though a later one may give an earlier time.
  const Bool ab = SweepSphereEdge(p, v, r, a, b, n, t);
  const Bool bc = SweepSphereEdge(p, v, r, b, c, n, t);
  const Bool ca = SweepSphereEdge(p, v, r, c, a, n, t);
  return ab || bc || ca;
}
