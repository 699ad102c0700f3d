// Paths, profiles, curves and mesh checks for the tests of the sweeps and extrusions.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "host/base_object.h"
#include "host/spline_data.h"
#include "host/variable_tags.h"

namespace sweeptest {

struct FreeObject {
  void operator()(BaseObject* op) const { BaseObject::Free(op); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeObject>;

// A line object through `points`. `segments` are the records' point counts (none: no records); the
// line parameter runs from 0 to 1 over each segment by point index unless `t` gives it.
inline Owned<LineObject> MakePath(const std::vector<Vector>& points, const std::vector<LONG>& segments = {},
                                  const std::vector<Real>& t = {}) {
  Owned<LineObject> path(LineObject::Alloc(LONG(points.size())));
  for (size_t i = 0; i < points.size(); ++i) path->GetPointW()[i] = points[i];
  std::vector<SegmentEntry> records;
  for (LONG count : segments) records.push_back(SegmentEntry{count, FALSE});
  if (!records.empty()) path->SetSegments(records);
  const std::vector<LONG> runs = segments.empty() ? std::vector<LONG>{LONG(points.size())} : segments;
  size_t i = 0;
  for (LONG count : runs)
    for (LONG k = 0; k < count && i < points.size(); ++k, ++i)
      path->GetLineW()[i].t = t.empty() ? (count > 1 ? Real(k) / Real(count - 1) : 0.0) : t[i];
  return path;
}

// Points along +x at unit spacing.
inline std::vector<Vector> Straight(LONG count) {
  std::vector<Vector> points;
  for (LONG i = 0; i < count; ++i) points.emplace_back(Real(i), 0, 0);
  return points;
}

// A point object (a polygon object without polygons) holding `points`.
inline Owned<PolygonObject> MakeProfile(const std::vector<Vector>& points) {
  Owned<PolygonObject> profile(PolygonObject::Alloc(LONG(points.size()), 0));
  for (size_t i = 0; i < points.size(); ++i) profile->GetPointW()[i] = points[i];
  return profile;
}

inline std::vector<Vector> Circle(LONG corners, Real radius) {
  std::vector<Vector> points;
  for (LONG k = 0; k < corners; ++k) {
    const Real a = 2.0 * pi * Real(k) / Real(corners);
    points.emplace_back(radius * std::cos(a), radius * std::sin(a), 0);
  }
  return points;
}

inline std::vector<Vector> Square() { return {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}; }

// A curve of the same value everywhere, or a straight ramp from 0 to 1.
inline SplineData Constant(Real value) {
  SplineData curve;
  curve.SetInterpolation(SplineData::LINEAR);
  curve.InsertKnot(0.0, value);
  curve.InsertKnot(1.0, value);
  return curve;
}
inline SplineData Ramp(Real from, Real to) {
  SplineData curve;
  curve.SetInterpolation(SplineData::LINEAR);
  curve.InsertKnot(0.0, from);
  curve.InsertKnot(1.0, to);
  return curve;
}

inline bool Finite(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Every corner of every polygon is a point of the object.
inline bool IndicesValid(const PolygonObject& op) {
  const LONG points = op.GetPointCount();
  for (LONG i = 0; i < op.GetPolygonCount(); ++i) {
    const CPolygon& p = op.GetPolygonR()[i];
    for (LONG c : {p.a, p.b, p.c, p.d})
      if (c < 0 || c >= points) return false;
  }
  return true;
}

// How many polygons use each edge (a triangle, c == d, has three).
inline std::map<std::pair<LONG, LONG>, int> EdgeUses(const PolygonObject& op) {
  std::map<std::pair<LONG, LONG>, int> uses;
  for (LONG i = 0; i < op.GetPolygonCount(); ++i) {
    const CPolygon& p = op.GetPolygonR()[i];
    std::vector<LONG> corners{p.a, p.b, p.c};
    if (p.c != p.d) corners.push_back(p.d);
    for (size_t k = 0; k < corners.size(); ++k) {
      const LONG u = corners[k], v = corners[(k + 1) % corners.size()];
      ++uses[{std::min(u, v), std::max(u, v)}];
    }
  }
  return uses;
}

// TRUE when every edge is shared by exactly two polygons: a closed surface.
inline bool Closed(const PolygonObject& op) {
  for (const auto& [edge, count] : EdgeUses(op))
    if (count != 2) return false;
  return op.GetPolygonCount() > 0;
}

}  // namespace sweeptest
