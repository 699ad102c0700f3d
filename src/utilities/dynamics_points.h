// Mass points of the strand dynamics and the array that owns every point of one system. Strands
// are index ranges into the array; the points move by damped Verlet steps.
#pragma once

#include "host/hyperfile.h"
#include "host/types.h"
#include "host/vector_math.h"

class SplineData;

struct DynamicsPoint {
  Vector position;
  Vector previous;  // position minus previous is the velocity times the step
  Vector rest;
  SReal spare = 0.001f;  // stored, read by nothing
  SReal radius = 0.5f;
  SReal friction = 0.5f;
  Vector lastAcceleration;
  Vector force;  // accumulator, cleared after every step
  SReal mass = 1.0f;
  SReal inverseMass = 0.0f;
  SReal extraMass = 0.0f;
  SReal gravity = -9.81f;  // only with the array's per-point gravity
  SReal parameter = 0.0f;  // 0 at the strand's first point, 1 at its last
  SReal valueA = 0.0f;
  SReal valueB = 0.0f;
  LONG free = 1;
  LONG attached = 0;
  LONG spareFlag = 0;
  Matrix frame;

  void SetPosition(const Vector& v) { position = previous = v; }
  void GetPosition(Vector& out) const { out = position; }
  void SetFree() { free = 1; }
  void SetFixed() { free = 0; }
  void ClearForce() { force = Vector(); }

  void Integrate(SReal h, SReal d, SReal s);
  // Places the point at its rest position carried from oldMatrix's space into newMatrix's.
  void Transform(const Matrix& newMatrix, const Matrix& oldMatrix);

  // 1 when the spheres touch or overlap (and the pair was pushed apart), else 0.
  static LONG CollidePoints(DynamicsPoint& a, DynamicsPoint& b, SReal f);
  // n points from b to a; f is the mass influence 0..1.
  static LONG ResolvePairContact(DynamicsPoint& a, DynamicsPoint& b, const Vector& n, SReal depth, SReal f);
  LONG ResolvePlaneContact(const Vector& p, const Vector& n, Real depth);
  LONG ResolveSurfaceContact(const Vector& p, const Vector& n, SReal r, SReal c, const Vector& surfaceMotion);
  void GetBounds(Vector& min, Vector& max) const;

  Bool Write(HyperFile* hf) const;
  // Fills the point only when the whole record was read.
  Bool Read(HyperFile* hf);
};

class DynamicsPointArray {
 public:
  // Rest positions from `positions` (or the frames' offsets); mass and inverse mass set.
  DynamicsPointArray(LONG count, SReal mass, const Vector* positions);
  DynamicsPointArray(LONG count, SReal mass, const Matrix* frames);
  // Default points; gravity and its flag are left to the caller.
  explicit DynamicsPointArray(LONG count);
  ~DynamicsPointArray();
  DynamicsPointArray(const DynamicsPointArray&) = delete;
  DynamicsPointArray& operator=(const DynamicsPointArray&) = delete;

  LONG GetCount() const { return count_; }
  // Records held; a read or a copy never sets a count above it.
  LONG GetCapacity() const { return capacity_; }
  DynamicsPoint* GetPoint(LONG i) const { return i < 0 || i >= count_ ? nullptr : &points_[i]; }

  Real GetGravity() const { return gravity_; }
  void SetGravity(Real g) { gravity_ = g; }
  LONG GetPerPointGravity() const { return perPointGravity_; }
  void SetPerPointGravity(LONG on) { perPointGravity_ = on; }

  // The matrix is accepted and unused.
  void Integrate(SReal h, SReal s, SReal d, const Matrix& matrix, const SplineData* dampingCurve);
  void IntegratePoint(const LONG& index, SReal h, SReal s, SReal d, const Matrix& matrix,
                      const SplineData* dampingCurve);
  void ClearForces();
  void FreeAll();
  void FreeAttached();
  void ResetToRest();
  void TransformAll(const Matrix& newMatrix, const Matrix& oldMatrix);

 private:
  friend class CacheMemory;
  void Allocate(LONG count);

  LONG count_ = 0;
  DynamicsPoint* points_ = nullptr;
  Real gravity_ = 0.0;
  LONG perPointGravity_ = 0;
  LONG capacity_ = 0;
};

class CacheMemory {
 public:
  // FALSE when either array is missing or the destination holds fewer records than the source.
  static Bool Copy(DynamicsPointArray* destination, const DynamicsPointArray* source);
  static Bool Write(const DynamicsPointArray* array, HyperFile* hf);
  // FALSE on a stream failure or a stored count outside 0 .. the array's records; the array's
  // count changes only when every point was read. The level is unused.
  static Bool Read(DynamicsPointArray* array, HyperFile* hf, LONG level);
};
