/*
 * Finds where a ray meets the polygons of one object. Init copies the polygons into a list of
 * triangles, Intersect tests a ray against that list and keeps the hits sorted by distance, and
 * GetIntersection hands them out by number, nearest first. Because the points are copied, later
 * changes to the object show up after another Init, and each Intersect replaces the hits of the
 * one before.
 */
#include "host/ray_collider.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "host/variable_tags.h"

namespace {

bool Finite(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

Vector Unit(const Vector& v) {
  const Real l = v.GetLength();
  return l > 0.0 && std::isfinite(l) ? v * (1.0 / l) : Vector();
}

}  // namespace

GeRayCollider* GeRayCollider::Alloc() { return new (std::nothrow) GeRayCollider(); }

void GeRayCollider::Free(GeRayCollider*& rc) {
  delete rc;
  rc = nullptr;
}

Bool GeRayCollider::Init(BaseObject* goal, Bool) {
  ready_ = false;
  triangles_.clear();
  hits_.clear();
  auto* poly = dynamic_cast<PolygonObject*>(goal);
  if (!poly) return FALSE;
  const LONG pointCount = poly->GetPointCount();
  const Vector* points = poly->GetPointR();
  const CPolygon* polygons = poly->GetPolygonR();
  const auto* normals = dynamic_cast<const NormalTag*>(poly->GetTag(Tnormal));
  const LONG records = normals ? normals->GetDataCount() : 0;
  auto inside = [&](LONG i) { return i >= 0 && i < pointCount; };
  for (LONG j = 0; j < poly->GetPolygonCount(); ++j) {
    const CPolygon& c = polygons[j];
    // A polygon with an index outside the points is left out, but j still counts it, so the
    // numbers reported match the object's own.
    if (!inside(c.a) || !inside(c.b) || !inside(c.c) || !inside(c.d)) continue;
    NormalStruct corner{};
    const bool hasNormals = j < records;
    if (hasNormals) corner = normals->Get(j);
    Triangle first;
    first.p[0] = points[c.a], first.p[1] = points[c.b], first.p[2] = points[c.c];
    first.n[0] = corner.a, first.n[1] = corner.b, first.n[2] = corner.c;
    first.polygon = j;
    // Counted from 1 so that the sign can tell the halves of a quad apart: polygon 4 gives 5 for
    // a, b, c and -5 for c, d, a.
    first.signedId = j + 1;
    first.cornerNormals = hasNormals;
    first.face = Unit(Cross(first.p[1] - first.p[0], first.p[2] - first.p[0]));
    triangles_.push_back(first);
    if (c.c == c.d) continue;
    Triangle second;
    second.p[0] = points[c.c], second.p[1] = points[c.d], second.p[2] = points[c.a];
    second.n[0] = corner.c, second.n[1] = corner.d, second.n[2] = corner.a;
    second.polygon = j;
    second.signedId = -(j + 1);
    second.cornerNormals = hasNormals;
    second.face = Unit(Cross(second.p[1] - second.p[0], second.p[2] - second.p[0]));
    triangles_.push_back(second);
  }
  ready_ = true;
  return TRUE;
}

Bool GeRayCollider::Intersect(const Vector& origin, const Vector& direction, Real length, Bool onlyTest) {
  hits_.clear();
  if (!ready_ || !Finite(origin) || !Finite(direction)) return FALSE;
  const Vector d = Unit(direction);
  // The negated comparison also refuses a NaN length.
  if (d.GetLength() == 0.0 || !(length >= 0.0)) return FALSE;
  struct Found {
    Real t;
    std::size_t triangle;
    Real u, v;
  };
  std::vector<Found> found;
  for (std::size_t i = 0; i < triangles_.size(); ++i) {
    const Triangle& tri = triangles_[i];
    // Moller-Trumbore: origin + t d = p0 + u (p1 - p0) + v (p2 - p0).
    const Vector e1 = tri.p[1] - tri.p[0], e2 = tri.p[2] - tri.p[0];
    const Vector h = Cross(d, e2);
    const Real det = Dot(e1, h);
    // Parallel to the plane, or a triangle without area. A negative determinant passes, so back
    // sides are hit too.
    if (det == 0.0 || !std::isfinite(det)) continue;
    const Real inv = 1.0 / det;
    const Vector s = origin - tri.p[0];
    const Real u = Dot(s, h) * inv;
    if (u < 0.0 || u > 1.0) continue;
    const Vector q = Cross(s, e1);
    const Real v = Dot(d, q) * inv;
    if (v < 0.0 || u + v > 1.0) continue;
    const Real t = Dot(e2, q) * inv;
    if (!(t >= 0.0) || t > length) continue;
    found.push_back({t, i, u, v});
    // Enough for a yes or no; the one hit kept need not be the nearest.
    if (onlyTest) break;
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.t < b.t; });
  hits_.reserve(found.size());
  for (const Found& f : found) {
    const Triangle& tri = triangles_[f.triangle];
    GeRayColResult r;
    r.distance = f.t;
    r.hitpos = origin + d * f.t;
    r.face_id = tri.polygon;
    r.tri_face_id = tri.signedId;
    // Weights of the triangle's three corners in stored order, so for a quad's second half x
    // belongs to c, y to d and z to a.
    r.barrycoords = Vector(1.0 - f.u - f.v, f.u, f.v);
    r.f_normal = tri.face;
    r.s_normal = tri.face;
    if (tri.cornerNormals) {
      const Vector blended = Unit(tri.n[0] * r.barrycoords.x + tri.n[1] * r.barrycoords.y + tri.n[2] * r.barrycoords.z);
      // Corner normals that cancel out leave the face normal in place.
      if (blended.GetLength() > 0.0) r.s_normal = blended;
    }
    r.backface = Dot(d, tri.face) > 0.0;
    hits_.push_back(r);
  }
  return hits_.empty() ? FALSE : TRUE;
}

Bool GeRayCollider::GetIntersection(LONG number, GeRayColResult* res) const {
  if (!res || number < 0 || number >= LONG(hits_.size())) return FALSE;
  *res = hits_[std::size_t(number)];
  return TRUE;
}
