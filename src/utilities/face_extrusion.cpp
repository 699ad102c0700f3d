// Extrusions that grow new rings out of one face of an existing polygon object and append them to
// it: along a path, or in steps along the face's turning normal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "host/base_container.h"
#include "host/spline_data.h"
#include "host/variable_tags.h"
#include "utilities/sweep_frames.h"
#include "utilities/sweep_geometry.h"

namespace {

using sweep::CurveValue;
using sweep::UnitOrZero;

// A face of 3 or 4 corners whose corners are points of an object of `pointCount` points.
bool FaceFits(const SourceFace& face, LONG pointCount) {
  if (face.corners == nullptr || (face.count != 3 && face.count != 4)) return false;
  for (LONG k = 0; k < face.count; ++k)
    if (face.corners[k] < 0 || face.corners[k] >= pointCount) return false;
  return true;
}

bool FitsLong(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<LONG>::max(); }

Vector V(Real u, Real v) { return Vector(u, v, 0.0); }

}  // namespace

PolygonObject* SweepTools::ExtrudeFaceAlongPath(PolygonObject* target, const LineObject* path, const SourceFace* face,
                                                const SplineData* scale, const SweepSettings& settings) const {
  if (target == nullptr || path == nullptr || face == nullptr || scale == nullptr) return nullptr;
  const Real fraction = settings.GetReal(SWEEP_FRACTION, 1.0);
  if (!(fraction > 0.0)) return PolygonObject::Alloc(0, 0);
  const LONG p0 = target->GetPointCount(), v0 = target->GetPolygonCount(), m = path->GetPointCount();
  if (!FaceFits(*face, p0) || m < 1) return nullptr;
  const LONG n = face->count;
  const LineEntry* line = path->GetLineR();
  const LONG cut = sweep::CutIndex(line, m, fraction);
  const LONG rings = cut >= 0 ? cut + 1 : m;
  const bool caps = settings.GetLong(SWEEP_CAPS, 1) != 0;
  // Only the rings swept are appended: no empty points or polygons are left behind.
  const std::int64_t pointCount = std::int64_t(p0) + std::int64_t(n) * rings;
  const std::int64_t polygonCount = std::int64_t(v0) + std::int64_t(n) * rings + (caps ? 1 : 0);
  if (!FitsLong(pointCount) || !FitsLong(polygonCount)) return nullptr;

  // The face's corners about its centre, turned into the path's frame.
  const Matrix pathMg = path->GetMg(), pathMi = !pathMg;
  Vector profile[4];
  for (LONG k = 0; k < n; ++k)
    profile[k] = pathMi.TransformVector(target->GetPointR()[face->corners[k]] - face->centre);
  std::vector<Vector> world(static_cast<size_t>(m));
  for (LONG i = 0; i < m; ++i) world[i] = pathMg * path->GetPointR()[i];

  if (!target->ResizeObject(LONG(pointCount), LONG(polygonCount))) return nullptr;
  UVWTag* uvw = nullptr;
  if (settings.GetLong(SWEEP_UVW, 0) != 0) {
    // One record per polygon of the target, at the polygon's own index.
    uvw = UVWTag::Alloc(LONG(polygonCount));
    if (uvw != nullptr) target->InsertTag(uvw);
  }
  Vector* points = target->GetPointW();
  CPolygon* polygons = target->GetPolygonW();
  auto add = [&](LONG& g, const CPolygon& p, const UVWStruct* uv) {
    polygons[g] = p;
    if (uv != nullptr && uvw != nullptr) uvw->SetSlow(g, *uv);
    ++g;
  };

  sweep::PathFrames frames(world.data(), m, settings.GetLong(SWEEP_BASIS_FRAME, 1) != 0, false);
  const bool absolute = settings.GetLong(SWEEP_ABSOLUTE_CURVES, 0) != 0;
  const Real dv = m > 1 ? 1.0 / Real(m - 1) : 0.0, du = 1.0 / Real(n);
  LONG e = p0, g = v0;
  for (LONG i = 0; i < rings; ++i) {
    Matrix frame;
    Real s = 0.0;
    if (i == 0) {
      frame = frames.Start(0);
      s = CurveValue(*scale, 0.0);
    } else {
      frame = frames.Middle(i, i + 1 == m);
      if (i == cut)
        frame = LerpMatrix(frames.Previous(), frame, (fraction - line[i - 1].t) / (line[i].t - line[i - 1].t));
      s = CurveValue(*scale, absolute ? line[i].t : line[i].t / fraction);
    }
    for (LONG k = 0; k < n; ++k) {
      const Vector& l = profile[k];
      points[e + k] = frame.off + frame.v1 * (s * l.x) + frame.v2 * (s * l.y) + frame.v3 * (s * l.z);
    }
    if (i == 0) {
      // Ring point j meets face corner n - 1 - j.
      for (LONG k = 1; k < n; ++k)
        add(g, CPolygon(e + n - k, e + n - k - 1, face->corners[k], face->corners[k - 1]), nullptr);
      add(g, CPolygon(e, e + n - 1, face->corners[0], face->corners[n - 1]), nullptr);
    } else {
      const LONG j = i + 1;
      const Real v0r = 1.0 - Real(j - 2) * dv, v1r = 1.0 - Real(j - 1) * dv;
      for (LONG k = 0; k < n; ++k) {
        const LONG k1 = (k + 1) % n;
        const UVWStruct uv(V(Real(k + 1) * du, v1r), V(Real(k + 1) * du, v0r), V(Real(k) * du, v0r),
                           V(Real(k) * du, v1r));
        add(g, CPolygon(e + k1, e - n + k1, e - n + k, e + k), &uv);
      }
    }
    e += n;
  }
  if (caps) {
    // A triangle's cap repeats its first index, as the face's own record would not.
    const UVWStruct uv =
        n == 3 ? UVWStruct(V(0, 0), V(1, 0), V(0.5, 1), V(0, 0)) : UVWStruct(V(0, 0), V(1, 0), V(1, 1), V(0, 1));
    add(g, CPolygon(e - 1, e - n + 2, e - n + 1, e - n), &uv);
  }
  if (uvw != nullptr) uvw->Message(MSG_UPDATE);
  target->Message(MSG_UPDATE);
  return target;
}

void SweepTools::ExtrudeFaceSteps(PolygonObject*& target, const SourceFace* face, LONG rings, Real length,
                                  const Vector& angles, const Vector& offset, const SplineData* radius) const {
  PolygonObject* op = target;
  if (op == nullptr || face == nullptr || radius == nullptr || rings < 2) return;
  // The length divides the radius curve's parameter: nothing of a growth of no length is built.
  if (!(length > 0.0) || !std::isfinite(length)) return;
  const LONG p0 = op->GetPointCount(), v0 = op->GetPolygonCount();
  if (!FaceFits(*face, p0) || face->polygon < 0 || face->polygon >= v0) return;
  const LONG n = face->count;

  // The rings the walk writes, in its own single-precision steps: truncating length / step alone
  // can come out one short. The walk ends about where the plan does, so a plan too large for the
  // object is refused before walking it.
  const float step = 1.0f / float(rings - 1);
  const Real planned = std::trunc(length / Real(step)) + 2.0;
  const Real limit = Real(std::numeric_limits<LONG>::max());
  auto fits = [&](Real count) { return Real(p0) + count * n <= limit && Real(v0) + count * n <= limit; };
  if (!fits(planned + 1.0)) return;
  LONG written = 0;
  for (LONG r = 0; r < rings; ++r) {
    ++written;
    if (Real(float(r) * step) > length) break;
  }
  const Real allocated = std::max(planned, Real(written));
  if (!fits(allocated)) return;
  const LONG a = LONG(allocated);
  if (!op->ResizeObject(p0 + a * n, v0 + a * n)) return;
  op->Message(MSG_UPDATE);
  Vector* points = op->GetPointW();
  CPolygon* polygons = op->GetPolygonW();
  if (points == nullptr || polygons == nullptr) return;

  Real d[4];
  for (LONG k = 0; k < n; ++k) d[k] = (points[face->corners[k]] - face->centre).GetLength();
  const Matrix across = MirroredFrameFromDirection(face->normal);
  const Vector sideways = across.v1 * offset.x + across.v3 * offset.z;
  Vector centre = face->centre, normal = face->normal;
  Real h = 1.0;
  const Real stepD = step;
  for (LONG r = 0; r < rings; ++r) {
    const Real u = Real(float(r) * step);
    const Real s = CurveValue(*radius, u / length);
    const bool last = u > length;
    if (last) h = (length - (u - stepD)) / (u - (u - stepD));
    const LONG base = p0 + r * n;
    auto previous = [&](LONG j) { return r == 0 ? face->corners[j] : base - n + j; };
    Vector ring[4];
    for (LONG j = 0; j < n; ++j) {
      const Vector along = UnitOrZero(points[previous(j)] - centre);
      ring[j] = centre + normal * (h * offset.y) + sideways + along * (s * d[j]);
    }
    for (LONG k = 0; k < n; ++k) {
      const LONG k1 = (k + 1) % n;
      points[base + k] = ring[k];
      polygons[v0 + r * n + k] = CPolygon(previous(k), previous(k1), base + k1, base + k);
    }
    const CPolygon cap(base, base + 1, base + 2, n == 4 ? base + 3 : base + 2);
    if (r == rings - 1) polygons[face->polygon] = cap;
    Vector sum;
    for (LONG j = 0; j < n; ++j) sum += ring[j];
    centre = sum / Real(n);
    const Matrix move = MatrixMove(centre), back = MatrixMove(-centre);
    const Matrix turn = move * RotAxisToMatrix(Vector(0, 0, 1), angles.z) * back * move *
                        RotAxisToMatrix(Vector(0, 1, 0), angles.y) * back * move *
                        RotAxisToMatrix(Vector(1, 0, 0), angles.x) * back;
    for (LONG j = 0; j < n; ++j) points[base + j] = turn * points[base + j];
    const Vector* turned = points + base;
    normal = QuadNormal(turned[0], turned[1], turned[2], n == 4 ? turned[3] : turned[2]);
    if (last) {
      polygons[face->polygon] = cap;
      break;
    }
  }
  op->Message(MSG_UPDATE);
}
