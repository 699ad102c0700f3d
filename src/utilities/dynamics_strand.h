// One chain of consecutive points of a dynamics point array (hair, a rope, a spline segment): its
// rest shape and segment lengths, per-point settings, sampling along the chain, contacts, the
// position solvers that pull it back into shape, and its moving frames.
#pragma once

#include "host/hyperfile.h"
#include "host/types.h"
#include "host/vector_math.h"
#include "utilities/dynamics_points.h"

class BaseObject;
class SplineData;

class DynamicsStrand {
 public:
  // Empty: no points, no arrays (what `Read` fills).
  DynamicsStrand() = default;
  // The chain first .. first + segments from positions (indexed by absolute point index); the
  // matrix is accepted and unused. When the rest arrays cannot be had the strand is empty.
  DynamicsStrand(DynamicsPointArray* points, LONG first, LONG segments, const Vector* positions, const Matrix& matrix,
                 LONG fixFirst, LONG fixLast);
  // The chain from frames, parameters and radii (all by absolute point index), a base mass and a
  // random mass variation (both through pointers; null reads as 0).
  DynamicsStrand(DynamicsPointArray* points, LONG first, LONG segments, const Matrix* frames, const Real* parameters,
                 const Real* radii, const Matrix& matrix, LONG fixFirst, LONG fixLast, const Real* mass,
                 const Real* variation);
  ~DynamicsStrand();
  DynamicsStrand(const DynamicsStrand&) = delete;
  DynamicsStrand& operator=(const DynamicsStrand&) = delete;

  // Takes the source's chain and arrays onto `points`; FALSE (and empty) when memory is refused.
  Bool CopyFrom(const DynamicsStrand& source, DynamicsPointArray* points);
  Bool Write(HyperFile* hf) const;
  // FALSE on a stream failure or a count the stream cannot hold; the strand is then empty. The
  // caller points it at its array afterwards (`SetPoints`).
  Bool Read(HyperFile* hf);

  LONG GetCount() const { return count_; }
  LONG GetFirst() const { return first_; }
  DynamicsPointArray* GetPoints() const { return points_; }
  void SetPoints(DynamicsPointArray* points) { points_ = points; }
  // Point k of the chain (0 .. count - 1), or null when it is outside the chain or the array.
  DynamicsPoint* GetPoint(LONG k) const;
  Real GetTotalMass() const { return totalMass_; }
  // count vectors and count - 1 lengths; null for an empty strand.
  Vector* GetRestShape() { return restShape_; }
  const Vector* GetRestShape() const { return restShape_; }
  Real* GetRestLengths() { return restLengths_; }
  const Real* GetRestLengths() const { return restLengths_; }
  const Vector& GetBoundingCentre() const { return centre_; }
  SReal GetBoundingRadius() const { return radius_; }
  void ClearBounds() {
    centre_ = Vector();
    radius_ = 0.0f;
  }

  void ApplySettings(SReal mass, SReal friction, SReal radius, SReal gravity, const SplineData* massCurve,
                     const SplineData* frictionCurve, const SplineData* radiusCurve, const SplineData* gravityCurve,
                     LONG fixFirst, LONG fixLast);

  // Per-point values at t along the chain (0 first point, 1 last); 0 where a needed point is missing.
  Real SampleValueA(SReal t) const;
  Real SampleValueB(SReal t) const;
  Real SampleRadius(SReal t) const;
  // Blend of the two neighbouring points' frames; the identity where a point is missing.
  Matrix& SampleFrame(Matrix& out, SReal t) const;
  // The rest positions as knots of a smooth curve; two points: a straight line, t not clamped.
  Vector& SampleRestCurve(Vector& out, SReal t) const;

  // 1 when any pair collided. Direct neighbours are never tested against each other.
  LONG CollideSelf(SReal influence);
  static LONG CollideStrands(DynamicsStrand* a, DynamicsStrand* b, SReal influence);
  // 1 when the bounding spheres overlap; touching spheres do not.
  static LONG BoundsOverlap(const DynamicsStrand* a, const DynamicsStrand* b);
  void UpdateBounds();

  // positions[j] = point j (absolute index); attached points stretched beyond threshold x 100 are freed.
  void ExportAndTear(Vector* positions, SReal threshold);

  // Length constraint of segment k (points first + k - 1 = B, first + k = A) on the copies A and B.
  void SatisfyLength(LONG k, Vector& A, Vector& B, SReal stiffness, LONG useMass) const;
  void SatisfyLengthEqual(LONG k, Vector& A, Vector& B) const;
  void SatisfyLengthWeighted(LONG k, Vector& A, Vector& B) const;

  // Length constraint, rest pulls and bend pulls, `iterations` times over the chain.
  void Solve(SReal stiffness, LONG iterations, SReal restPull, SReal bend, const SplineData* bendCurve,
             const SplineData* restCurve, BaseObject* goalObject, const Matrix& restMatrix, LONG useOwnFrames);
  void SolveLocal(SReal stiffness, LONG iterations, SReal restPull, SReal bend, const SplineData* bendCurve,
                  const SplineData* restCurve, BaseObject* goalObject);
  // Mass-weighted lengths and rest pulls towards restMatrix x objectMatrix, scaled by the step.
  void SolveToMatrix(const LONG& fixFirst, const SReal& timeStep, SReal stiffness, LONG iterations, SReal restPull,
                     SReal bend, const SplineData* bendCurve, const SplineData* restCurve, BaseObject* goalObject,
                     const Matrix& restMatrix, const Matrix& objectMatrix);
  // Keeps segments from folding back against their rest direction; the last direction's z.
  Real LimitFolding(LONG iterations);
  // Moves p to distance 0.1 from the axis through origin along the unit direction.
  static void KeepOffAxis(Vector& p, const Vector& origin, const Vector& direction);

  // Every point's frame: axis1 the normal, axis2 the forward tangent, axis3 the binormal, built in
  // the object's space and written in world space.
  Bool BuildFrames(const Matrix& objectMatrix);

 private:
  Bool AllocateRest(LONG count);
  void FreeRest();
  // Point by absolute index, null outside the array.
  DynamicsPoint* PointAt(LLONG index) const;
  // The two points around t, chosen as the samplers choose them; FALSE when either is missing.
  Bool Neighbours(SReal t, const DynamicsPoint*& p, const DynamicsPoint*& q) const;
  // The scalar sampling shared by the three samplers: field of a point.
  Real SampleScalar(SReal t, SReal DynamicsPoint::*field) const;

  DynamicsPointArray* points_ = nullptr;
  LONG count_ = 0;
  LONG first_ = 0;
  Real totalMass_ = 0.0;
  Vector* restShape_ = nullptr;
  Real* restLengths_ = nullptr;
  Vector centre_;
  SReal radius_ = 0.0f;
};

// The state carried from point to point while a strand's frames are built.
struct StrandFrameBuilder {
  Vector P;  // current point
  Vector F;  // previous point minus current point
  Vector D;  // next point minus current point (the first frame takes the next point itself)
  Vector T;  // unit tangent, pointing back along the chain
  Vector X;  // bend axis, then the half-turned normal
  Vector N;  // carried normal
  Matrix A;  // frame of the current point
  Matrix B;  // A after an advance

  void First(LONG useBasis);
  void Advance(const Vector& next);
  void Last();
};
