/*
 * Projects the points of scene objects to the screen and records, for each pixel, which point of
 * each object lands there nearest to the viewer. Both Init overloads reduce their input to a list
 * for Build, which fills one vector of entries per pixel, and GetPixelInfo reads those vectors
 * back. A new Init replaces the earlier result, so references from GetPixelInfo must not be kept
 * across it.
 */
#include "host/viewport_picking.h"

#include <cmath>
#include <limits>

#include "host/base_draw.h"
#include "host/base_object.h"
#include "host/modeling.h"

namespace {

// Lets GetPixelInfo return a reference even for coordinates outside the picture.
const std::vector<ViewportPickEntry> kNone;

// Screen depth of triangle (a, b, c) at screen position p; false when p lies outside it.
bool DepthInTriangle(const Vector& a, const Vector& b, const Vector& c, Real px, Real py, Real& z) {
  const Real d = (b.y - c.y) * (a.x - c.x) + (c.x - b.x) * (a.y - c.y);
  // A triangle seen edge-on has no area on screen, and dividing by d would give meaningless
  // weights.
  if (std::abs(d) < 1e-12) return false;
  const Real u = ((b.y - c.y) * (px - c.x) + (c.x - b.x) * (py - c.y)) / d;
  const Real v = ((c.y - a.y) * (px - c.x) + (a.x - c.x) * (py - c.y)) / d;
  const Real w = 1.0 - u - v;
  const Real eps = -1e-9;
  // The slightly negative bound counts a point on an edge as inside, so rounding opens no gap
  // between neighbouring triangles.
  if (u < eps || v < eps || w < eps) return false;
  z = u * a.z + v * b.z + w * c.z;
  return true;
}

// Whether a polygon of `poly` that does not use point `i` lies in front of it.
bool Hidden(const PolygonObject* poly, const std::vector<Vector>& screen, LONG i) {
  const Vector& p = screen[size_t(i)];
  const CPolygon* polys = poly->GetPolygonR();
  const LONG n = poly->GetPolygonCount(), count = LONG(screen.size());
  for (LONG k = 0; k < n; ++k) {
    const CPolygon& q = polys[k];
    if (q.a == i || q.b == i || q.c == i || q.d == i) continue;
    // A quad is tested as two triangles sharing the a-c diagonal; a polygon with c equal to d
    // needs only the first.
    const LONG corners[2][3] = {{q.a, q.b, q.c}, {q.a, q.c, q.d}};
    for (int t = 0; t < (q.c == q.d ? 1 : 2); ++t) {
      bool inside = true;
      for (LONG c : corners[t]) inside = inside && c >= 0 && c < count && screen[size_t(c)].z > 0.0;
      if (!inside) continue;
      Real z = 0.0;
      // The relative margin keeps a surface passing through the point from hiding it: at depth 100
      // a face must be nearer than 99.9999999.
      if (DepthInTriangle(screen[size_t(corners[t][0])], screen[size_t(corners[t][1])], screen[size_t(corners[t][2])],
                          p.x, p.y, z) &&
          z < p.z * (1.0 - 1e-9))
        return true;
    }
  }
  return false;
}

}  // namespace

Bool ViewportPicking::Init(LONG width, LONG height, BaseDraw* bd, BaseObject* op, LONG mode, Bool onlyVisible,
                           LONG flags) {
  // Build clears the old result before it refuses, so a null object leaves no stale entries.
  if (!op) return Build(0, 0, nullptr, {}, mode, onlyVisible);
  return Build(width, height, bd, {op}, mode, onlyVisible);
}

Bool ViewportPicking::Init(LONG width, LONG height, BaseDraw* bd, AtomArray* objects, LONG mode, Bool onlyVisible,
                           LONG flags) {
  std::vector<BaseObject*> list;
  for (LONG i = 0; objects && i < objects->GetCount(); ++i)
    if (auto* op = static_cast<BaseObject*>(objects->GetIndex(i))) list.push_back(op);
  if (list.empty()) return Build(0, 0, nullptr, {}, mode, onlyVisible);
  return Build(width, height, bd, list, mode, onlyVisible);
}

Bool ViewportPicking::Build(LONG width, LONG height, BaseDraw* bd, const std::vector<BaseObject*>& objects, LONG mode,
                            Bool onlyVisible) {
  pixels_.clear();
  width_ = height_ = 0;
  if (!bd || objects.empty() || width < 1 || height < 1 || mode != VIEWPORT_PICK_POINTS) return FALSE;
  width_ = width;
  height_ = height;
  pixels_.assign(size_t(width) * size_t(height), {});
  for (BaseObject* op : objects) {
    if (!op->IsInstanceOf(Opoint)) continue;
    const auto* points = static_cast<const PointObject*>(op);
    const Matrix mg = op->GetMg();
    const LONG n = points->GetPointCount();
    std::vector<Vector> screen(static_cast<size_t>(n));
    for (LONG i = 0; i < n; ++i) screen[size_t(i)] = bd->WS(mg * points->GetPointR()[i]);
    const auto* poly = op->IsInstanceOf(Opolygon) ? static_cast<const PolygonObject*>(op) : nullptr;
    // Per pixel the nearest point of this object so far: (index, depth).
    std::vector<std::pair<LONG, Real>> nearest(pixels_.size(), {-1, std::numeric_limits<Real>::infinity()});
    for (LONG i = 0; i < n; ++i) {
      const Vector& s = screen[size_t(i)];
      // The negated comparisons also reject NaN coordinates, which must not reach the integer
      // casts below.
      if (!(s.z > 0.0) || !(s.x >= 0.0) || !(s.y >= 0.0) || s.x >= Real(width) || s.y >= Real(height)) continue;
      if (onlyVisible && poly && Hidden(poly, screen, i)) continue;
      // Rows are stored one after another: with width 100, a point at (3.7, 2.2) goes to slot 2 *
      // 100 + 3 = 203.
      auto& best = nearest[size_t(LONG(s.y)) * size_t(width) + size_t(LONG(s.x))];
      // Strictly less, so at equal depth the lower point index stays.
      if (s.z < best.second) best = {i, s.z};
    }
    for (size_t k = 0; k < nearest.size(); ++k)
      if (nearest[k].first >= 0) pixels_[k].push_back({op, nearest[k].first});
  }
  return TRUE;
}

const std::vector<ViewportPickEntry>& ViewportPicking::GetPixelInfo(LONG x, LONG y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return kNone;
  return pixels_[size_t(y) * size_t(width_) + size_t(x)];
}
