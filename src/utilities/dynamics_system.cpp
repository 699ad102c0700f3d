/*
 * Runs a set of strands over one shared point array through the frames of a document. Set-up
 * creates the points, cuts them into strands and records the starting positions. Each step turns
 * particle modifiers into forces, integrates the points, resolves contacts, solves the strands and
 * writes the result to the exported positions. The system owns both the array and the strands,
 * which only refer to the array, so a replaced array has to be handed to them again. Time and step
 * length carry over from one step to the next, and reaching the start frame resets them. The whole
 * state can be copied and stored.
 */
#include "utilities/dynamics_system.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/frame_controller.h"
#include "host/base_document.h"
#include "host/in_exclude_data.h"
#include "host/memory.h"
#include "host/node_data.h"
#include "host/particles.h"

namespace {

// Lists this long are taken for damaged data rather than objects to ask.
constexpr LONG kMaxObjectList = 10000;

// Builds each element in raw host memory. The size is worked out in 64 bits so that a large count
// cannot wrap to a small request. Memory is given back with GeFree, which runs no destructors, so
// T must not own anything. Null means an empty count or refused memory.
template <class T>
T* AllocArray(LONG count) {
  if (count <= 0) return nullptr;
  const LLONG bytes = LLONG(count) * LLONG(sizeof(T));
  if (bytes > GeGetMemoryBudget()) return nullptr;
  T* mem = static_cast<T*>(GeAlloc(std::size_t(bytes)));
  if (mem)
    for (LONG i = 0; i < count; ++i) ::new (&mem[i]) T();
  return mem;
}

}  // namespace

// Takes over every setting except the goal object and the spare matrix, which are set aside first
// because the assignment overwrites them.
void DynamicsSettings::CopyFrom(const DynamicsSettings& source) {
  BaseObject* goal = goalObject;
  const Matrix matrix = spareMatrix;
  *this = source;
  goalObject = goal;
  spareMatrix = matrix;
}

DynamicsSystem::DynamicsSystem() = default;

// A constructor cannot report failure: when memory runs out, CopyFrom has cleared everything and
// the new system is simply empty and not set up.
DynamicsSystem::DynamicsSystem(const DynamicsSystem& source) { CopyFrom(source); }

DynamicsSystem::~DynamicsSystem() { Clear(); }

void DynamicsSystem::FreeStrands() {
  for (DynamicsStrand*& s : strands_) gDelete(s);
  strands_.clear();
}

// Strands go before the array they refer to. The clock and the three matrices are left as they
// are; callers that need them fresh set them afterwards.
void DynamicsSystem::Clear() {
  FreeStrands();
  gDelete(points_);
  GeFree(exported_);
  GeFree(initial_);
  count_ = 0;
  setUp_ = 0;
}

// Uses `count_`, so that has to be set first. Positions win over frames; with a count above 0 one
// of the two must be given. The result is both arrays or neither.
Bool DynamicsSystem::MakePositionArrays(const Vector* positions, const Matrix* frames) {
  GeFree(exported_);
  GeFree(initial_);
  if (count_ <= 0) return TRUE;
  exported_ = AllocArray<Vector>(count_);
  initial_ = AllocArray<Vector>(count_);
  if (!exported_ || !initial_) {
    GeFree(exported_);
    GeFree(initial_);
    return FALSE;
  }
  // Both start out equal. Steps later rewrite the exported positions only, so the initial ones
  // keep the state at set-up.
  for (LONG i = 0; i < count_; ++i) exported_[i] = initial_[i] = positions ? positions[i] : frames[i].off;
  return TRUE;
}

Bool DynamicsSystem::CopyFrom(const DynamicsSystem& source) {
  // Copying onto itself would clear the source before reading it.
  if (&source == this) return TRUE;
  Clear();
  lastTime_ = source.lastTime_;
  timeStep_ = source.timeStep_;
  current_ = source.current_;
  previous_ = source.previous_;
  rest_ = source.rest_;
  // The points come before the strands, because each copied strand is bound to the new array as it
  // is made.
  if (source.points_) {
    points_ = gNew(DynamicsPointArray, source.points_->GetCount());
    if (!points_ || !CacheMemory::Copy(points_, source.points_)) {
      Clear();
      return FALSE;
    }
  }
  count_ = source.count_;
  if (count_ > 0 && source.exported_ && source.initial_) {
    exported_ = AllocArray<Vector>(count_);
    initial_ = AllocArray<Vector>(count_);
    if (!exported_ || !initial_) {
      Clear();
      return FALSE;
    }
    std::copy(source.exported_, source.exported_ + count_, exported_);
    std::copy(source.initial_, source.initial_ + count_, initial_);
  }
  for (const DynamicsStrand* s : source.strands_) {
    DynamicsStrand* copy = nullptr;
    // An empty slot is copied as an empty slot, so strand numbers match those of the source.
    if (s) {
      copy = gNew(DynamicsStrand);
      if (!copy || !copy->CopyFrom(*s, points_)) {
        gDelete(copy);
        Clear();
        return FALSE;
      }
    }
    strands_.push_back(copy);
  }
  // Set last, so that a copy which failed halfway does not pass for a system that is set up.
  setUp_ = source.setUp_;
  return TRUE;
}

// Shared start of both set-ups, with positions or frames as the source: makes a new point array,
// remembers the rest matrix and drops the old strands.
template <class Source>
Bool DynamicsSystem::ResetPoints(LONG count, LONG strandCount, const DynamicsSettings& settings, const Source* source,
                                 const Matrix& restMatrix) {
  gDelete(points_);
  points_ = gNew(DynamicsPointArray, count, SReal(settings.mass), source);
  // Refused records leave an array without points: as good as none.
  if (!points_ || points_->GetCount() != std::max(count, 0)) {
    gDelete(points_);
    return FALSE;
  }
  rest_ = restMatrix;
  FreeStrands();
  // More strands than points can only come from damaged counts.
  return (strandCount ? strandCount : 1) <= std::max(count, 1);
}

Bool DynamicsSystem::Setup(LONG lastIndex, LONG strandCount, const Vector* positions,
                           const DynamicsSettings& settings, const Matrix& restMatrix, const SegmentEntry* segments) {
  const LONG count = lastIndex + 1;
  // A last index of -1 is valid and means no points; the positions may then be null.
  if (lastIndex < -1 || lastIndex == 0x7fffffff || strandCount < 0 || (count > 0 && !positions)) return FALSE;
  if (!ResetPoints(count, strandCount, settings, positions, restMatrix)) return FALSE;
  const LONG n = strandCount ? strandCount : 1;
  const LONG perStrand = settings.pointsPerStrand;
  // Kept in 64 bits, since it sums counts that may be damaged.
  LLONG first = 0;
  for (LONG s = 0; s < n; ++s) {
    const LLONG points = segments ? segments[s].cnt : perStrand;
    if (s > 0) first += segments ? segments[s - 1].cnt : perStrand;
    // A single strand spans all points whatever its entry says. With last index 9 and entries of 4
    // and 6 points, the strands are 0..3 and 4..9, and 4 + 5 = 9 just fits.
    const LLONG segs = n == 1 ? lastIndex : points - 1;
    DynamicsStrand* strand = nullptr;
    // A strand reaching outside the points would read positions that are not there.
    if (first >= 0 && segs >= 0 && first + segs <= lastIndex)
      strand = gNew(DynamicsStrand, points_, LONG(first), LONG(segs), positions, restMatrix, settings.fixFirst, 0);
    // A range that does not fit leaves a null slot, which keeps strand numbers in line with the
    // entries. Every loop over the strands has to expect one.
    strands_.push_back(strand);
  }
  count_ = count;
  if (!MakePositionArrays(positions, nullptr)) return FALSE;
  // Serves as the previous step length for the first Integrate call, before any real step has been
  // measured.
  timeStep_ = 0.001f;
  setUp_ = 1;
  return TRUE;
}

// Same course as Setup, but the strands all have the same number of points and take their frames,
// parameters and radii from the caller.
Bool DynamicsSystem::SetupFromFrames(LONG lastIndex, LONG strandCount, const Matrix* frames, const Real* parameters,
                                     const Real* radii, const DynamicsSettings& settings, const Matrix& restMatrix) {
  const LONG count = lastIndex + 1;
  if (lastIndex < -1 || lastIndex == 0x7fffffff || strandCount < 0 ||
      (count > 0 && (!frames || !parameters || !radii)))
    return FALSE;
  if (!ResetPoints(count, strandCount, settings, frames, restMatrix)) return FALSE;
  const LONG n = strandCount ? strandCount : 1;
  const LONG perStrand = settings.pointsPerStrand;
  const Real mass = settings.mass;
  // In this set-up the bend setting is also the strength of the random mass variation.
  const Real variation = settings.bend;
  for (LONG s = 0; s < n; ++s) {
    // The product is formed in 64 bits. With 4 points per strand, strand 2 starts at 8 and has 3
    // segments.
    const LLONG first = LLONG(s) * perStrand;
    const LLONG segs = n == 1 ? lastIndex : LLONG(perStrand) - 1;
    DynamicsStrand* strand = nullptr;
    if (first >= 0 && segs >= 0 && first + segs <= lastIndex)
      strand = gNew(DynamicsStrand, points_, LONG(first), LONG(segs), frames, parameters, radii, restMatrix,
                    settings.fixFirst, 0, &mass, &variation);
    strands_.push_back(strand);
  }
  count_ = count;
  if (!MakePositionArrays(nullptr, frames)) return FALSE;
  timeStep_ = 0.001f;
  setUp_ = 1;
  return TRUE;
}

Bool DynamicsSystem::Step(const Matrix& objectMatrix, const BaseTime* time, const DynamicsSettings& settings,
                          BaseDocument* doc) {
  return StepImpl(objectMatrix, time, settings, doc, FALSE);
}

// Differs from Step in more than the step length: it leaves the masses alone, does not fix the
// last point, runs one second past the document's end and solves towards the object matrix.
Bool DynamicsSystem::StepFixedTime(const Matrix& objectMatrix, const BaseTime* time, const DynamicsSettings& settings,
                                   BaseDocument* doc) {
  return StepImpl(objectMatrix, time, settings, doc, TRUE);
}

// TRUE means the points were moved and exported. FALSE covers more than errors: a reset, a frame
// past the end and a repeated time return it too.
Bool DynamicsSystem::StepImpl(const Matrix& objectMatrix, const BaseTime* time, const DynamicsSettings& settings,
                              BaseDocument* doc, Bool fixed) {
  // Without points (never set up, or a failed set-up) there is nothing to reset or move.
  if (!time || !doc || !points_) return FALSE;
  // Shifted before the range checks, so the object's movement is recorded even on calls that do
  // not move the points.
  previous_ = current_;
  current_ = objectMatrix;

  std::vector<BaseObject*> objects;
  const Bool haveList = settings.objectList && settings.objectList->GetObjectCount() > 0 &&
                        settings.objectList->GetObjectCount() < kMaxObjectList;
  if (haveList) {
    // An entry that is missing or not an object becomes null here and is skipped when the
    // modifiers are called.
    for (LONG i = 0; i < settings.objectList->GetObjectCount(); ++i)
      objects.push_back(dynamic_cast<BaseObject*>(settings.objectList->ObjectFromIndex(doc, i)));
  }

  const LONG fps = doc->GetFps();
  // The frame rate is a divisor further down.
  if (fps <= 0) return FALSE;
  LONG start = 0, end = 0;
  if (settings.useDocumentRange) {
    start = QUARN_GLOBAL::QUARN_TOLUM::FrameController::TimeToFrame(doc->GetMinTime(), fps);
    end = QUARN_GLOBAL::QUARN_TOLUM::FrameController::TimeToFrame(doc->GetMaxTime(), fps);
    // Adds as many frames as one second holds.
    if (fixed) end += fps;
  } else {
    // A range entered the wrong way round works the same.
    start = std::min(settings.startFrame, settings.endFrame);
    end = std::max(settings.startFrame, settings.endFrame);
  }
  const SReal seconds = time->GetDenominator() != 0 ? SReal(time->Get()) : 0.0f;
  const LONG frame = QUARN_GLOBAL::QUARN_TOLUM::FrameController::TimeToFrame(*time, fps);
  const SReal tearThreshold = SReal(settings.tearThreshold);

  // At or before the start the simulation is put back instead of advanced. The points must be
  // moved using the old rest matrix before it is replaced by the current one. The exported
  // positions are refreshed although the return value is FALSE.
  if (frame <= start) {
    lastTime_ = 0.0f;
    timeStep_ = fixed ? SReal(settings.fixedStep) : 0.001f;
    points_->TransformAll(objectMatrix, rest_);
    rest_ = objectMatrix;
    points_->FreeAttached();
    for (DynamicsStrand* s : strands_)
      if (s) s->ExportAndTear(exported_, tearThreshold);
    return FALSE;
  }
  if (frame > end) return FALSE;
  // Seconds since the start frame: with start 30 at 30 frames per second, a time of 2 s gives 1.
  // Asking for the same time twice must not move the points again.
  const SReal tau = seconds - SReal(start) / SReal(fps);
  if (tau == lastTime_) return FALSE;

  // Has to come before Integrate, which uses the forces collected here.
  if (haveList) {
    if (fixed)
      ApplyParticleModifiers(&objects, SReal(settings.forceScale * 100.0 * timeStep_), 2.0f, 1);
    else
      ApplyParticleModifiers(&objects, SReal(Real(tau - lastTime_) * settings.forceScale * 100.0), 2.0f, 0);
  }
  // Settings are applied anew on every step so that animated values take effect. The fixed variant
  // passes mass 0, which leaves the masses as they are, for instance those derived from radii at
  // set-up.
  for (DynamicsStrand* s : strands_)
    if (s)
      s->ApplySettings(fixed ? 0.0f : SReal(settings.mass), SReal(settings.friction), SReal(settings.radius),
                       SReal(settings.gravity), settings.massCurve, settings.frictionCurve, settings.radiusCurve,
                       settings.gravityCurve, settings.fixFirst, fixed ? 0 : settings.fixLast);
  const Matrix inverseObject = !objectMatrix;
  // In the variable variant the new step is the time passed since the last one, and `timeStep_`
  // still holds the step before it. Integrate needs both lengths, so `timeStep_` may change only
  // after the call.
  const SReal h = fixed ? timeStep_ : tau - lastTime_;
  points_->Integrate(h, timeStep_, SReal(settings.damping), inverseObject, settings.dampingCurve);
  // A fixed step of 0 falls back to the elapsed time. This still reads `lastTime_`, so the clock
  // moves on only afterwards.
  if (fixed)
    timeStep_ = settings.fixedStep != 0.0 ? SReal(settings.fixedStep) : tau - lastTime_;
  else
    timeStep_ = tau - lastTime_;
  lastTime_ = tau;

  const SReal influence = SReal(settings.massInfluence);
  for (size_t i = 0; i < strands_.size(); ++i) {
    if (!strands_[i]) continue;
    if (settings.selfCollision) strands_[i]->CollideSelf(influence);
    if (settings.strandCollision)
      for (size_t j = i + 1; j < strands_.size(); ++j)
        if (strands_[j]) DynamicsStrand::CollideStrands(strands_[i], strands_[j], influence);
  }
  // `rest_` is the matrix from set-up or from the last reset; one inverse serves all strands, and
  // the fixed solver receives the current object matrix as well.
  const Matrix inverseRest = !rest_;
  for (DynamicsStrand* s : strands_) {
    if (!s) continue;
    if (fixed) {
      const LONG fixFirst = settings.fixFirst;
      const SReal step = timeStep_;
      s->SolveToMatrix(fixFirst, step, SReal(settings.stiffness), settings.iterations, SReal(settings.restPull),
                       SReal(settings.bend), settings.bendCurve, settings.restPullCurve, settings.goalObject,
                       inverseRest, objectMatrix);
    } else {
      s->Solve(SReal(settings.stiffness), settings.iterations, SReal(settings.restPull), SReal(settings.bend),
               settings.bendCurve, settings.restPullCurve, settings.goalObject, inverseRest, 0);
    }
  }
  RunTagPass(doc);
  for (DynamicsStrand* s : strands_) {
    if (!s) continue;
    // Exports the solved positions, freeing overstretched points on the way, then renews the
    // bounds so that they match what the next step's strand contacts start from.
    s->ExportAndTear(exported_, tearThreshold);
    s->UpdateBounds();
  }
  // Forces are added up, not assigned, so without this they would carry over into the next step.
  points_->ClearForces();
  return TRUE;
}

// Presents the strand points to the modifiers as particles, lets them write velocities into a
// parallel array and turns the change of velocity into a force on each point. The points are not
// moved here.
void DynamicsSystem::ApplyParticleModifiers(const std::vector<BaseObject*>* list, SReal h, SReal strength,
                                            LONG useInverseMass) {
  if (!list || !points_ || points_->GetCount() <= 0) return;
  const LONG capacity = points_->GetCount();
  Particle* pp = AllocArray<Particle>(capacity);
  BaseParticle* ss = AllocArray<BaseParticle>(capacity);
  if (!pp || !ss) {
    GeFree(pp);
    GeFree(ss);
    return;
  }
  std::vector<DynamicsPoint*> visited;
  std::vector<Vector> velocity;
  for (DynamicsStrand* s : strands_) {
    if (!s) continue;
    // The cap on visited points keeps the index inside both arrays even when stored strands
    // overlap and name a point more than once.
    for (LONG k = 0; k < s->GetCount() && LONG(visited.size()) < capacity; ++k) {
      DynamicsPoint* p = s->GetPoint(k);
      if (!p) continue;
      const LONG i = LONG(visited.size());
      // h is the scaled step passed in, not plain seconds; at 0 the velocity is taken as zero
      // rather than divided.
      const Vector v = h != 0.0f ? (p->position - p->previous) / Real(h) : Vector();
      pp[i].off = p->position;
      pp[i].v = v;
      // The orientation is the velocity with x and z swapped: (1, 2, 3) gives (3, 2, 1). When all
      // three components are equal in size, the last one becomes 0, so (1, 1, 1) gives (1, 1, 0).
      const Bool even = std::fabs(v.x) == std::fabs(v.y) && std::fabs(v.y) == std::fabs(v.z);
      pp[i].orientation = Vector(v.z, v.y, even ? 0.0 : v.x);
      pp[i].t = 0.0;
      pp[i].bits = 1;
      visited.push_back(p);
      velocity.push_back(v);
    }
  }
  const LONG n = LONG(visited.size());
  for (BaseObject* op : *list) {
    if (!op || !op->GetDeformMode() || !(op->GetInfo() & OBJECT_PARTICLEMODIFIER)) continue;
    CallModifyParticles(op, pp, ss, n, Real(h));
  }
  const SReal q = h * strength;
  for (LONG k = 0; k < n; ++k) {
    // A count of 0 means no modifier touched this point, so it gets no force; it would also be a
    // division by zero.
    if (ss[k].count == 0) continue;
    DynamicsPoint* p = visited[size_t(k)];
    // Averages the written velocities and subtracts the point's own. A sum of (6, 0, 0) from 2
    // entries against a velocity of (1, 0, 0) leaves (2, 0, 0).
    const Vector a = ss[k].v / Real(ss[k].count) - velocity[size_t(k)];
    // With the inverse mass the two factors cancel as long as they agree, so a point of mass 3
    // gets q x a instead of 3 x q x a.
    const SReal w = useInverseMass ? q * p->mass * p->inverseMass : q * p->mass;
    p->force += a * Real(w);
  }
  GeFree(pp);
  GeFree(ss);
}

void DynamicsSystem::RunTagPass(BaseDocument* doc) {
  // The pass collects no tags, so none runs.
  std::vector<BaseTag*> tags;
  if (doc) (void)doc->GetFirstObject();
  for (BaseTag* tag : tags) {
    auto* data = tag ? dynamic_cast<TagData*>(tag->GetNodeData()) : nullptr;
    if (data) data->Execute(tag, doc, tag->GetObject(), nullptr, 2000, 0);
  }
}

// Carries the held points along with the source and leaves free ones to the simulation. The
// positions are indexed by absolute point number; null means nothing to follow and counts as
// success.
Bool DynamicsSystem::FollowSource(const Vector* positions, Bool copyRest) {
  if (!positions) return TRUE;
  for (DynamicsStrand* s : strands_) {
    if (!s) continue;
    for (LONG k = 0; k < s->GetCount(); ++k) {
      DynamicsPoint* p = s->GetPoint(k);
      if (!p || p->free) continue;
      const LONG j = s->GetFirst() + k;
      p->SetPosition(positions[j]);
      // The rest shape is indexed within the strand and the positions by the whole array, hence k
      // and j. The rest lengths stay unchanged.
      if (copyRest && s->GetRestShape()) s->GetRestShape()[k] = positions[j];
    }
  }
  return TRUE;
}

// TRUE says that a root point exists, not that it moved: a free root is left where it is.
Bool DynamicsSystem::MoveRoot(const Vector& position) {
  DynamicsStrand* s = GetStrand(0);
  DynamicsPoint* p = s ? s->GetPoint(0) : nullptr;
  if (!p) return FALSE;
  if (!p->free) p->SetPosition(position);
  return TRUE;
}

Bool DynamicsSystem::MoveRootFrame(const Matrix& frame) {
  DynamicsStrand* s = GetStrand(0);
  if (!s || !points_) return FALSE;
  // Set by each held point and used by the free points after it. Free points that come before the
  // first held one are not shifted.
  Vector offset;
  Matrix axes;
  for (LONG k = 0; k < s->GetCount(); ++k) {
    DynamicsPoint* p = points_->GetPoint(s->GetFirst() + k);
    if (!p) return FALSE;
    if (!p->free) {
      p->SetPosition(frame.off);
      // Read from the old frame, so this has to happen before the frame is replaced below. A root
      // going from x 0 to x 1 shifts the following free points by 1.
      offset = frame.off - p->frame.off;
      axes = MatrixDifference(p->frame, frame);
      axes.off = Vector();
      p->frame = frame;
    } else {
      p->SetPosition(p->position + offset);
      p->frame.v1 = axes.TransformVector(p->frame.v1);
      p->frame.v2 = axes.TransformVector(p->frame.v2);
      p->frame.v3 = axes.TransformVector(p->frame.v3);
    }
  }
  return TRUE;
}

// The target needs room for `count_` vectors. Without exported positions it is left untouched.
void DynamicsSystem::CopyPositionsOut(Vector* out) const {
  if (!out || !exported_) return;
  std::copy(exported_, exported_ + count_, out);
}

DynamicsStrand* DynamicsSystem::GetStrand(LONG i) const {
  if (i < 0 || i >= LONG(strands_.size())) return nullptr;
  return strands_[size_t(i)];
}

Matrix DynamicsSystem::MatrixDifference(const Matrix& a, const Matrix& b) {
  return Matrix(a.off - b.off, a.v1 - b.v1, a.v2 - b.v2, a.v3 - b.v3);
}

// The layout is fixed and has to match Read step by step. Missing points, positions or strands are
// written as empty or zero values so that what follows stays in place; a null strand therefore
// comes back as an empty one.
Bool DynamicsSystem::Write(HyperFile* hf) const {
  if (!hf) return FALSE;
  hf->WriteLong(count_);
  DynamicsPointArray none(0);
  CacheMemory::Write(points_ ? points_ : &none, hf);
  for (LONG i = 0; i < count_; ++i) {
    hf->WriteVector(exported_ ? exported_[i] : Vector());
    hf->WriteVector(initial_ ? initial_[i] : Vector());
  }
  hf->WriteBool(setUp_ != 0);
  hf->WriteSReal(lastTime_);
  hf->WriteSReal(timeStep_);
  hf->WriteMatrix(current_);
  hf->WriteMatrix(previous_);
  hf->WriteMatrix(rest_);
  Bool ok = hf->WriteLong(LONG(strands_.size()));
  const DynamicsStrand empty;
  // The write stands before `ok`, so the remaining strands are still written after one has failed.
  for (const DynamicsStrand* s : strands_) ok = (s ? s : &empty)->Write(hf) && ok;
  return ok;
}

// Values go to locals and are taken over once the stream is known to be complete. Strands are the
// exception: they enter the list as they are read, which is why a later failure has to clear
// again.
Bool DynamicsSystem::Read(HyperFile* hf) {
  Clear();
  if (!hf) return FALSE;
  // Everything is read before anything is sized by a stored count, so a count beyond the stream
  // fails at its end instead of claiming memory.
  LONG count = 0, pointCount = 0, strandCount = 0;
  LReal gravity = 0.0;
  Bool perPoint = FALSE, setUp = FALSE;
  if (!hf->ReadLong(&count) || count < 0) return FALSE;
  // These three are the head of the stored point array: gravity, its per-point switch and the
  // number of points. They are read by hand so that the count can be checked before any array is
  // made.
  if (!hf->ReadLReal(&gravity) || !hf->ReadBool(&perPoint) || !hf->ReadLong(&pointCount)) return FALSE;
  if (pointCount < 0 || pointCount > count) return FALSE;
  std::vector<DynamicsPoint> points;
  for (LONG i = 0; i < pointCount; ++i) {
    DynamicsPoint p;
    if (!p.Read(hf)) return FALSE;
    points.push_back(p);
  }
  std::vector<Vector> exported, initial;
  for (LONG i = 0; i < count; ++i) {
    Vector e, s;
    if (!hf->ReadVector(&e) || !hf->ReadVector(&s)) return FALSE;
    exported.push_back(e);
    initial.push_back(s);
  }
  SReal lastTime = 0.0f, timeStep = 0.0f;
  Matrix current, previous, rest;
  if (!hf->ReadBool(&setUp) || !hf->ReadSReal(&lastTime) || !hf->ReadSReal(&timeStep) ||
      !hf->ReadMatrix(&current) || !hf->ReadMatrix(&previous) || !hf->ReadMatrix(&rest) ||
      !hf->ReadLong(&strandCount) || strandCount < 0)
    return FALSE;
  for (LONG s = 0; s < strandCount; ++s) {
    DynamicsStrand* strand = gNew(DynamicsStrand);
    if (!strand || !strand->Read(hf)) {
      gDelete(strand);
      Clear();
      return FALSE;
    }
    strands_.push_back(strand);
  }
  // As the array reader does: the stored point count, which may be below the system's, holds.
  points_ = gNew(DynamicsPointArray, pointCount);
  // A refused allocation can leave an array with fewer points, and the copy loop below would then
  // reach past its end.
  if (!points_ || points_->GetCount() != pointCount) {
    Clear();
    return FALSE;
  }
  for (LONG i = 0; i < pointCount; ++i) *points_->GetPoint(i) = points[size_t(i)];
  points_->SetGravity(gravity);
  points_->SetPerPointGravity(perPoint ? 1 : 0);
  count_ = count;
  if (count > 0) {
    exported_ = AllocArray<Vector>(count);
    initial_ = AllocArray<Vector>(count);
    if (!exported_ || !initial_) {
      Clear();
      return FALSE;
    }
    std::copy(exported.begin(), exported.end(), exported_);
    std::copy(initial.begin(), initial.end(), initial_);
  }
  // Freshly read strands have no array. They are tied to it here, once it exists; a failed strand
  // has already ended the function, so no slot is null.
  for (DynamicsStrand* s : strands_) s->SetPoints(points_);
  setUp_ = setUp ? 1 : 0;
  lastTime_ = lastTime;
  timeStep_ = timeStep;
  current_ = current;
  previous_ = previous;
  rest_ = rest;
  return TRUE;
}
