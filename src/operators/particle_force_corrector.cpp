/*
 * Pushes particles of one type apart, keeps the results out of solids and smooths velocities, as a
 * staged operator whose passes are spread over worker threads. The linked objects and parameters
 * are read first; Prepare then checks whether the substep can run, builds the neighbour tree and
 * raises the data-ready state, on which PrepareExecute, Execute and Finish depend. Execute picks a
 * pass from iterationIndex_, and NextIteration starts the sequence again for further repetitions.
 * Passes work from a packed snapshot and per-particle temporaries, so positions and velocities
 * change only in the last pass. Finish marks the tree stale and lowers the state.
 */
#include "operators/particle_force_corrector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "core/worker_threads.h"
#include "geometry/volume.h"
#include "host/console.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Adds a constant first so that a zero key does not stay zero, then alternates shifts and odd
// multiplications. Each step is reversible, so two different keys never collapse into one here.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// 2^3 in single precision over the square root of 3.
const double kRepulsionScale = double(8.0f) / std::sqrt(3.0);

}  // namespace

ParticleForce_Corrector::ParticleForce_Corrector(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  // Must match the cases in Execute: indices 0 to 3 each select one pass.
  iterationCount_ = 4;
  SetClassDefaults(1u << kStageOperators, 0);
}

// Lets the base class step through the passes, and only when it has none left counts a finished
// repetition. With repetitions_ 2, the first count gives 1 and restarts at pass 0; the second
// gives 2, resets the counter and ends. A value of 0 or less still yields one full run, because
// the test comes after it.
bool ParticleForce_Corrector::NextIteration() {
  if (iObject::NextIteration()) return true;
  if (++repetitionCounter_ < repetitions_) {
    iterationIndex_ = 0;
    return true;
  }
  repetitionCounter_ = 0;
  return false;
}

bool ParticleForce_Corrector::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, 0);
  if (!iObject::ReadParameters(flags)) return false;
  radiusScale_ = double(handle_.GetFloat(kParamRadiusScale, 1.4f));
  const GridSpace* domain = GetSceneSettings();
  // Without scene settings the voxel size is 0, which makes h_ 0 and lets Prepare turn the substep
  // down. With a cell size of 0.5 and a scale of 1.4, h_ is about 0.7 and h2_ about 0.49.
  voxel_ = domain ? double(domain->cellSize) : 0.0;
  h_ = voxel_ * radiusScale_;
  h2_ = h_ * h_;
  strength_ = double(handle_.GetFloat(kParamStrength, 50.0f));
  particleType_ = std::int32_t(handle_.GetLong(kParamParticleType, 2));
  repetitions_ = std::int32_t(handle_.GetLong(kParamRepetitions, 1));
  repetitionCounter_ = 0;
  massFallback_ = handle_.GetBool(kParamMassFallback, false);
  softRepulsion_ = handle_.GetBool(kParamSoftRepulsion, false);
  return true;
}

bool ParticleForce_Corrector::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  group_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, handle_.GetObjectLink(kParamGroup, doc)));
  solver_ = FindSolverObject(scene_, handle_.GetObjectLink(kParamSolver, doc));
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamWindow, doc)));
  volumes_.clear();
  // Volumes are gathered only when no solver is linked; otherwise the list stays empty and
  // Displace relies on the solver's boundary alone.
  if (!solver_) CollectVolumes(scene_, nullptr, volumes_, true, false);
  constraints_.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

void ParticleForce_Corrector::ReleaseLinks() {
  iObject::ReleaseLinks();
  group_ = nullptr;
  solver_ = nullptr;
  window_ = nullptr;
  constraints_.clear();
  volumes_.clear();
}

void ParticleForce_Corrector::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  // Prepare and Execute return at once on an operator that is not dirty, so a time change has to
  // mark it again. A missing group keeps it marked too.
  if ((scene_ && scene_->HasSceneState(kSceneTimeChanged)) || !group_) MarkDirty(false);
}

NeighbourMeanSettings ParticleForce_Corrector::MeanSettings() const {
  return NeighbourMeanSettings{group_, particleType_, h_, h2_, massFallback_};
}

void ParticleForce_Corrector::Prepare(int flags) {
  if (!IsDirty()) return;
  // Lowered before any test, so each early return below also switches off PrepareExecute and
  // Execute for this substep.
  SetState(kStateDataReady, false);
  const ParticleFactory* f = group_ ? group_->GetFactoryConst(particleType_) : nullptr;
  // A missing frame time counts as a zero step and is rejected below. Displace relies on this: it
  // dereferences frameTime_ unchecked and divides by the step.
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  // Particles a cache played this frame stay as the file holds them.
  if (!f || f->GetLiveCount(0) < 1 || strength_ == 0.0 || dt == 0.0 || group_->IsTypeFromCache(particleType_)) return;
  // The tree squares the radius, so a negative one would still find neighbours.
  if (!(h_ > 0.0) || !std::isfinite(h_)) {
    // Reports a bad radius once; the flag is cleared as soon as a usable radius comes by, so a
    // later relapse is reported again.
    if (!toldRadius_) {
      const BaseObject* op = GetHostObject();
      const std::string name = op ? op->GetName().Std() : GetName().Std();
      GePrint(String((name + ": the interaction radius must be above 0; the operator skips the substep").c_str()));
    }
    toldRadius_ = true;
    return;
  }
  toldRadius_ = false;
  durationFactor_ = 1.0;
  // A window that yields no factor skips the whole substep, velocity averaging included. A factor
  // it does yield scales only the spring and jitter displacement in Displace.
  if (window_ && window_->IsEnabledState() && !window_->Factor(frameTime_->simulatedTime, durationFactor_)) {
    durationFactor_ = 0.0;
    return;
  }
  // The upper limit is the length of the range arrays, which are indexed by worker.
  const LONG threads = std::clamp<LONG>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  if (!group_->BuildNeighbourTree(particleType_, threads, false, 0)) return;
  auto* access = dynamic_cast<iGridSolverAccess*>(solver_);
  boundary_ = access ? access->GetGridBoundary() : nullptr;
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ParticleForce_Corrector::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  const ParticleFactory* f = group_ ? group_->GetFactoryConst(particleType_) : nullptr;
  const std::int32_t n = f ? f->GetLiveCount(0) : 0;
  const LONG threads = std::clamp<LONG>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Workers without a share keep an empty range, begin equal to end, which Execute skips.
  std::fill(std::begin(rangeStarts_), std::end(rangeStarts_), 0);
  std::fill(std::begin(rangeEnds_), std::end(rangeEnds_), 0);
  if (n > 0) SplitRange(rangeStarts_, rangeEnds_, n, 0, std::int32_t(threads));
  // Sized to the live count because Record stores by particle index.
  packed_.Reset(std::size_t(std::max(n, 0)), true, true);
  SetState(kStateDataReady, n > 0);
}

void ParticleForce_Corrector::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !group_) return;
  const LONG t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers || rangeStarts_[t] >= rangeEnds_[t]) return;
  const std::int32_t begin = rangeStarts_[t], end = rangeEnds_[t];
  switch (iterationIndex_) {
    case 0: Record(begin, end, t); break;
    case 1: Displace(begin, end, t); break;
    case 2: CorrectVelocities(begin, end, t); break;
    case 3: Apply(begin, end); break;
    default: break;
  }
}

void ParticleForce_Corrector::Record(std::int32_t begin, std::int32_t end, LONG thread) {
  const ParticleFactory* f = group_->GetFactoryConst(particleType_);
  for (std::int32_t i = begin; f && i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    packed_.Store(std::size_t(i), p);
    if (!p) continue;
    // Drops a mark left from before, so exclusion is decided afresh in every repetition.
    p->flags &= std::uint16_t(~kExcludedFlag);
    if (!constraints_.empty()) {
      double factor = 1.0;
      EvaluateParticleConstraints(this, constraints_, p->position, factor, thread, p);
      // Exactly 0 takes the particle out of the later passes, and it gets no temporaries. It was
      // packed above, so it still pushes its neighbours in Displace.
      if (factor == 0.0) {
        p->flags |= kExcludedFlag;
        continue;
      }
      p->SetScalar(factor, kConstraintFactor);
    }
    // Both vectors must exist from here on, since the later passes write them with
    // SetVectorIfPresent. Their starting values leave the particle unchanged.
    p->SetVector(p->position, kPredictedPosition);
    p->SetVector(p->velocity, kCorrectedVelocity);
  }
}

// Folds the inputs in one after another and mixes between them. Plain XOR would confuse frame 3,
// substep 1 with frame 1, substep 3. The repetition and draw numbers give every close neighbour
// its own value.
std::int32_t ParticleForce_Corrector::JitterDraw(const TolumParticle& p, std::int32_t index, std::uint32_t draw) const {
  std::uint64_t key = Mix(std::uint64_t(std::uint32_t(scene_ ? scene_->GetRandomSeed() : 902891)));
  key = Mix(key ^ std::uint64_t(std::uint32_t(p.id)));
  key = Mix(key ^ std::uint64_t(std::uint32_t(index)));
  if (frameTime_) {
    key = Mix(key ^ std::uint64_t(std::uint32_t(frameTime_->frame)));
    key = Mix(key ^ std::uint64_t(std::uint32_t(frameTime_->substepNumber)));
  }
  key = Mix(key ^ std::uint64_t(std::uint32_t(repetitionCounter_)));
  key = Mix(key ^ draw);
  return std::int32_t(key % 101u);
}

void ParticleForce_Corrector::Displace(std::int32_t begin, std::int32_t end, LONG thread) {
  const ParticleFactory* f = group_->GetFactoryConst(particleType_);
  const double dt = frameTime_->step;
  // A draw of 100 shifts each axis by 0.01 h_ before the constraint and window factors: the
  // division by dt below cancels the later multiplication by dt.
  const double jitterUnit = h_ * 0.01 * 0.01;
  const double collisionOffset = voxel_ * 0.001;
  const double reach = 0.5 * h_;
  std::vector<KdNeighbour> near;
  for (std::int32_t i = begin; f && i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    if (!p || (p->flags & kExcludedFlag)) continue;
    // Positions stay untouched until Apply, so the result does not depend on the order in which
    // workers move particles.
    const Vec3D<double> x = p->position;
    Vec3D<double> d;
    group_->FindNeighboursInto(particleType_, x, h_, near, std::int32_t(thread));
    std::uint32_t draws = 0;
    for (const KdNeighbour& e : near) {
      if (e.distance == 0.0 || e.index == i) continue;
      // Neighbours of a range pass 0 did not reach are read from their particles.
      const Vec3D<double>* at = nullptr;
      const std::uint8_t state = packed_.StateOf(std::size_t(e.index));
      if (state == PackedParticles::kPresent) at = &packed_.position[std::size_t(e.index)];
      else if (const TolumParticle* q = state == PackedParticles::kUnpacked ? f->GetParticle(e.index) : nullptr)
        at = &q->position;
      if (!at) continue;
      if (e.distance <= 0.1 * h_) {
        const double n = double(JitterDraw(*p, i, draws++));
        const double jitter = n * jitterUnit / dt;
        d += Vec3D<double>(jitter, jitter, jitter);
      } else {
        // Push along the line away from the neighbour, fading to 0 at h_. With h_ 1, strength 50
        // and distance 0.5 the weight is 0.75 and the push 37.5; a step of 0.01 turns that into a
        // shift of 0.375. The lower bound of 0 prevents attraction beyond h_.
        d += (x - *at) / e.distance * (strength_ * h_) * std::max(0.0, 1.0 - e.distance2 / h2_);
      }
    }
    // The default of 1 serves particles for which Record stored no factor.
    const double factor = p->GetScalar(1.0, kConstraintFactor);
    Vec3D<double> predicted = x + d * (factor * durationFactor_ * dt);

    if (!boundary_) {
      // Stops at the first volume whose PushOutside returns true; the ones after it are not tried.
      for (iBase* obj : volumes_) {
        const auto* volume = dynamic_cast<const VolumeBase*>(obj);
        const EGrid<double, double>* grid = volume ? volume->GetDistanceGrid() : nullptr;
        // Also protects the division by the cell size below. An offset of 0.0005 in a grid with
        // cells of 0.25 becomes 0.002 cells.
        if (!grid || !(grid->placement.cellSize > 0.0f)) continue;
        // The volume counts its offset in its own cells.
        if (volume->PushOutside(predicted, true, collisionOffset / double(grid->placement.cellSize))) break;
      }
    } else if (softRepulsion_) {
      // Distance and gradient are sampled at the old position, while the push is added to the
      // predicted one.
      const double s = boundary_->SolidDistanceAt(x);
      const Vec3D<double> g = boundary_->SolidGradientAt(x);
      const double a = std::fabs(s);
      if (a > 0.0 && a < reach) {
        // The weight is 1 close to the surface and 0 at reach; halfway it is 0.75.
        const double w = std::max(0.0, 1.0 - a * a / (reach * reach));
        Vec3D<double> push = g * (reach * kRepulsionScale * strength_) * w;
        const double length = Length(push);
        // Caps the push at half the interaction radius. With reach 0.5, strength 50, weight 0.75
        // and a unit gradient it would be about 86.6 and is cut to 0.5.
        if (length > reach) push *= reach / length;
        predicted += push;
      }
    } else {
      boundary_->PushOutOfSolid(predicted, false, collisionOffset);
    }
    p->SetVectorIfPresent(predicted, kPredictedPosition);
  }
}

// Averages around the predicted position, but takes neighbour data from the snapshot. The result
// waits in a temporary, so p->velocity keeps its old value until Apply.
void ParticleForce_Corrector::CorrectVelocities(std::int32_t begin, std::int32_t end, LONG thread) {
  const ParticleFactory* f = group_->GetFactoryConst(particleType_);
  const NeighbourMeanSettings mean = MeanSettings();
  std::vector<KdNeighbour> near;
  for (std::int32_t i = begin; f && i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    if (!p || (p->flags & kExcludedFlag)) continue;
    Vec3D<double> at;
    p->GetVectorInto(at, p->position, kPredictedPosition);
    Vec3D<double> v = p->velocity;
    NeighbourMeanVelocity(mean, at, v, std::int32_t(thread), near, &packed_);
    p->SetVectorIfPresent(v, kCorrectedVelocity);
  }
}

void ParticleForce_Corrector::Apply(std::int32_t begin, std::int32_t end) {
  const ParticleFactory* f = group_->GetFactoryConst(particleType_);
  for (std::int32_t i = begin; f && i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    if (!p) continue;
    // Excluded particles keep their position and velocity; only the temporaries and the mark are
    // removed.
    if (p->flags & kExcludedFlag) {
      p->RemoveProperty(kConstraintFactor);
      p->RemoveProperty(kPredictedPosition);
      p->RemoveProperty(kCorrectedVelocity);
      p->flags &= std::uint16_t(~kExcludedFlag);
      continue;
    }
    Vec3D<double> position, velocity;
    p->GetVectorInto(position, p->position, kPredictedPosition);
    p->GetVectorInto(velocity, p->velocity, kCorrectedVelocity);
    p->SetPosition(position);
    p->SetVelocity(velocity);
    p->RemoveProperty(kPredictedPosition);
    p->RemoveProperty(kCorrectedVelocity);
  }
}

void ParticleForce_Corrector::Finish() {
  boundary_ = nullptr;
  FinishConstraints(constraints_);
  // Apply has moved particles, so the tree no longer fits them. This has to come before the state
  // is lowered, because the test reads it.
  if (HasState(kStateDataReady) && IsEnabledState() && IsDirty() && group_) group_->MarkNeighbourTreeDirty(particleType_);
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
