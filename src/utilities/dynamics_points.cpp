/*
 * Moves points by steps in which velocity is the gap between position and previous, so a contact
 * changes the motion by shifting either one. The array runs each step through IntegratePoint,
 * which adds gravity to the gathered force and hands the point to its own Integrate. Nothing on
 * that path empties the force, so ClearForces must follow each step or gravity piles up.
 * CacheMemory copies whole arrays and stores them as a short header followed by one record per
 * point.
 */
#include "utilities/dynamics_points.h"

#include <cmath>
#include <new>

#include "host/memory.h"
#include "host/spline_data.h"

void DynamicsPoint::Integrate(SReal h, SReal d, SReal s) {
  // k is the share of the last displacement that survives: d * s = 0 keeps it whole and 1 stops
  // the point. The force is applied without dividing by mass.
  const Real k = SReal(1.0f - d * s);
  const Real h2 = SReal(h * h);
  lastAcceleration = force;
  const Vector old = position;
  position = position + k * (position - previous) + h2 * force;
  previous = old;
}

// rest is overwritten, so successive calls compound. With previous equal to position the point
// starts again without velocity.
void DynamicsPoint::Transform(const Matrix& newMatrix, const Matrix& oldMatrix) {
  const Matrix t = !oldMatrix * newMatrix;
  rest = t * rest;
  position = previous = rest;
}

LONG DynamicsPoint::CollidePoints(DynamicsPoint& a, DynamicsPoint& b, SReal f) {
  if (!a.free && !b.free) return 0;
  const Vector d = a.position - b.position;
  const SReal r = a.radius + b.radius;
  const SReal q = SReal(d.GetSquaredLength());
  if (q > r * r) return 0;
  const SReal dist = std::sqrt(q);
  // Coincident centres give no direction: n stays zero, nothing is pushed, and the whole relative
  // motion counts as sliding.
  const Vector n = dist > 0.0f ? d / Real(dist) : Vector();
  return ResolvePairContact(a, b, n, r - dist, f);
}

LONG DynamicsPoint::ResolvePairContact(DynamicsPoint& a, DynamicsPoint& b, const Vector& n, SReal depth,
                                       SReal f) {
  // With f = 0 both weights are 1 whatever the masses. The push applies f a second time: mass 3
  // and f = 0.5 give wa = 2 and a push of 1.5 times the depth.
  const SReal wa = (a.mass - 1.0f) * f + 1.0f;
  const SReal wb = (b.mass - 1.0f) * f + 1.0f;
  const SReal m = a.mass + b.mass;
  if (b.free) b.position -= n * Real(((wb - 1.0f) * f + 1.0f) * depth);
  if (a.free) a.position += n * Real(((wa - 1.0f) * f + 1.0f) * depth);
  // previous is left alone, so the push also carries into the next step as velocity.
  const Vector u = (a.position - a.previous) - (b.position - b.previous);
  Vector t = u - n * (n * u);
  t = m != 0.0f ? t / Real(m) : Vector();
  if (a.free) a.position -= t * Real(a.friction * wa);
  if (b.free) b.position += t * Real(a.friction * wb);
  return 1;
}

LONG DynamicsPoint::ResolvePlaneContact(const Vector&, const Vector& n, Real depth) {
  position += n * depth;
  const Vector u = position - previous;
  position -= (u - n * (n * u)) * Real(friction);
  return 1;
}

LONG DynamicsPoint::ResolveSurfaceContact(const Vector&, const Vector& n, SReal r, SReal c, const Vector& w) {
  // Taken before previous shifts, because the last step still needs the original motion.
  const Vector u = position - previous;
  // Apart from w, r >= 0 moves previous along the motion, just short of the fraction r; a negative
  // r moves it along n, by 0.101 for r = -0.1.
  if (r >= 0.0f)
    previous += Real(r * 0.995f) * u + w;
  else
    previous -= Real(SReal(r - 0.001f)) * n + w;
  if (attached) return 1;
  const Real un = n * u;
  // Sliding is scaled by 1 - c and motion into the surface turns outward: un = -0.2 with friction
  // 0.5 gives 0.5 * 0.201 = 0.1005 along n.
  position = previous + Real(1.0f - c) * (u - n * un) + Real(1.0f - friction) * (0.001 - un) * n;
  return 1;
}

void DynamicsPoint::GetBounds(Vector& min, Vector& max) const {
  min = position - Vector(radius);
  max = position + Vector(radius);
}

// Read takes the fields in exactly this order, so both must change together, and any change alters
// the stored layout.
Bool DynamicsPoint::Write(HyperFile* hf) const {
  if (!hf) return FALSE;
  hf->WriteVector(position);
  hf->WriteVector(previous);
  hf->WriteVector(rest);
  for (SReal v : {spare, radius, friction, radius}) hf->WriteSReal(v);
  hf->WriteVector(lastAcceleration);
  hf->WriteVector(force);
  for (SReal v : {mass, inverseMass, extraMass, gravity, parameter, valueA, valueB}) hf->WriteSReal(v);
  for (LONG v : {free, attached, spareFlag}) hf->WriteBool(v != 0);
  return hf->WriteMatrix(frame);
}

Bool DynamicsPoint::Read(HyperFile* hf) {
  if (!hf) return FALSE;
  DynamicsPoint p;
  Bool ok = hf->ReadVector(&p.position) && hf->ReadVector(&p.previous) && hf->ReadVector(&p.rest);
  // The radius is stored twice; the second copy wins.
  for (SReal* v : {&p.spare, &p.radius, &p.friction, &p.radius}) ok = ok && hf->ReadSReal(v);
  ok = ok && hf->ReadVector(&p.lastAcceleration) && hf->ReadVector(&p.force);
  for (SReal* v : {&p.mass, &p.inverseMass, &p.extraMass, &p.gravity, &p.parameter, &p.valueA, &p.valueB})
    ok = ok && hf->ReadSReal(v);
  for (LONG* v : {&p.free, &p.attached, &p.spareFlag}) {
    Bool b = FALSE;
    ok = ok && hf->ReadBool(&b);
    *v = b ? 1 : 0;
  }
  ok = ok && hf->ReadMatrix(&p.frame);
  if (ok) *this = p;
  return ok;
}

void DynamicsPointArray::Allocate(LONG count) {
  if (count <= 0) return;
  // Held against the memory budget: the count may come from a stored file.
  const LLONG bytes = LLONG(count) * LLONG(sizeof(DynamicsPoint));
  // A refusal leaves count_ at 0 and points_ null, which is why the constructors loop to count_
  // and not to the requested count.
  if (bytes > GeGetMemoryBudget()) return;
  void* mem = GeAlloc(std::size_t(bytes));
  if (!mem) return;
  points_ = static_cast<DynamicsPoint*>(mem);
  for (LONG i = 0; i < count; ++i) ::new (&points_[i]) DynamicsPoint();
  count_ = capacity_ = count;
}

namespace {
// A massless point would otherwise carry an infinite inverse into the solvers.
SReal InverseMass(SReal mass) { return mass != 0.0f ? 1.0f / mass : 0.0f; }
}  // namespace

DynamicsPointArray::DynamicsPointArray(LONG count) { Allocate(count); }

// Only rest is taken from positions; position and previous keep their defaults until ResetToRest
// or TransformAll places the points.
DynamicsPointArray::DynamicsPointArray(LONG count, SReal mass, const Vector* positions) {
  Allocate(count);
  gravity_ = Real(9.81f);
  for (LONG i = 0; i < count_; ++i) {
    points_[i].mass = mass;
    points_[i].inverseMass = InverseMass(mass);
    if (positions) points_[i].rest = positions[i];
  }
}

DynamicsPointArray::DynamicsPointArray(LONG count, SReal mass, const Matrix* frames) {
  Allocate(count);
  gravity_ = Real(9.81f);
  for (LONG i = 0; i < count_; ++i) {
    points_[i].mass = mass;
    points_[i].inverseMass = InverseMass(mass);
    if (frames) points_[i].rest = frames[i].off;
  }
}

// The memory is released without destructor calls, so a point must not come to own anything.
DynamicsPointArray::~DynamicsPointArray() { GeFree(points_); }

void DynamicsPointArray::IntegratePoint(const LONG& index, SReal h, SReal s, SReal d, const Matrix&,
                                        const SplineData* dampingCurve) {
  DynamicsPoint* p = GetPoint(index);
  if (!p || !p->free) return;
  const Real g = Real(p->mass + p->extraMass) * (perPointGravity_ ? Real(p->gravity) : gravity_);
  // Gravity acts along y alone: mass 2, extra mass 1, g = -10 and s = 1 add -30.
  p->force.y += g * s;
  SReal damping = d;
  if (dampingCurve) {
    // A single point samples the curve at its start rather than at 0/0.
    const SReal t = count_ > 1 ? SReal(index) / SReal(count_ - 1) : 0.0f;
    damping = d * SReal(dampingCurve->GetPoint(t).y);
  }
  // The point's Integrate takes the damping before s, the reverse of the order here.
  p->Integrate(h, damping, s);
}

void DynamicsPointArray::Integrate(SReal h, SReal s, SReal d, const Matrix& matrix, const SplineData* dampingCurve) {
  for (LONG i = 0; i < count_; ++i) IntegratePoint(i, h, s, d, matrix, dampingCurve);
}

void DynamicsPointArray::ClearForces() {
  for (LONG i = 0; i < count_; ++i) points_[i].ClearForce();
}

void DynamicsPointArray::FreeAll() {
  for (LONG i = 0; i < count_; ++i) points_[i].free = 1;
}

// Pins without the attached flag stay; FreeAll releases those too but leaves the flag as it was.
void DynamicsPointArray::FreeAttached() {
  for (LONG i = 0; i < count_; ++i) {
    if (!points_[i].attached) continue;
    points_[i].free = 1;
    points_[i].attached = 0;
  }
}

void DynamicsPointArray::ResetToRest() {
  for (LONG i = 0; i < count_; ++i) {
    points_[i].ClearForce();
    points_[i].SetPosition(points_[i].rest);
  }
}

void DynamicsPointArray::TransformAll(const Matrix& newMatrix, const Matrix& oldMatrix) {
  for (LONG i = 0; i < count_; ++i) {
    points_[i].ClearForce();
    points_[i].Transform(newMatrix, oldMatrix);
  }
}

Bool CacheMemory::Copy(DynamicsPointArray* destination, const DynamicsPointArray* source) {
  // Capacity is the limit, not the current count, so an array that shrank can grow back without
  // allocating.
  if (!destination || !source || source->count_ > destination->capacity_) return FALSE;
  destination->gravity_ = source->gravity_;
  destination->perPointGravity_ = source->perPointGravity_;
  destination->count_ = source->count_;
  for (LONG i = 0; i < source->count_; ++i) destination->points_[i] = source->points_[i];
  return TRUE;
}

Bool CacheMemory::Write(const DynamicsPointArray* array, HyperFile* hf) {
  if (!array || !hf) return FALSE;
  hf->WriteLReal(array->gravity_);
  hf->WriteBool(array->perPointGravity_ != 0);
  Bool ok = hf->WriteLong(array->count_);
  for (LONG i = 0; i < array->count_ && ok; ++i) ok = array->points_[i].Write(hf);
  return ok;
}

Bool CacheMemory::Read(DynamicsPointArray* array, HyperFile* hf, LONG) {
  if (!array || !hf) return FALSE;
  LReal gravity = 0.0;
  Bool perPoint = FALSE;
  LONG count = 0;
  if (!hf->ReadLReal(&gravity) || !hf->ReadBool(&perPoint) || !hf->ReadLong(&count)) return FALSE;
  // Checked before any record is read, so a stored count cannot lead past the allocation; 0 is
  // accepted and empties the array.
  if (count < 0 || count > array->capacity_) return FALSE;
  for (LONG i = 0; i < count; ++i)
    if (!array->points_[i].Read(hf)) return FALSE;
  // Set only after the last record. Records read before a failure have already replaced points, so
  // the array is then not its old state.
  array->gravity_ = gravity;
  array->perPointGravity_ = perPoint ? 1 : 0;
  array->count_ = count;
  return TRUE;
}
