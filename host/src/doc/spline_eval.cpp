/*
 * Samples positions and frames along a spline or line object by an offset from 0 to 1 within a
 * segment. `Init` takes its own line object and stores world-space points and segment lengths.
 * `Locate` then turns an offset into a chord and a fraction of it, from which `GetPosition` and
 * `GetFrame` interpolate. Until `Init` has succeeded, the queries answer FALSE or 0.
 */
#include "host/spline_eval.h"

#include <algorithm>
#include <cmath>

SplineEvaluator::SplineEvaluator(const SplineEvaluator& other) { *this = other; }

SplineEvaluator& SplineEvaluator::operator=(const SplineEvaluator& other) {
  if (this == &other) return *this;
  Free();
  // Cloned rather than shared, since each evaluator frees its line in `Free`.
  if (other.line_) line_ = static_cast<LineObject*>(other.line_->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
  if (other.line_ && !line_) return *this;  // out of memory: empty
  mg_ = other.mg_;
  up_ = other.up_;
  world_ = other.world_;
  segments_ = other.segments_;
  total_ = other.total_;
  return *this;
}

SplineEvaluator::~SplineEvaluator() { Free(); }

void SplineEvaluator::Free() {
  if (line_) {
    BaseObject* op = line_;
    BaseObject::Free(op);
    line_ = nullptr;
  }
  world_.clear();
  segments_.clear();
  total_ = 0.0;
}

Bool SplineEvaluator::Init(BaseObject* op, const Vector& up) {
  Free();
  LineObject* line = nullptr;
  if (auto* spline = dynamic_cast<SplineObject*>(op)) {
    line = spline->GetLineObject(op->GetDocument(), 1.0, nullptr);
  } else if (auto* given = dynamic_cast<LineObject*>(op)) {
    line = static_cast<LineObject*>(given->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
    // A line with points but no segments is treated as one open segment over all of them.
    if (line && line->GetSegmentCount() == 0 && line->GetPointCount() > 0)
      line->SetSegments({SegmentEntry{line->GetPointCount(), FALSE}});
  }
  if (!line) return FALSE;
  line_ = line;
  mg_ = op->GetMg();
  up_ = up;
  const LONG n = line->GetPointCount();
  // Summed in a wider type so that large counts cannot overflow. The segments must cover the
  // points exactly, otherwise the index arithmetic below would leave `world_`.
  LLONG sum = 0;
  for (LONG s = 0; s < line->GetSegmentCount(); ++s) sum += line->GetSegmentR()[s].cnt;
  if (n < 1 || sum != n) {
    Free();
    return FALSE;
  }
  // The points are a snapshot in world space; if the object moves later, `Init` has to run again.
  world_.resize(size_t(n));
  for (LONG i = 0; i < n; ++i) world_[size_t(i)] = mg_ * line->GetPointR()[i];
  LONG first = 0;
  for (LONG s = 0; s < line->GetSegmentCount(); ++s) {
    const SegmentEntry& e = line->GetSegmentR()[s];
    Seg seg{first, e.cnt, e.closed, 0.0};
    for (LONG i = first + 1; i < first + e.cnt; ++i) seg.length += Len(world_[size_t(i)] - world_[size_t(i - 1)]);
    segments_.push_back(seg);
    total_ += seg.length;
    first += e.cnt;
  }
  return TRUE;
}

Bool SplineEvaluator::Locate(Real offset, LONG segment, LONG& k, Real& u) const {
  if (!line_ || segment < 0 || segment >= GetSegmentCount() || std::isnan(offset)) return FALSE;
  const Seg& s = segments_[size_t(segment)];
  // Closed segments wrap, so 1.25 becomes 0.25 and -0.25 becomes 0.75, while exactly 1.0 stays at
  // the end. Open segments and infinite offsets are clamped instead.
  if (s.closed && std::isfinite(offset) && (offset < 0.0 || offset > 1.0)) offset -= std::floor(offset);
  offset = std::clamp(offset, 0.0, 1.0);
  k = s.first;
  u = 0.0;
  // A single point has no chord, so callers must check `cnt` before they read point k + 1.
  if (s.cnt < 2) return TRUE;
  const LineEntry* table = line_->GetLineR() + s.first;
  // The last chord whose start lies at or before the offset.
  const LineEntry* after =
      std::upper_bound(table + 1, table + s.cnt - 1, offset, [](Real v, const LineEntry& e) { return v < e.t; });
  // The search leaves out the first and last entries, so entry j + 1 always exists. With t = 0,
  // 0.25, 0.5, 1 and offset 0.3, j is 1 and u is 0.05 / 0.25 = 0.2; offset 1.0 gives j = 2 and u =
  // 1.
  const LONG j = LONG(after - table) - 1;
  k = s.first + j;
  const Real t0 = table[j].t, t1 = table[j + 1].t;
  u = t1 > t0 ? std::clamp((offset - t0) / (t1 - t0), 0.0, 1.0) : 0.0;
  return TRUE;
}

Bool SplineEvaluator::GetPosition(Real offset, LONG segment, Vector& p) const {
  LONG k = 0;
  Real u = 0.0;
  if (!Locate(offset, segment, k, u)) return FALSE;
  const Seg& s = segments_[size_t(segment)];
  p = s.cnt < 2 ? world_[size_t(k)] : world_[size_t(k)] + (world_[size_t(k + 1)] - world_[size_t(k)]) * u;
  return TRUE;
}

Bool SplineEvaluator::GetFrame(Real offset, LONG segment, Matrix& m) const {
  LONG k = 0;
  Real u = 0.0;
  if (!Locate(offset, segment, k, u)) return FALSE;
  const Seg& s = segments_[size_t(segment)];
  Vector p = world_[size_t(k)];
  Vector tangent(0.0, 0.0, 1.0);
  if (s.cnt >= 2) {
    p = p + (world_[size_t(k + 1)] - world_[size_t(k)]) * u;
    // The chord's direction; a chord without length borrows the nearest one after it, then before.
    auto chord = [&](LONG i) { return world_[size_t(i + 1)] - world_[size_t(i)]; };
    LONG c = k;
    while (c < s.first + s.cnt - 2 && chord(c).GetSquaredLength() == 0.0) ++c;
    if (chord(c).GetSquaredLength() == 0.0)
      for (c = k; c > s.first && chord(c).GetSquaredLength() == 0.0;) --c;
    if (chord(c).GetSquaredLength() > 0.0) tangent = chord(c).GetNormalized();
  }
  Vector side;
  // An up vector that is zero or parallel to the tangent gives no side, so y and then x are tried.
  // The tangent cannot be parallel to both, so one of them works.
  for (const Vector& up : {up_, Vector(0.0, 1.0, 0.0), Vector(1.0, 0.0, 0.0)}) {
    side = Cross(up, tangent);
    if (side.GetSquaredLength() > 1e-24 * std::max(up.GetSquaredLength(), 1e-300)) break;
  }
  side = side.GetNormalized();
  m = Matrix(p, side, Cross(tangent, side), tangent);
  return TRUE;
}

Real SplineEvaluator::GetSegmentLength(LONG segment) const {
  return segment >= 0 && segment < GetSegmentCount() ? segments_[size_t(segment)].length : 0.0;
}

Bool SplineEvaluator::SplineToSegment(Real position, Real& offset, LONG& segment) const {
  if (!line_ || std::isnan(position)) return FALSE;
  const Real d = std::clamp(position, 0.0, 1.0) * total_;
  Real start = 0.0;
  const LONG last = GetSegmentCount() - 1;
  for (LONG s = 0; s <= last; ++s) {
    const Real len = segments_[size_t(s)].length;
    // With lengths 100 and 300, position 0.5 means d = 200, which lies in segment 1 at (200 - 100)
    // / 300 = 1/3. A position on a border belongs to the end of the earlier segment, and the last
    // segment catches rounding.
    if (d <= start + len || s == last) {
      segment = s;
      offset = len > 0.0 ? std::clamp((d - start) / len, 0.0, 1.0) : 0.0;
      return TRUE;
    }
    start += len;
  }
  return FALSE;
}

Real SplineEvaluator::DistanceToOffset(Real distance, LONG segment) const {
  const Real len = GetSegmentLength(segment);
  // Not clamped: on a length of 200, a distance of 50 gives 0.25 and 300 gives 1.5, which `Locate`
  // then wraps or clamps.
  return len > 0.0 ? distance / len : 0.0;
}
