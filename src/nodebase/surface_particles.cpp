/*
 * Turns a particle's id and weights into a point on a mesh. The object form only unpacks a polygon
 * object into arrays; the array form decodes the id, blends three corners in object space, then
 * applies the matrix. The particle moves even without a view, since only the drawing depends on
 * one.
 */
#include "nodebase/surface_particles.h"

#include <cmath>

#include "host/host.h"
#include "nodebase/particle_index.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }
Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }

}  // namespace

Vec3D<double> GetSurfaceWeights(const TolumParticle& p) {
  // Preset because the lookup leaves it alone when the property is absent.
  Vec3D<double> w(0.5, 0.5, 0.5);
  p.GetVectorIfPresent(kSurfaceWeightsProperty, w);
  return w;
}

void AttachParticleToObject(TolumParticle& p, BaseDraw* bd, Bool normal, PolygonObject* object,
                            const SVector* cornerNormals) {
  if (!object) return;
  AttachParticleToPolygon(p, bd, normal, object->GetMg(), object->GetPolygonR(), object->GetPointR(),
                          object->GetPolygonCount(), cornerNormals);
}

void AttachParticleToPolygon(TolumParticle& p, BaseDraw* bd, Bool normal, const Matrix& m, const CPolygon* polygons,
                             const Vector* points, LONG polygonCount, const SVector* cornerNormals) {
  std::int32_t index = -1;
  bool first = false;
  if (!DecodeParticleIndex(p.id, index, first) || index >= polygonCount || !polygons || !points) return;
  const CPolygon& poly = polygons[index];
  const bool quad = poly.c != poly.d;
  // Corners as positions in the polygon (a 0, b 1, c 2, d 3): (a, b, c) or, for the second
  // triangle of a quadrangle, (c, d, a).
  const int corners[3] = {first ? 0 : 2, quad && !first ? 3 : 1, quad && !first ? 0 : 2};
  const LONG ids[4] = {poly.a, poly.b, poly.c, poly.d};
  const Vec3D<double> w = GetSurfaceWeights(p);
  // Weights are not normalised: on corners (0,0,0), (1,0,0), (1,1,0) the default halves give (1,
  // 0.5, 0), not the centroid.
  const Vector s = points[ids[corners[0]]] * w.x + points[ids[corners[1]]] * w.y + points[ids[corners[2]]] * w.z;
  const Vector q = m * s;
  if (bd) {
    // q is already in world space; any other view matrix would transform it, and the normal line
    // below, again.
    bd->SetMatrix_Matrix(nullptr, Matrix());
    bd->DrawHandle(q, 1, 1);
  }
  p.SetPosition(ToVec(q));
  if (!normal) return;
  Vector n;
  if (cornerNormals) {
    const Real weights[3] = {w.x, w.y, w.z};
    for (int k = 0; k < 3; ++k) {
      // Triangles take four entries too. Id -3 gives index 2 and corners 2, 3, 0, so entries 10,
      // 11 and 8.
      const SVector& c = cornerNormals[std::size_t(index) * 4 + std::size_t(corners[k])];
      n += Vector(c.x, c.y, c.z) * weights[k];
    }
  } else {
    const Vector& a = points[poly.a];
    const Vector& b = points[poly.b];
    const Vector& c = points[poly.c];
    const Vector& d = points[poly.d];
    // The cross product of the diagonals gives both halves of a quadrangle the same normal.
    n = quad ? (c - a) % (d - b) : (b - a) % (c - a);
  }
  n = n.GetNormalized();
  if (bd) bd->DrawLine(q, q + m.TransformVector(n) * 5.0, 0);
  p.SetVectorIfPresent(ToVec(n), kSurfaceNormalProperty);
}

void DrawPointHandle(const TolumParticle& p, BaseDraw* bd) {
  // Sets no matrix, so the view must still hold the identity, as AttachParticleToPolygon leaves
  // it.
  if (bd) bd->DrawHandle(ToVector(p.GetPosition()), 1, 1);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
