/*
 * Turns neighbour searches over one or two particle groups into velocity changes, shared among up
 * to 64 workers. Prepare builds the neighbour trees, packs a snapshot of the particles, splits the
 * index ranges and raises kStateDataReady, without which Execute does nothing. NextIteration steps
 * through the passes that Execute dispatches: flock steering is stored, predators react and note
 * their catches, then the stored steering reaches the flock velocities. The passes hand data on
 * through property 28 and the per-worker catch lists, so their order matters. Finish flushes the
 * catches and drops the ready state.
 */
#include "operators/pop_flock.h"

#include <algorithm>
#include <map>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

enum : std::int32_t { kAlignment = 0, kCohesion = 1, kSeparation = 2 };

// One rule's steering from its sum; nothing from an empty sum.
Vec3D<double> RuleSteering(const VectorSum& sum, const Vec3D<double>& position, const Vec3D<double>& velocity,
                           std::int32_t rule, const SteeringSettings& block) {
  if (sum.count == 0) return Vec3D<double>{};
  Vec3D<double> out;
  SteeringForce(sum, out, position, velocity, rule, block);
  return out;
}

// The port holds an untyped pointer, so it goes back to iBase before the checked cast. An empty
// port or an object of another class gives null, which the callers have to test.
ParticleGroup* GroupAt(const iBase::iPortData& ports, LONG port) {
  return dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports.GetPort(port)));
}

// Null groups and missing factories count as zero, so a test on the result also covers a null
// group.
std::int32_t LiveCount(const ParticleGroup* group, LONG type) {
  const ParticleFactory* f = group ? group->GetFactoryConst(type) : nullptr;
  return f ? f->GetLiveCount(0) : 0;
}

}  // namespace

POP_Flock::POP_Flock(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  // The three iterations match the cases in Execute; a new pass needs both changed.
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(3);
}

// Members are listed by hand, so a new parameter field must be added here or a clone falls back to
// its default. The packed snapshots and predatorsReady_ also start afresh, since Prepare rebuilds
// them.
POP_Flock::POP_Flock(const POP_Flock& other)
    : iObject(other),
      flockType_(other.flockType_),
      predatorType_(other.predatorType_),
      thirdType_(other.thirdType_),
      flock_(other.flock_),
      predator_(other.predator_),
      cohesionRadius_(other.cohesionRadius_),
      separationRadius_(other.separationRadius_),
      alignmentRadius_(other.alignmentRadius_),
      flightRadius_(other.flightRadius_),
      cohesionRadius2_(other.cohesionRadius2_),
      separationRadius2_(other.separationRadius2_),
      alignmentRadius2_(other.alignmentRadius2_),
      chaseRadius_(other.chaseRadius_),
      predatorSeparationRadius_(other.predatorSeparationRadius_),
      catchRadius_(other.catchRadius_),
      catch_(other.catch_),
      windowFactor_(other.windowFactor_) {}

bool POP_Flock::NextIteration() {
  // On entry the index still names the pass that has just run, so 1 means every worker has
  // finished chasing. Catches go in here, between passes, when no worker is reading the flock.
  if (iterationIndex_ == 1) ApplyCatches();
  bool more = iObject::NextIteration();
  // Steps once more to get from 1 to 2 when the port is empty. The test is on the link, not on
  // predatorsReady_: a linked group without particles still runs pass 1, where ChasePrey returns
  // at once.
  if (more && iterationIndex_ == 1 && !ports_.GetPort(kPortPredators)) more = iObject::NextIteration();
  return more;
}

bool POP_Flock::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  // Speeds and radii are entered in voxels and scaled to scene units here: a radius of 2 with a
  // cell size of 0.1 becomes 0.2. Without scene settings the factor is 0, so all of them become 0.
  const double voxel = domain ? static_cast<double>(domain->cellSize) : 0.0;
  auto real = [this](LONG id) { return handle_.GetDouble(id, 0.0); };
  flockType_ = handle_.GetLong(kParamFlockType, 0);
  predatorType_ = handle_.GetLong(kParamPredatorType, 0);
  thirdType_ = handle_.GetLong(kParamThirdType, 0);
  flock_.steering.maxSpeed = real(kParamMaxSpeed) * voxel;
  flock_.steering.weight1 = real(kParamCohesionWeight);
  flock_.steering.weight2 = real(kParamSeparationWeight);
  flock_.steering.weight0 = real(kParamAlignmentWeight);
  flock_.flightWeight = real(kParamFlightWeight);
  cohesionRadius_ = real(kParamCohesionRadius) * voxel;
  alignmentRadius_ = real(kParamAlignmentRadius) * voxel;
  separationRadius_ = real(kParamSeparationRadius) * voxel;
  flightRadius_ = real(kParamFlightRadius) * voxel;
  predator_.steering.weight1 = real(kParamChaseWeight);
  predator_.steering.weight2 = real(kParamPredatorSeparationWeight);
  predator_.steering.weight0 = 0.0;
  catch_ = handle_.GetBool(kParamCatch, false) ? 1.0 : 0.0;
  // In the predator block this slot carries the catch switch as 0 or 1, not a weight for fleeing.
  predator_.flightWeight = catch_;
  chaseRadius_ = real(kParamChaseRadius) * voxel;
  predatorSeparationRadius_ = real(kParamPredatorSeparationRadius) * voxel;
  catchRadius_ = real(kParamCatchRadius) * voxel;
  predator_.steering.maxSpeed = real(kParamPredatorMaxSpeed) * voxel;

  // AvoidOrFlock compares these with squared distances, so they must be recomputed whenever a
  // radius changes.
  cohesionRadius2_ = cohesionRadius_ * cohesionRadius_;
  separationRadius2_ = separationRadius_ * separationRadius_;
  alignmentRadius2_ = alignmentRadius_ * alignmentRadius_;
  // Each rule's force is capped at a quarter of the block's maximum speed: 10 voxels of 0.1 give a
  // speed of 1.0 and a limit of 0.25.
  for (FlockRuleBlock* block : {&flock_, &predator_}) {
    const double limit = 0.25 * block->steering.maxSpeed;
    block->steering.limit0 = block->steering.limit1 = block->steering.limit2 = block->flightLimit = limit;
  }
  return true;
}

// Only the flock link is required. The other links are optional, and an unset one leaves its port
// as it was.
bool POP_Flock::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* flock = handle_.GetObjectLink(kParamFlock, doc);
  if (!flock) return false;
  ports_.SetPort(kPortFlock, FindParticleObject(scene_, flock));
  if (BaseObject* op = handle_.GetObjectLink(kParamPredators, doc))
    ports_.SetPort(kPortPredators, FindParticleObject(scene_, op));
  if (BaseObject* op = handle_.GetObjectLink(kParamThird, doc))
    ports_.SetPort(kPortThird, FindParticleObject(scene_, op));
  if (BaseObject* op = handle_.GetObjectLink(kParamTimeWindow, doc))
    ports_.SetPort(kPortTimeWindow, FindSettingsObject(scene_, op));
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  return true;
}

void POP_Flock::ReleaseLinks() {
  // Replacing the whole struct drops the port pointers and the constraint list together, so
  // neither outlives the other.
  ports_ = POP_FlockPortData();
  iObject::ReleaseLinks();
}

// Becomes dirty when the scene time moved or when a linked object or constraint is dirty, then
// passes the mark on to them. Empty ports are left out of the map, so the helpers get no null
// entries from it.
void POP_Flock::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  std::map<LONG, iBase*> linked;
  for (LONG port : {kPortFlock, kPortPredators, kPortThird, kPortTimeWindow})
    if (void* p = ports_.GetPort(port)) linked[port] = static_cast<iBase*>(p);
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (timeMoved || AnyDirtyWithExtraList(linked, ports_.constraints)) {
    MarkDirty(false);
    MarkDirtyWithExtraList(linked, ports_.constraints);
  }
}

namespace {

// Slot i mirrors entry i of cell 0, so an index from the neighbour tree addresses the snapshot
// directly. A missing factory or cell leaves the snapshot empty.
void Pack(PackedParticles& out, const ParticleFactory* factory, bool velocities) {
  const auto* cell = factory ? factory->GetCell(0) : nullptr;
  out.Reset(cell ? cell->size() : 0, velocities, false);
  for (std::size_t i = 0; i < out.packed.size(); ++i) out.Store(i, (*cell)[i]);
}

// A neighbour's position and velocity, from its packed entry or else its particle; no position
// when there is no particle.
struct NeighbourView {
  const Vec3D<double>* position = nullptr;
  const Vec3D<double>* velocity = nullptr;
};
// The velocity pointer is null when the snapshot was packed without velocities, as for the
// predators, so callers must not read it there. Any state other than present or missing falls back
// to the live particle. The pointers refer into the snapshot or the particle and are meant for
// immediate use.
NeighbourView View(const PackedParticles& packed, const ParticleFactory& factory, std::int32_t index) {
  const std::size_t k = std::size_t(index);
  switch (packed.StateOf(k)) {
    case PackedParticles::kPresent:
      return {&packed.position[k], k < packed.velocity.size() ? &packed.velocity[k] : nullptr};
    case PackedParticles::kMissing: return {};
    default: break;
  }
  const TolumParticle* p = factory.GetParticle(index);
  return p ? NeighbourView{&p->position, &p->velocity} : NeighbourView{};
}

}  // namespace

void POP_Flock::Prepare(int flags) {
  if (!IsDirty()) return;
  windowFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  // A missing or disabled window leaves the factor at 1, which is full strength.
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    if (!window->Factor(now, windowFactor_)) {
      windowFactor_ = 0.0;
      SetState(kStateDataReady, false);
      return;
    }
  }
  // The range and catch arrays have kMaxWorkers slots, so the worker count has to stay within 1 to
  // 64.
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Zeroed ranges give any worker beyond the split an empty loop, and keep old ranges from
  // surviving a smaller flock.
  flockStart_.fill(0);
  flockEnd_.fill(0);
  predatorStart_.fill(0);
  predatorEnd_.fill(0);
  for (auto& c : catches_) c.clear();
  predatorsReady_ = false;
  ParticleGroup* flock = GroupAt(ports_, kPortFlock);
  // A null flock gives n = 0, and the n < 1 test comes first in the condition below, so the calls
  // on flock are not reached with a null pointer.
  const std::int32_t n = LiveCount(flock, flockType_);
  // A flock a cache played this frame stays as the file holds it.
  if (n < 1 || flock->IsTypeFromCache(flockType_) || !flock->BuildNeighbourTree(flockType_, threads, false, 0)) {
    SetState(kStateDataReady, false);
    return;
  }
  SplitRange(flockStart_.data(), flockEnd_.data(), n, 0, threads);
  // Alignment reads neighbour velocities, so the flock is packed with them; the predators'
  // snapshot needs positions alone.
  Pack(flockPacked_, flock->GetFactoryConst(flockType_), true);
  ParticleGroup* predators = GroupAt(ports_, kPortPredators);
  const std::int32_t m = LiveCount(predators, predatorType_);
  if (m > 0 && predators->BuildNeighbourTree(predatorType_, threads, false, 0)) {
    SplitRange(predatorStart_.data(), predatorEnd_.data(), m, 0, threads);
    predatorsReady_ = true;
    Pack(predatorPacked_, predators->GetFactoryConst(predatorType_), false);
  }
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

void POP_Flock::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  // The index addresses fixed arrays of kMaxWorkers slots, so a worker outside them does no work.
  if (t < 0 || t >= kMaxWorkers) return;
  switch (iterationIndex_) {
    case 0: AvoidOrFlock(t); break;
    case 1: ChasePrey(t); break;
    case 2: ApplySteering(t); break;
    default: break;
  }
}

// Writes nothing but property 28 of the particles in the worker's own range. Velocities stay as
// they were until pass 2, so the result does not depend on which worker gets ahead.
void POP_Flock::AvoidOrFlock(LONG t) {
  ParticleGroup* flock = GroupAt(ports_, kPortFlock);
  ParticleGroup* predators = predatorsReady_ ? GroupAt(ports_, kPortPredators) : nullptr;
  const ParticleFactory* factory = flock ? flock->GetFactoryConst(flockType_) : nullptr;
  const ParticleFactory* hunters = predators ? predators->GetFactoryConst(predatorType_) : nullptr;
  if (!factory) return;
  // One search at the largest radius finds the candidates for all three rules; each rule then
  // filters them by its own squared radius.
  const double queryRadius = std::max({alignmentRadius_, separationRadius_, cohesionRadius_});
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min(flockEnd_[std::size_t(t)], factory->GetLiveCount(0));
  for (std::int32_t i = std::max(flockStart_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    const Vec3D<double> position = p->position, velocity = p->velocity;

    bool fled = false;
    if (hunters) {
      // The search reaches chaseRadius_ and the loop then narrows it to flightRadius_, so the
      // smaller of the two decides. The first entry that qualifies is taken, without looking for
      // the nearest.
      predators->FindNeighboursInto(predatorType_, position, chaseRadius_, near, std::int32_t(t));
      for (const KdNeighbour& e : near) {
        const NeighbourView q = View(predatorPacked_, *hunters, e.index);
        // A predator on the particle itself gives no direction to flee in.
        if (!q.position || !(e.distance > 0.0) || !(e.distance < flightRadius_)) continue;
        // Fleeing uses the full maximum speed, without the quarter limit and without subtracting
        // the current velocity. A predator 0.2 away along +y, speed 1.0 and weight 0.8 give (0,
        // -0.8, 0).
        p->SetVector((position - *q.position) / e.distance * flock_.steering.maxSpeed * flock_.flightWeight,
                     kSteeringProperty);
        fled = true;
        break;
      }
    }
    if (fled) continue;

    flock->FindNeighboursInto(flockType_, position, queryRadius, near, std::int32_t(t));
    // The search also returns the particle itself, so fewer than two entries means it has no
    // neighbours.
    if (near.size() < 2) continue;
    VectorSum separation, alignment, cohesion;
    for (const KdNeighbour& e : near) {
      // Written as a negated comparison so that a NaN distance is skipped along with a zero one.
      if (e.index == i || !(e.distance2 > 0.0)) continue;
      const NeighbourView j = View(flockPacked_, *factory, e.index);
      if (!j.position) continue;
      if (e.distance2 < separationRadius2_) {
        const Vec3D<double> away = position - *j.position;
        const double l2 = SquaredLength(away);
        // Dividing by the squared length leaves a vector of length 1/d, so near neighbours count
        // more: 10 at distance 0.1, 5 at 0.2.
        if (l2 > 0.0) separation.Add(away / l2);
      }
      // Read without a null test, which relies on Prepare packing the flock with velocities.
      if (e.distance2 < alignmentRadius2_) alignment.Add(*j.velocity);
      if (e.distance2 < cohesionRadius2_) cohesion.Add(*j.position);
    }
    // Each rule is limited and weighted by itself before the sum, so one strong rule does not use
    // up the others' share.
    const Vec3D<double> steering = RuleSteering(separation, position, velocity, kSeparation, flock_.steering) +
                                   RuleSteering(alignment, position, velocity, kAlignment, flock_.steering) +
                                   RuleSteering(cohesion, position, velocity, kCohesion, flock_.steering);
    p->SetVector(steering, kSteeringProperty);
  }
}

// Reads the flock but does not write it: catches are only noted, so other workers still see the
// prey unchanged. Predators see their rivals through the packed positions, which the velocity
// changes made here do not touch.
void POP_Flock::ChasePrey(LONG t) {
  ParticleGroup* flock = GroupAt(ports_, kPortFlock);
  ParticleGroup* predators = GroupAt(ports_, kPortPredators);
  const ParticleFactory* prey = flock ? flock->GetFactoryConst(flockType_) : nullptr;
  const ParticleFactory* hunters = predators ? predators->GetFactoryConst(predatorType_) : nullptr;
  if (!predatorsReady_ || !prey || !hunters) return;
  // Played predators still catch, but keep the velocities the file holds.
  const bool played = predators->IsTypeFromCache(predatorType_);
  std::vector<KdNeighbour> near;
  std::vector<std::int32_t>& caught = catches_[std::size_t(t)];
  const std::int32_t end = std::min(predatorEnd_[std::size_t(t)], hunters->GetLiveCount(0));
  for (std::int32_t k = std::max(predatorStart_[std::size_t(t)], 0); k < end; ++k) {
    TolumParticle* q = hunters->GetParticle(k);
    if (!q) continue;
    // There is no substep in this factor, unlike in ApplySteering. Constraints may change it or
    // reject the predator, and a rejected or zero-factor predator neither moves nor catches.
    double factor = windowFactor_;
    if (!ports_.constraints.empty() &&
        !EvaluateParticleConstraints(this, ports_.constraints, q->position, factor, t, q))
      continue;
    if (factor == 0.0) continue;
    const Vec3D<double> position = q->position, velocity = q->velocity;

    flock->FindNeighboursInto(flockType_, position, chaseRadius_, near, std::int32_t(t));
    if (!near.empty()) {
      VectorSum targets;
      for (const KdNeighbour& e : near) {
        if (!(e.distance > 0.0) || !(e.distance < chaseRadius_)) continue;
        const NeighbourView j = View(flockPacked_, *prey, e.index);
        if (!j.position) continue;
        targets.Add(*j.position);
        // Sits inside the chase radius test, so a larger catch radius reaches no further than the
        // chase does.
        if (catch_ != 0.0 && e.distance < catchRadius_) caught.push_back(e.index);
      }
      if (!played)
        q->SetVector(RuleSteering(targets, position, velocity, kCohesion, predator_.steering), kSteeringProperty);
    }
    if (played) continue;

    // Both forces are computed from the velocity read at the start and are added to v, so neither
    // feeds into the other.
    Vec3D<double> v = velocity;
    predators->FindNeighboursInto(predatorType_, position, predatorSeparationRadius_, near, std::int32_t(t));
    if (near.size() >= 2) {
      VectorSum apart;
      for (const KdNeighbour& e : near) {
        if (e.index == k || !(e.distance > 0.0) || !(e.distance < predatorSeparationRadius_)) continue;
        const NeighbourView r = View(predatorPacked_, *hunters, e.index);
        if (!r.position) continue;
        const Vec3D<double> away = position - *r.position;
        const double l2 = SquaredLength(away);
        if (l2 > 0.0) apart.Add(away / l2);
      }
      v += RuleSteering(apart, position, velocity, kSeparation, predator_.steering) * factor;
    }
    Vec3D<double> chase;
    // Picks up the chase force stored above in this same pass; it is cleared again after the
    // velocity is set.
    q->GetVector(chase, Vec3D<double>{}, kSteeringProperty);
    if (chase != Vec3D<double>{}) v += chase * factor;
    q->SetVelocity(v);
    q->SetVectorIfPresent(Vec3D<double>{}, kSteeringProperty);
  }
}

void POP_Flock::ApplySteering(LONG t) {
  ParticleGroup* flock = GroupAt(ports_, kPortFlock);
  const ParticleFactory* factory = flock ? flock->GetFactoryConst(flockType_) : nullptr;
  if (!factory) return;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const std::int32_t end = std::min(flockEnd_[std::size_t(t)], factory->GetLiveCount(0));
  for (std::int32_t i = std::max(flockStart_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    // Without frame time the step is 0, the factor is 0 and the particle is skipped.
    double factor = dt * windowFactor_;
    if (!ports_.constraints.empty() &&
        !EvaluateParticleConstraints(this, ports_.constraints, p->position, factor, t, p))
      continue;
    if (factor == 0.0) continue;
    // A particle without stored steering reads as zero and keeps its velocity.
    Vec3D<double> steering;
    p->GetVector(steering, Vec3D<double>{}, kSteeringProperty);
    p->SetVelocity(p->velocity + steering * factor);
    p->SetVectorIfPresent(Vec3D<double>{}, kSteeringProperty);
  }
}

// Runs on one thread and empties each list, so a second call finds nothing to do. A prey listed
// twice ends up the same as one listed once.
void POP_Flock::ApplyCatches() {
  ParticleGroup* flock = GroupAt(ports_, kPortFlock);
  const ParticleFactory* prey = flock ? flock->GetFactoryConst(flockType_) : nullptr;
  for (std::vector<std::int32_t>& caught : catches_) {
    for (std::int32_t index : caught) {
      TolumParticle* j = prey ? prey->GetParticle(index) : nullptr;
      if (!j) continue;
      j->SetScalarIfPresent(-1.0, ParticlePropertyId::Age);
      // Only births below -1 are raised: -3 becomes -1, while 0.5 stays.
      if (j->HasProperty(ParticlePropertyId::Birth) && j->GetScalar(1.0, ParticlePropertyId::Birth) < -1.0)
        j->SetScalarIfPresent(-1.0, ParticlePropertyId::Birth);
      j->flags = static_cast<std::uint16_t>(j->flags & ~ParticleFlag::Alive);
    }
    caught.clear();
  }
}

void POP_Flock::Finish() {
  // Normally NextIteration has already emptied the lists; this call covers a run that stops right
  // after the chase pass.
  ApplyCatches();
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
