// The strand-dynamics system: one point array and the strands built over it, advanced to the
// document time with gravity, particle forces, contacts and the strand solvers.
//
//   DynamicsSystem sys;
//   sys.Setup(count - 1, 0, rest, settings, op->GetMg(), nullptr);   // one strand over all points
//   if (sys.Step(op->GetMg(), &time, settings, doc)) sys.CopyPositionsOut(out);
#pragma once

#include <vector>

#include "host/base_object.h"
#include "host/base_time.h"
#include "host/hyperfile.h"
#include "host/types.h"
#include "host/vector_math.h"
#include "utilities/dynamics_points.h"
#include "utilities/dynamics_strand.h"

class BaseDocument;
class InExcludeData;
class SplineData;

// What the owners hand the system at every evaluation; numbers are narrowed where the system works
// in 32 bits. Curves are null when off.
struct DynamicsSettings {
  const InExcludeData* objectList = nullptr;  // objects whose particle modifiers push the points
  Real forceScale = 1.0;                      // time factor of the particle forces (times 100)
  Real gravity = 9.81;
  Real mass = 1.0;
  Real damping = 0.0;
  Real restPull = 0.0;
  Real bend = 0.0;  // also the random mass variation of the set-up from frames
  LONG selfCollision = 0;
  LONG strandCollision = 0;
  Real stiffness = 0.0;
  LONG iterations = 1;
  const SplineData* gravityCurve = nullptr;
  const SplineData* dampingCurve = nullptr;
  const SplineData* massCurve = nullptr;
  const SplineData* restPullCurve = nullptr;
  const SplineData* frictionCurve = nullptr;
  const SplineData* radiusCurve = nullptr;
  const SplineData* bendCurve = nullptr;
  LONG fixLast = 0;
  LONG fixFirst = 0;
  LONG startFrame = 0;
  LONG endFrame = 0;  // the two are used sorted
  LONG useDocumentRange = 0;
  Real fixedStep = 0.0;  // of StepFixedTime; 0: the elapsed time
  Real friction = 0.5;
  Real radius = 0.5;
  Real massInfluence = 0.0;
  Real tearThreshold = 0.0;  // overstretch (times 100) that frees attached points
  BaseObject* goalObject = nullptr;
  LONG pointsPerStrand = 0;  // strand length when several strands are built without a segment table
  Real spareValue = 0.0;     // carried, unused
  Matrix spareMatrix;        // carried, unused

  // Every field but the goal object and the spare matrix.
  void CopyFrom(const DynamicsSettings& source);
};

class DynamicsSystem {
 public:
  DynamicsSystem();
  // A deep copy; `IsSetUp` tells whether it took.
  DynamicsSystem(const DynamicsSystem& source);
  DynamicsSystem& operator=(const DynamicsSystem&) = delete;
  ~DynamicsSystem();

  // Deep copy of points, strands, positions, times and matrices; FALSE when memory is refused.
  Bool CopyFrom(const DynamicsSystem& source);

  // lastIndex + 1 points at `positions`; strandCount strands (0: one over all points) of
  // segments[s].cnt points each, or of the settings' points per strand without a table.
  Bool Setup(LONG lastIndex, LONG strandCount, const Vector* positions, const DynamicsSettings& settings,
             const Matrix& restMatrix, const SegmentEntry* segments);
  Bool SetupFromFrames(LONG lastIndex, LONG strandCount, const Matrix* frames, const Real* parameters,
                       const Real* radii, const DynamicsSettings& settings, const Matrix& restMatrix);

  // TRUE when the points moved. At or before the start frame the points go back to rest.
  Bool Step(const Matrix& objectMatrix, const BaseTime* time, const DynamicsSettings& settings, BaseDocument* doc);
  Bool StepFixedTime(const Matrix& objectMatrix, const BaseTime* time, const DynamicsSettings& settings,
                     BaseDocument* doc);

  // Fixed points follow positions (absolute index); copyRest also moves their rest shape entries.
  Bool FollowSource(const Vector* positions, Bool copyRest);
  Bool MoveRoot(const Vector& position);
  Bool MoveRootFrame(const Matrix& frame);
  void CopyPositionsOut(Vector* out) const;

  // Null where there is no list, i is outside it, or the entry is empty.
  DynamicsStrand* GetStrand(LONG i) const;
  LONG GetStrandCount() const { return LONG(strands_.size()); }
  LONG GetCount() const { return count_; }
  DynamicsPointArray* GetPoints() const { return points_; }
  // count vectors each, or null.
  const Vector* GetExportedPositions() const { return exported_; }
  const Vector* GetInitialPositions() const { return initial_; }

  LONG IsSetUp() const { return setUp_; }
  void SetSetUp(LONG on) { setUp_ = on; }
  SReal GetLastTime() const { return lastTime_; }
  void SetLastTime(SReal t) { lastTime_ = t; }
  SReal GetTimeStep() const { return timeStep_; }
  const Matrix& GetCurrentMatrix() const { return current_; }
  void SetCurrentMatrix(const Matrix& m) { current_ = m; }
  const Matrix& GetPreviousMatrix() const { return previous_; }
  void SetPreviousMatrix(const Matrix& m) { previous_ = m; }
  const Matrix& GetRestMatrix() const { return rest_; }
  void SetRestMatrix(const Matrix& m) { rest_ = m; }
  // The twelve values of a minus those of b.
  static Matrix MatrixDifference(const Matrix& a, const Matrix& b);

  Bool Write(HyperFile* hf) const;
  // Replaces the whole state; FALSE on a stream failure, counts beyond the records or the stream,
  // or refused memory (the system is then empty and not set up).
  Bool Read(HyperFile* hf);

  // Host particle modifiers in `list` push the points (strands taken to cover the array in order).
  void ApplyParticleModifiers(const std::vector<BaseObject*>* list, SReal h, SReal strength, LONG useInverseMass);
  void RunTagPass(BaseDocument* doc);

 private:
  void Clear();
  void FreeStrands();
  // A fresh point array of `count` points from positions or frames, the rest matrix kept and the
  // strands freed; FALSE (no points) when the records are refused or `strandCount` strands (0: one)
  // could not fit the points.
  template <class Source>
  Bool ResetPoints(LONG count, LONG strandCount, const DynamicsSettings& settings, const Source* source,
                   const Matrix& restMatrix);
  // Replaces both position arrays by count copies of positions (or frame offsets).
  Bool MakePositionArrays(const Vector* positions, const Matrix* frames);
  Bool StepImpl(const Matrix& objectMatrix, const BaseTime* time, const DynamicsSettings& settings, BaseDocument* doc,
                Bool fixed);

  SReal lastTime_ = 0.0f;
  SReal timeStep_ = 0.001f;
  DynamicsPointArray* points_ = nullptr;
  Vector* exported_ = nullptr;
  LONG count_ = 0;
  std::vector<DynamicsStrand*> strands_;
  LONG setUp_ = 0;
  Vector* initial_ = nullptr;
  Matrix current_;
  Matrix previous_;
  Matrix rest_;
};
