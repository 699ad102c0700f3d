#include "host/spline_length.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Steps per span of a smooth segment's polyline at level of detail 1, as the line object has them.
constexpr LONG kSmoothSteps = 8;

struct SegmentPoints {
  const Vector* p = nullptr;
  LONG n = 0;
  Bool closed = FALSE;
  Bool smooth = FALSE;
};

Bool FindSegment(const SplineObject* op, LONG segment, const Vector* padr, SegmentPoints& out) {
  if (!op || op->GetPointCount() < 1 || segment < 0 || segment >= op->GetSegmentCount()) return FALSE;
  const std::vector<LONG>& counts = op->GetSegments();
  out.n = counts.empty() ? op->GetPointCount() : counts[size_t(segment)];
  if (padr) {
    out.p = padr;
  } else {
    // Only the spline's own points need the walk to the segment's first one.
    LONG first = 0;
    for (LONG s = 0; s < segment; ++s) first += counts[size_t(s)];
    out.p = op->GetPointR() + first;
  }
  out.closed = op->IsClosed() && out.n > 1;
  out.smooth = op->GetInterpolationType() != SPLINETYPE_LINEAR;
  return out.n > 0;
}

// The point at fraction `t` of span `s`: the line object's curve, ends mirrored on open segments.
Vector SpanPoint(const SegmentPoints& g, LONG s, Real t) {
  const Vector* p = g.p;
  const LONG n = g.n;
  if (n == 1) return p[0];
  if (!g.smooth) {
    const Vector a = p[s], b = p[(s + 1) % n];
    return a + (b - a) * t;
  }
  auto at = [&](LONG i) {
    if (g.closed) return p[((i % n) + n) % n];
    if (i < 0) return p[0] * 2.0 - p[1];
    if (i >= n) return p[n - 1] * 2.0 - p[n - 2];
    return p[i];
  };
  const Vector p0 = at(s - 1), p1 = at(s), p2 = at(s + 1), p3 = at(s + 2);
  const Real t2 = t * t, t3 = t2 * t;
  return (p1 * 2.0 + (p2 - p0) * t + (p0 * 2.0 - p1 * 5.0 + p2 * 4.0 - p3) * t2 + (p1 * 3.0 - p0 - p2 * 3.0 + p3) * t3) *
         0.5;
}

Real FoldParameter(Real v, Bool closed) {
  if (std::isnan(v)) return 0.0;
  if (v >= 0.0 && v <= 1.0) return v;
  if (!closed || !std::isfinite(v)) return std::clamp(v, 0.0, 1.0);
  return v - std::floor(v);
}

LONG Spans(const SegmentPoints& g) { return g.n < 2 ? 0 : g.closed ? g.n : g.n - 1; }

}  // namespace

Vector GetSplinePoint(const SplineObject* op, Real t, LONG segment, const Vector* padr) {
  SegmentPoints g;
  if (!FindSegment(op, segment, padr, g)) return Vector();
  const LONG spans = Spans(g);
  if (spans == 0) return g.p[0];
  const Real x = FoldParameter(t, g.closed) * Real(spans);
  const LONG s = std::min(LONG(x), spans - 1);
  return SpanPoint(g, s, x - Real(s));
}

Bool SplineLengthData::Init(const SplineObject* op, LONG segment, const Vector* padr) {
  uniform_.clear();
  length_ = 0.0;
  closed_ = FALSE;
  SegmentPoints g;
  if (!FindSegment(op, segment, padr, g)) return FALSE;
  const LONG spans = Spans(g);
  const LONG k = g.smooth ? kSmoothSteps : 1;
  // The polyline of the line object, measured as its line table is: running lengths, then their
  // fractions, the last vertex at exactly 1 and a segment without length by vertex count.
  std::vector<Vector> pts;
  try {
    pts.reserve(size_t(spans) * size_t(k) + 1);
    for (LONG s = 0; s < spans; ++s)
      for (LONG j = 0; j < k; ++j) pts.push_back(SpanPoint(g, s, Real(j) / Real(k)));
    pts.push_back(spans == 0 ? g.p[0] : g.closed ? g.p[0] : g.p[g.n - 1]);
    uniform_.resize(pts.size());
  } catch (const std::bad_alloc&) {
    uniform_.clear();
    return FALSE;
  }
  const size_t v = pts.size();
  Real length = 0.0;
  for (size_t i = 0; i < v; ++i) {
    if (i > 0) length += Len(pts[i] - pts[i - 1]);
    uniform_[i] = length;
  }
  for (size_t i = 0; i < v; ++i)
    uniform_[i] = length > 0.0 ? uniform_[i] / length : v > 1 ? Real(i) / Real(v - 1) : 0.0;
  if (v > 1) uniform_[v - 1] = 1.0;
  length_ = length;
  closed_ = g.closed;
  return TRUE;
}

Real SplineLengthData::Fold(Real v) const { return FoldParameter(v, closed_); }

Real SplineLengthData::UniformToSpline(Real u) const {
  const size_t v = uniform_.size();
  if (v < 2) return 0.0;
  u = Fold(u);
  // The chord that holds u; a vertex maps exactly onto its own parameter.
  const size_t after = size_t(std::upper_bound(uniform_.begin() + 1, uniform_.end() - 1, u) - uniform_.begin());
  const size_t i = after - 1;
  const Real w0 = uniform_[i], w1 = uniform_[after];
  const Real f = w1 > w0 ? std::clamp((u - w0) / (w1 - w0), 0.0, 1.0) : 0.0;
  return (Real(i) + f) / Real(v - 1);
}

Real SplineLengthData::SplineToUniform(Real t) const {
  const size_t v = uniform_.size();
  if (v < 2) return 0.0;
  const Real x = Fold(t) * Real(v - 1);
  const size_t i = std::min(size_t(x), v - 2);
  const Real f = x - Real(i);
  return uniform_[i] + (uniform_[i + 1] - uniform_[i]) * f;
}
