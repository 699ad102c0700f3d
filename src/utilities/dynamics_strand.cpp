/*
 * Handles one strand, a run of count_ consecutive points starting at first_ in a point array that
 * it refers to but does not free. What it owns is the rest state: count_ rest positions and count_
 * - 1 segment lengths. The constructors, CopyFrom and Read set count_ only once AllocateRest has
 * succeeded, so a strand that could not be built is empty and its loops do nothing. The other
 * methods set point properties, sample values along the strand, collide points and export
 * positions. UpdateBounds keeps the sphere that the strand collision tests first, so it has to run
 * again after points have moved.
 */
#include "utilities/dynamics_strand.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/knot_spline.h"
#include "host/memory.h"
#include "host/random.h"
#include "host/spline_data.h"
#include "utilities/sweep_geometry.h"

namespace {

// The curve's height at t is used as a factor. There is no null check, so callers test the curve
// first.
SReal CurveAt(const SplineData* curve, SReal t) { return SReal(curve->GetPoint(Real(t)).y); }

// Zero masses would carry infinite inverses into the solvers.
SReal UsableMass(SReal m) { return m == 0.0f ? 0.001f : m; }

}  // namespace

// Replaces the rest arrays. Zero succeeds with no arrays and a negative count fails. The old
// arrays are gone even on failure, so count_ must not be left above zero by a caller that gets
// FALSE.
Bool DynamicsStrand::AllocateRest(LONG count) {
  FreeRest();
  if (count <= 0) return count == 0;
  // Held against the memory budget: the count may come from a stored file.
  const LLONG bytes = LLONG(count) * LLONG(sizeof(Vector)) + LLONG(count) * LLONG(sizeof(Real));
  // The sum is formed in 64 bits, because a large LONG count times an element size would overflow
  // 32.
  if (bytes > GeGetMemoryBudget()) return FALSE;
  restShape_ = static_cast<Vector*>(GeAlloc(std::size_t(count) * sizeof(Vector)));
  if (count > 1) restLengths_ = static_cast<Real*>(GeAlloc(std::size_t(count - 1) * sizeof(Real)));
  if (!restShape_ || (count > 1 && !restLengths_)) {
    FreeRest();
    return FALSE;
  }
  // The raw memory needs its vectors constructed before they are assigned to. The lengths are left
  // to the caller, which fills all count - 1 of them.
  for (LONG k = 0; k < count; ++k) ::new (&restShape_[k]) Vector();
  return TRUE;
}

// Runs repeatedly on one strand, from AllocateRest, Read and the destructor, so the pointers must
// not keep freed memory between calls.
void DynamicsStrand::FreeRest() {
  GeFree(restShape_);
  GeFree(restLengths_);
}

DynamicsStrand::~DynamicsStrand() { FreeRest(); }

// Takes an index within the strand: with first_ at 5, k = 2 is point 7 of the array. An index
// outside the strand gives null, even where the array has a point there.
DynamicsPoint* DynamicsStrand::GetPoint(LONG k) const {
  if (k < 0 || k >= count_) return nullptr;
  return PointAt(LLONG(first_) + k);
}

// Takes an index into the whole array, in 64 bits so that first_ plus an offset cannot wrap before
// the range check.
DynamicsPoint* DynamicsStrand::PointAt(LLONG index) const {
  if (!points_ || index < 0 || index >= points_->GetCount()) return nullptr;
  return points_->GetPoint(LONG(index));
}

DynamicsStrand::DynamicsStrand(DynamicsPointArray* points, LONG first, LONG segments, const Vector* positions,
                               const Matrix&, LONG fixFirst, LONG fixLast)
    : points_(points), first_(first) {
  // Four segments join five points.
  const LONG n = segments + 1;
  // A strand without its rest arrays stays empty: nothing may be written through them.
  if (segments < 0 || !positions || !AllocateRest(n)) return;
  count_ = n;
  if (DynamicsPoint* p = GetPoint(0)) p->free = fixFirst == 0;
  // Set after the first point, so on a strand of one point fixLast decides.
  if (DynamicsPoint* p = GetPoint(n - 1)) p->free = fixLast == 0;
  // The positions cover the whole array, not just this strand, hence the offset by first.
  if (DynamicsPoint* p = GetPoint(0)) p->SetPosition(positions[first]);
  restShape_[0] = positions[first];
  for (LONG k = 1; k < n; ++k) {
    if (DynamicsPoint* p = GetPoint(k)) p->SetPosition(positions[first + k]);
    restShape_[k - 1] = positions[first + k - 1];
    restShape_[k] = positions[first + k];
    // Entry k - 1 is the segment from point k - 1 to k: positions 0, 10 and 25 on a line give
    // lengths 10 and 15.
    restLengths_[k - 1] = (positions[first + k] - positions[first + k - 1]).GetLength();
  }
  UpdateBounds();
}

DynamicsStrand::DynamicsStrand(DynamicsPointArray* points, LONG first, LONG segments, const Matrix* frames,
                               const Real* parameters, const Real* radii, const Matrix&, LONG fixFirst, LONG fixLast,
                               const Real* mass, const Real* variation)
    : points_(points), first_(first) {
  const LONG n = segments + 1;
  if (segments < 0 || !frames || !parameters || !radii || !AllocateRest(n)) return;
  count_ = n;
  const Real base = mass ? *mass : 0.0;
  const Real vary = variation ? *variation : 0.0;
  // Taken from the input, so the masses below can still be scaled if the array has no first point.
  SReal firstRadius = SReal(radii[first]);
  if (DynamicsPoint* p = GetPoint(0)) {
    p->free = fixFirst == 0;
    p->SetPosition(frames[first].off);
    p->frame = frames[first];
    p->parameter = SReal(parameters[first]);
    p->radius = SReal(radii[first]);
    firstRadius = p->radius;
    p->mass = UsableMass(SReal(base));
    p->inverseMass = 1.0f / p->mass;
  }
  if (DynamicsPoint* p = GetPoint(n - 1)) p->free = fixLast == 0;
  Random rng;
  // The fixed seed gives the same mass variation each time the strand is built.
  rng.Init(12345);
  totalMass_ = base;
  restShape_[0] = frames[first].off;
  for (LONG k = 1; k < n; ++k) {
    // A zero first radius would make every mass infinite or undefined: the base mass serves.
    Real m = firstRadius != 0.0f ? radii[first + k] / Real(firstRadius) * base : base;
    // Added before the variation, so the total is that of the unvaried masses. With base 2 and
    // radii 1 and 0.5 the second point weighs 1 and the total is 3.
    totalMass_ += m;
    // Variation only takes mass away: a mass of 1 with variation 0.5 ends between 0.5 and 1. The
    // first point keeps the base mass.
    if (vary != 0.0) m = m - rng.Get01() * m * vary;
    if (DynamicsPoint* p = GetPoint(k)) {
      p->mass = UsableMass(SReal(m));
      p->inverseMass = 1.0f / p->mass;
      p->SetPosition(frames[first + k].off);
      p->frame = frames[first + k];
      p->parameter = SReal(parameters[first + k]);
      p->radius = SReal(radii[first + k]);
    }
    restShape_[k - 1] = frames[first + k - 1].off;
    restShape_[k] = frames[first + k].off;
    restLengths_[k - 1] = (frames[first + k].off - frames[first + k - 1].off).GetLength();
  }
  UpdateBounds();
}

// Duplicates the rest arrays but ties the strand to the given points, which must hold the copied
// points at the same indices. The count is cleared first, so a failed allocation leaves an empty
// strand.
Bool DynamicsStrand::CopyFrom(const DynamicsStrand& source, DynamicsPointArray* points) {
  points_ = points;
  count_ = 0;
  first_ = source.first_;
  totalMass_ = source.totalMass_;
  centre_ = source.centre_;
  radius_ = source.radius_;
  if (!AllocateRest(source.count_)) return FALSE;
  count_ = source.count_;
  for (LONG k = 0; k < count_; ++k) restShape_[k] = source.restShape_[k];
  for (LONG k = 0; k + 1 < count_; ++k) restLengths_[k] = source.restLengths_[k];
  return TRUE;
}

// The order must match Read: count, first index, mass, centre, radius, positions, lengths. An
// empty strand or one of a single point writes no lengths.
Bool DynamicsStrand::Write(HyperFile* hf) const {
  if (!hf) return FALSE;
  hf->WriteLong(count_);
  hf->WriteLong(first_);
  hf->WriteLReal(totalMass_);
  hf->WriteVector(centre_);
  hf->WriteSReal(radius_);
  Bool ok = hf->WriteVectors(restShape_, count_);
  for (LONG k = 0; k + 1 < count_ && ok; ++k) ok = hf->WriteLReal(restLengths_[k]);
  return ok;
}

// Reads into locals and takes them over at the end, so a block that fails halfway leaves the
// strand empty. The point array is not touched.
Bool DynamicsStrand::Read(HyperFile* hf) {
  FreeRest();
  count_ = 0;
  if (!hf) return FALSE;
  LONG count = 0, first = 0;
  LReal total = 0.0;
  Vector centre;
  SReal radius = 0.0f;
  // The end of the run must fit a LONG, which the 64 bit sum can check: first 0x7ffffffe with
  // count 2 is refused.
  if (!hf->ReadLong(&count) || !hf->ReadLong(&first) || !hf->ReadLReal(&total) || !hf->ReadVector(&centre) ||
      !hf->ReadSReal(&radius) || count < 0 || first < 0 || LLONG(first) + count > 0x7fffffffLL)
    return FALSE;
  // Read before anything is sized by the count: a count beyond the stream fails at its end.
  std::vector<Vector> shape;
  std::vector<Real> lengths;
  for (LONG k = 0; k < count; ++k) {
    Vector v;
    if (!hf->ReadVector(&v)) return FALSE;
    shape.push_back(v);
  }
  for (LONG k = 0; k + 1 < count; ++k) {
    LReal l = 0.0;
    if (!hf->ReadLReal(&l)) return FALSE;
    lengths.push_back(l);
  }
  // Can still refuse on the memory budget, though the stream did hold all the values.
  if (!AllocateRest(count)) return FALSE;
  count_ = count;
  first_ = first;
  totalMass_ = total;
  centre_ = centre;
  radius_ = radius;
  std::copy(shape.begin(), shape.end(), restShape_);
  std::copy(lengths.begin(), lengths.end(), restLengths_);
  return TRUE;
}

// A mass or radius of zero means that the points keep their own, while friction is always
// overwritten. Curves are sampled from 0 at the first point to 1 at the last.
void DynamicsStrand::ApplySettings(SReal mass, SReal friction, SReal radius, SReal gravity, const SplineData* massCurve,
                                   const SplineData* frictionCurve, const SplineData* radiusCurve,
                                   const SplineData* gravityCurve, LONG fixFirst, LONG fixLast) {
  if (!points_) return;
  // Gravity and its per-point switch belong to the whole array, so with several strands on one
  // array the last call decides.
  points_->SetGravity(Real(gravity));
  points_->SetPerPointGravity(gravityCurve ? 1 : 0);
  // An attached point keeps its state; the fix settings act on unattached ends alone.
  if (DynamicsPoint* p = GetPoint(0); p && !p->attached) p->free = fixFirst == 0;
  if (DynamicsPoint* p = GetPoint(count_ - 1); p && !p->attached) p->free = fixLast == 0;
  for (LONG k = 0; k < count_; ++k) {
    DynamicsPoint* p = GetPoint(k);
    if (!p) continue;
    // One point sits at the start rather than at 0/0.
    const SReal t = count_ > 1 ? SReal(k) / SReal(count_ - 1) : 0.0f;
    if (mass != 0.0f) {
      SReal m = mass;
      // The floor keeps the inverse mass bounded: mass 2 where the curve is 0 becomes 0.01, and
      // its inverse 100.
      if (massCurve) m = std::max(mass * CurveAt(massCurve, t), 0.01f);
      p->mass = UsableMass(m);
      p->inverseMass = 1.0f / p->mass;
    }
    p->friction = frictionCurve ? friction * CurveAt(frictionCurve, t) : friction;
    if (radius != 0.0f) p->radius = radiusCurve ? radius * CurveAt(radiusCurve, t) : radius;
    if (gravityCurve) p->gravity = gravity * CurveAt(gravityCurve, t);
  }
}

// Finds the two points around t by even index spacing. With five points, t = 0.6 gives x = 2.4,
// rounded up to 3, so points 2 and 3.
Bool DynamicsStrand::Neighbours(SReal t, const DynamicsPoint*& p, const DynamicsPoint*& q) const {
  const SReal x = SReal(count_ - 1) * std::min(t, 1.0f);
  // A t far below 0 (or not a number) selects nothing.
  if (!(x > -1.0e9f)) return FALSE;
  LLONG i = LLONG(std::ceil(x));
  // An x above -1 and up to 0 rounds to 0, which has no point before it, so the first segment is
  // used.
  if (i == 0) i = 1;
  p = PointAt(LLONG(first_) + i - 1);
  q = PointAt(LLONG(first_) + i);
  return p && q;
}

// The member pointer lets one routine serve both values and the radius. Ends are answered
// directly, two points are blended by t itself, and longer strands by the points' parameters. With
// parameters 0, 0.5 and 1, t = 0.75 lies halfway between the last two, so values 2 and 4 give 3.
Real DynamicsStrand::SampleScalar(SReal t, SReal DynamicsPoint::*field) const {
  if (!points_ || count_ == 0) return 0.0;
  auto at = [&](LLONG index, SReal& v) {
    const DynamicsPoint* p = PointAt(index);
    if (p) v = p->*field;
    return p != nullptr;
  };
  SReal a = 0.0f, b = 0.0f;
  if (t == 0.0f) return at(first_, a) ? Real(a) : 0.0;
  if (count_ > 1 && t >= 1.0f) return at(LLONG(first_) + count_ - 1, a) ? Real(a) : 0.0;
  if (count_ == 2) {
    if (!at(first_, a) || !at(LLONG(first_) + 1, b)) return 0.0;
    return Real(a + (b - a) * std::min(t, 1.0f));
  }
  const DynamicsPoint* p = nullptr;
  const DynamicsPoint* q = nullptr;
  if (!Neighbours(t, p, q)) return 0.0;
  const SReal c = std::min(t, 1.0f);
  const SReal span = q->parameter - p->parameter;
  const SReal off = c - p->parameter;
  // Two points with equal parameters would divide by zero; the later one is taken instead.
  const SReal w = span == 0.0f ? 1.0f : (off == 0.0f ? 0.0f : off / span);
  return Real(p->*field + (q->*field - p->*field) * w);
}

Real DynamicsStrand::SampleValueA(SReal t) const { return SampleScalar(t, &DynamicsPoint::valueA); }
Real DynamicsStrand::SampleValueB(SReal t) const { return SampleScalar(t, &DynamicsPoint::valueB); }
Real DynamicsStrand::SampleRadius(SReal t) const { return SampleScalar(t, &DynamicsPoint::radius); }

// Follows the same cases as SampleScalar for whole frames. The result is reset first, so a missing
// point leaves a default matrix.
Matrix& DynamicsStrand::SampleFrame(Matrix& out, SReal t) const {
  out = Matrix();
  if (!points_ || count_ == 0) return out;
  if (t == 0.0f) {
    if (const DynamicsPoint* p = PointAt(first_)) out = p->frame;
    return out;
  }
  if (count_ > 1 && t >= 1.0f) {
    if (const DynamicsPoint* p = PointAt(LLONG(first_) + count_ - 1)) out = p->frame;
    return out;
  }
  const DynamicsPoint* p = nullptr;
  const DynamicsPoint* q = nullptr;
  SReal w = 0.0f;
  if (count_ == 2) {
    p = PointAt(first_);
    q = PointAt(LLONG(first_) + 1);
    w = std::min(t, 1.0f);
  } else if (Neighbours(t, p, q)) {
    const SReal span = q->parameter - p->parameter;
    const SReal off = std::min(t, 1.0f) - p->parameter;
    w = span == 0.0f ? 1.0f : (off == 0.0f ? 0.0f : off / span);
  }
  if (p && q) out = SweepTools().LerpMatrix(p->frame, q->frame, Real(w));
  return out;
}

// Uses the rest positions stored in the points, not restShape_. With two points t is not clamped:
// rest positions 0 and 10 at t = 1.5 give 15.
Vector& DynamicsStrand::SampleRestCurve(Vector& out, SReal t) const {
  out = Vector();
  if (!points_ || count_ == 0) return out;
  auto rest = [&](LONG k) {
    const DynamicsPoint* p = GetPoint(k);
    return p ? p->rest : Vector();
  };
  if (count_ == 2) {
    out = rest(0) + (rest(1) - rest(0)) * Real(t);
    return out;
  }
  const LLONG bytes = LLONG(count_) * LLONG(sizeof(Vector));
  // The spline function takes one contiguous array, so the rest positions are gathered in a
  // temporary buffer, freed before returning.
  auto* knots = bytes <= GeGetMemoryBudget() ? static_cast<Vector*>(GeAlloc(std::size_t(bytes))) : nullptr;
  // Without its knots the curve answers its start.
  if (!knots) return out = rest(0);
  for (LONG k = 0; k < count_; ++k) knots[k] = rest(k);
  out = KnotSpline(Real(t), knots, count_);
  GeFree(knots);
  return out;
}

// Joins the points' boxes and puts a sphere around the result: corners 0, 0, 0 and 6, 8, 0 give
// centre 3, 4, 0 and radius 5. Without any point the former bounds stay.
void DynamicsStrand::UpdateBounds() {
  Vector lo, hi;
  Bool any = FALSE;
  for (LONG k = 0; k < count_; ++k) {
    const DynamicsPoint* p = GetPoint(k);
    if (!p) continue;
    Vector a, b;
    p->GetBounds(a, b);
    if (!any) {
      lo = a;
      hi = b;
      any = TRUE;
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      // The negated test is also true when either side is not a number, so the new value is then
      // taken.
      if (!(a[i] >= lo[i])) lo[i] = a[i];
      if (b[i] > hi[i]) hi[i] = b[i];
    }
  }
  if (!any) return;
  centre_ = (lo + hi) * 0.5;
  radius_ = SReal((hi - lo).GetLength() * 0.5);
}

// The inner loop starts two further on, because neighbours share a segment and lie close by
// nature: four points give the pairs 0-2, 0-3 and 1-3. A hit does not end the loops, since the
// remaining pairs must be handled too.
LONG DynamicsStrand::CollideSelf(SReal influence) {
  LONG hit = 0;
  for (LONG i = 0; i < count_; ++i)
    for (LONG j = i + 2; j < count_; ++j) {
      DynamicsPoint* a = GetPoint(i);
      DynamicsPoint* b = GetPoint(j);
      if (a && b && DynamicsPoint::CollidePoints(*a, *b, influence)) hit = 1;
    }
  return hit;
}

// Compares squares to save the root. Spheres that just touch do not overlap: radii 2 and 3 with
// centres 5 apart give 25 against 25.
LONG DynamicsStrand::BoundsOverlap(const DynamicsStrand* a, const DynamicsStrand* b) {
  if (!a || !b) return 0;
  const SReal r = a->radius_ + b->radius_;
  const SReal q = SReal((a->centre_ - b->centre_).GetSquaredLength());
  return r * r > q ? 1 : 0;
}

LONG DynamicsStrand::CollideStrands(DynamicsStrand* a, DynamicsStrand* b, SReal influence) {
  // Also screens out null strands, so both may be dereferenced below.
  if (!BoundsOverlap(a, b)) return 0;
  LONG hit = 0;
  for (LONG i = 0; i < a->count_; ++i)
    for (LONG j = 0; j < b->count_; ++j) {
      DynamicsPoint* p = a->GetPoint(i);
      DynamicsPoint* q = b->GetPoint(j);
      if (p && q && DynamicsPoint::CollidePoints(*p, *q, influence)) hit = 1;
    }
  return hit;
}

// Writes the strand's slice of an array-wide position buffer, which may be null, and releases
// attached points whose segment is stretched too far. With threshold 0.5 the limit is 50, so a
// segment of rest length 10 pulled to 70 is 60 too long and its point is freed.
void DynamicsStrand::ExportAndTear(Vector* positions, SReal threshold) {
  const SReal limit = threshold * 100.0f;
  auto stretch = [&](LONG j, LONG other, LONG segment) {
    const DynamicsPoint* p = GetPoint(j);
    const DynamicsPoint* q = GetPoint(other);
    if (!p || !q) return Real(0.0);
    // A compressed segment gives a negative stretch, which does not pass a limit of zero or more.
    return (p->position - q->position).GetLength() - restLengths_[segment];
  };
  for (LONG j = 0; j < count_; ++j) {
    DynamicsPoint* p = GetPoint(j);
    if (!p) continue;
    if (positions) positions[first_ + j] = p->position;
    // One point has no segment to be torn along.
    if (!p->attached || count_ < 2) continue;
    Real s = 0.0;
    if (j == 0) {
      s = stretch(0, 1, 0);
    } else if (j == count_ - 1) {
      s = stretch(j, j - 1, j - 1);
    } else {
      s = stretch(j, j - 1, j - 1);
      // An inner point has two segments; the one after it is measured only if the one before it is
      // within the limit.
      if (!(s > Real(limit))) s = stretch(j, j + 1, j);
    }
    if (s > Real(limit)) p->free = 1;
  }
}
