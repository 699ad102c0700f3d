// Position corrections that pull a strand back into shape after each integration step. Weights
// and stiffness are worked in 32-bit floats, positions in 64-bit: the narrowing is part of the result.
#include <cmath>

#include "host/base_object.h"
#include "host/spline_data.h"
#include "utilities/dynamics_strand.h"

namespace {

SReal Scaled(SReal value, const SplineData* curve, SReal t) {
  return curve ? value * SReal(curve->GetPoint(Real(t)).y) : value;
}

// Runs from 0 at joint 0 to 1 at the last one: joint 2 of 5 gives 0.5. count must exceed 1, which
// the callers' loops from k = 1 ensure.
SReal Along(LONG k, LONG count) { return SReal(k) / SReal(count - 1); }

}  // namespace

void DynamicsStrand::SatisfyLength(LONG k, Vector& A, Vector& B, SReal stiffness, LONG useMass) const {
  const DynamicsPoint* a = GetPoint(k);
  const DynamicsPoint* b = GetPoint(k - 1);
  if (!a || !b || k < 1) return;
  const SReal r = SReal(restLengths_[k - 1]);
  const SReal r2 = r * r;
  const SReal wa = useMass ? a->mass : a->inverseMass;
  const SReal wb = useMass ? b->mass : b->inverseMass;
  const Vector d = A - B;
  const SReal q = SReal(d.GetSquaredLength());
  // Two coincident points of a zero-length segment, or two weightless points, have no correction.
  if (q + r2 == 0.0f || wa + wb == 0.0f) return;
  // The bracket is 0 at rest length and negative when stretched; the second factor is -2 at
  // stiffness 0 and 0 at stiffness 1, where nothing is corrected. No square root is taken, so one
  // call only approaches the rest length: r = 1, length 2, stiffness 0 and weights of 1 give c =
  // 0.3, each end moves 0.6 and the length becomes 0.8.
  const SReal c = ((r2 / (q + r2) - 0.5f) * (stiffness * 2.0f - 2.0f)) / (wa + wb);
  A -= d * Real(wa * c);
  B += d * Real(wb * c);
}

// Splits the error evenly and reaches the rest length in one call: length 3 and rest length 1 give
// c = 1/3, so each end moves by 1.
void DynamicsStrand::SatisfyLengthEqual(LONG k, Vector& A, Vector& B) const {
  if (k < 1 || k >= count_ || !restLengths_) return;
  const Vector d = A - B;
  const SReal len = SReal(d.GetLength());
  if (len == 0.0f) return;
  const SReal c = SReal((len - restLengths_[k - 1]) / len) * 0.5f;
  A -= d * Real(c);
  B += d * Real(c);
}

// Shares the error in proportion to mass, the larger mass moving further: masses 3 and 1, length 2
// and rest length 1 give c = 1/8, which moves A by 0.75 and B by 0.25.
void DynamicsStrand::SatisfyLengthWeighted(LONG k, Vector& A, Vector& B) const {
  const DynamicsPoint* a = GetPoint(k);
  const DynamicsPoint* b = GetPoint(k - 1);
  if (!a || !b || k < 1) return;
  const Vector d = A - B;
  const SReal len = SReal(d.GetLength());
  const SReal wa = a->mass, wb = b->mass;
  if (len == 0.0f || wa + wb == 0.0f) return;
  const SReal c = SReal((len - restLengths_[k - 1]) / ((wa + wb) * len));
  A -= d * Real(wa * c);
  B += d * Real(wb * c);
}

// Each pass walks from joint 0 to the tip and writes positions back at once, so segment k starts
// from what segment k - 1 left. The pulls follow the length correction, so a segment can end a
// pass away from its rest length. restLengths_ and restShape_ must be filled beforehand.
void DynamicsStrand::Solve(SReal stiffness, LONG iterations, SReal restPull, SReal bend, const SplineData* bendCurve,
                           const SplineData* restCurve, BaseObject* goalObject, const Matrix& restMatrix,
                           LONG useOwnFrames) {
  const Matrix G = goalObject ? goalObject->GetMg() : Matrix();
  for (LONG it = 0; it < iterations; ++it) {
    for (LONG k = 1; k < count_; ++k) {
      DynamicsPoint* a = GetPoint(k);
      DynamicsPoint* b = GetPoint(k - 1);
      if (!a || !b) continue;
      Vector A = a->position, B = b->position;
      SatisfyLength(k, A, B, stiffness, 0);
      const Vector dir = (G * restShape_[k] - G * restShape_[k - 1]).GetNormalized();
      // A joint that is not free drops its share of the correction, so the segments beside it
      // close only part of their error in a pass.
      if (a->free) {
        // Only the tip is pulled as A; the other joints get their pulls as B, one step later, so
        // that none is pulled twice in a pass.
        if (k == count_ - 1) {
          const Matrix F = useOwnFrames ? !a->frame : restMatrix;
          A += ((F * G) * a->rest - A) * Real(Scaled(restPull, restCurve, 1.0f));
          A += (B + dir * restLengths_[k - 1] - A) * Real(Scaled(bend, bendCurve, 1.0f));
        }
        a->position = A;
      }
      if (b->free) {
        const SReal t = Along(k - 1, count_);
        const Matrix F = useOwnFrames ? !b->frame : restMatrix;
        B += ((F * G) * b->rest - B) * Real(Scaled(restPull, restCurve, t));
        if (k > 1) {
          const DynamicsPoint* before = GetPoint(k - 2);
          const Vector P = before ? before->position : B;
          B += (P + dir * restLengths_[k - 1] - B) * Real(Scaled(bend, bendCurve, t));
        }
        b->position = B;
      }
    }
  }
}

// The same walk as Solve, but joints handled as B are pulled straight to G * rest, with no joint
// frame or rest matrix in between.
void DynamicsStrand::SolveLocal(SReal stiffness, LONG iterations, SReal restPull, SReal bend,
                                const SplineData* bendCurve, const SplineData* restCurve, BaseObject* goalObject) {
  const Matrix G = goalObject ? goalObject->GetMg() : Matrix();
  for (LONG it = 0; it < iterations; ++it) {
    for (LONG k = 1; k < count_; ++k) {
      DynamicsPoint* a = GetPoint(k);
      DynamicsPoint* b = GetPoint(k - 1);
      if (!a || !b) continue;
      Vector A = a->position, B = b->position;
      SatisfyLength(k, A, B, stiffness, 0);
      if (a->free) {
        if (k == count_ - 1) {
          const Vector dir = (G * restShape_[k] - G * restShape_[k - 1]).GetNormalized();
          A += (a->rest - A) * Real(Scaled(restPull, restCurve, 1.0f));
          A += (B + dir * restLengths_[k - 1] - A) * Real(Scaled(bend, bendCurve, 1.0f));
        }
        a->position = A;
      }
      if (b->free) {
        const SReal t = Along(k - 1, count_);
        B += (G * b->rest - B) * Real(Scaled(restPull, restCurve, t));
        if (k > 1) {
          const DynamicsPoint* before = GetPoint(k - 2);
          const Vector P = before ? before->position : B;
          const Vector dir = (restShape_[k] - G * restShape_[k - 1]).GetNormalized();
          B += (P + dir * restLengths_[k - 1] - B) * Real(Scaled(bend, bendCurve, t));
        }
        b->position = B;
      }
    }
  }
}

// The pull is scaled by timeStep yet applied in every pass, so its total grows with iterations: a
// weight of 0.5 leaves a quarter of the gap after two passes, length corrections aside.
void DynamicsStrand::SolveToMatrix(const LONG& fixFirst, const SReal& timeStep, SReal stiffness, LONG iterations,
                                   SReal restPull, SReal, const SplineData*, const SplineData* restCurve,
                                   BaseObject* goalObject, const Matrix& restMatrix, const Matrix& objectMatrix) {
  if (goalObject) (void)goalObject->GetMg();  // fetched, never used
  const Matrix T = restMatrix * objectMatrix;
  for (LONG it = 0; it < iterations; ++it) {
    for (LONG k = 1; k < count_; ++k) {
      DynamicsPoint* a = GetPoint(k);
      DynamicsPoint* b = GetPoint(k - 1);
      if (!a || !b) continue;
      Vector A = a->position, B = b->position;
      SatisfyLength(k, A, B, stiffness, 1);
      if (a->free) {
        if (k == count_ - 1) A += (T * a->rest - A) * Real(Scaled(restPull, restCurve, 1.0f) * timeStep);
        a->position = A;
      }
      if (b->free) {
        // At k == 2, B is joint 1. With fixFirst the weight of 1 puts it right on its target
        // whatever restPull and timeStep are; a strand of two joints never reaches this case.
        const SReal w = k == 2 && fixFirst ? 1.0f : Scaled(restPull, restCurve, Along(k - 1, count_)) * timeStep;
        B += (T * b->rest - B) * Real(w);
        b->position = B;
      }
    }
  }
}

// Returns the z of the last direction computed, 0 when no segment was handled. Only A is written
// back, so joint 0 stays where it is.
Real DynamicsStrand::LimitFolding(LONG iterations) {
  Vector dir;
  for (LONG it = 0; it < iterations && restShape_; ++it) {
    Vector ref = restShape_[0];
    for (LONG k = 1; k < count_; ++k) {
      DynamicsPoint* a = GetPoint(k);
      DynamicsPoint* b = GetPoint(k - 1);
      if (!a || !b) continue;
      const Vector c = (restShape_[k - 1] - ref) * 0.1 + ref;
      Vector A = a->position, B = b->position;
      const Vector diff = A - B;
      const SReal len = SReal(diff.GetLength());
      // Coincident points have no direction to correct along.
      const SReal h = len != 0.0f ? SReal((len - restLengths_[k - 1]) / len) * 0.5f : 0.0f;
      A -= diff * Real(h);
      B += diff * Real(h);
      const Vector D = A - B;
      const SReal lenD = SReal(D.GetLength());
      dir = lenD != 0.0f ? D / Real(lenD) : Vector();
      // A segment at right angles to c, or folded back against it, moves two fifths of the way to
      // its unfolded place. The negated test also catches NaN.
      if (!(dir * c >= 0.001)) A += (Real(lenD) * c + B - A) * 0.4;
      if (a->free) a->position = A;
      ref = dir;
    }
  }
  return dir.z;
}

void DynamicsStrand::KeepOffAxis(Vector& p, const Vector& origin, const Vector& direction) {
  const Vector u = p - origin;
  const Vector r = u - direction * (direction * u);
  const SReal len = SReal(r.GetLength());
  if (len == 0.0f) return;
  p -= r * Real((len - 0.1f) / len);
}
