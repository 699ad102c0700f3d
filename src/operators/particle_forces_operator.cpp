/*
 * Runs the linked forces over the live particles of the linked groups and turns each particle's
 * summed result into a new velocity or property value. A step goes through Prepare,
 * PrepareExecute, Execute on the workers and then Finish, and kStateDataReady carries the decision
 * between them: Prepare sets it, PrepareExecute can withdraw it, Execute does nothing without it
 * and Finish clears it. The workers draw chunks of particle indices from chunks_. Depending on
 * deferred_, they either call Apply at once or leave their results in pending_, which Finish then
 * passes to the same Apply.
 */
#include "operators/particle_forces_operator.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/force_evaluation_record.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "forces/force_record.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Chunks of a group entry's particles: about this many, of at least this many particles.
constexpr std::int32_t kChunksPerEntry = 64;
// The lower limit wins for small groups: 1000 particles make roughly 15 chunks, and the full 64
// are reached only from about 64 * 64 = 4096 particles.
constexpr std::int32_t kLeastChunk = 64;

// Skips null entries and disabled forces. IsObject is asked before the static_cast, which would
// not be valid for another kind of iBase.
template <class Op>
void EachEnabledForce(const std::vector<iBase*>& forces, Op op) {
  for (iBase* f : forces)
    if (f && f->IsEnabledState() && f->IsObject()) op(static_cast<iObject*>(f));
}

// Forces whose Execute reads particles other than the record's own.
bool ReadsOtherParticles(const iObject* force) {
  // A new force type that looks at neighbours has to be listed here. Under the default it would
  // run while other workers are already writing velocities, and its result would depend on their
  // timing.
  switch (force->GetTypeId()) {
    case kTypeForce_Alignment:
    case kTypeForce_Cohesion:
    case kTypeForce_Separation:
    case kTypePluginForce: return true;
    default: return false;
  }
}

// Gives 0 for a null pointer, for an object that is not a particle group and for a type without a
// factory, so callers need a single test for "nothing to do".
std::int32_t LiveCount(iBase* group, LONG type) {
  auto* g = dynamic_cast<ParticleGroup*>(group);
  const ParticleFactory* factory = g ? g->GetFactoryConst(type) : nullptr;
  return factory ? factory->GetLiveCount(0) : 0;
}

}  // namespace

ParticleForces::ParticleForces() { SetClassDefaults(1u << kStageOperators, kPriority); }

ParticleForces::ParticleForces(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

bool ParticleForces::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  mode_ = handle_.GetLong(kParamMode, 0);
  velocityChange_ = handle_.GetBool(kParamVelocityChange, true);
  return true;
}

bool ParticleForces::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  const InExcludeData* list = handle_.GetInExclude(kParamGroups);
  if (!list || list->GetObjectCount() < 1 || !scene_) return false;
  ports_.groups.clear();
  ports_.types.reserve(std::size_t(list->GetObjectCount()));
  BaseDocument* doc = scene_->GetDocument();
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    // Only a "Particle Group" node stands for particles; the entry's flags pick the type.
    const std::size_t before = ports_.groups.size();
    AddLinkedParticleGroup(scene_, dynamic_cast<BaseObject*>(list->ObjectFromIndex(doc, i)), list->GetFlags(i),
                           ports_.groups, ports_.types);
    // The size is compared because an entry may add nothing; back() would then be the group of an
    // earlier entry, or be called on an empty list.
    if (ports_.groups.size() > before && LiveCount(ports_.groups.back(), ports_.types.back()) == 0) {
      ports_.groups.pop_back();
      ports_.types.pop_back();
    }
  }
  CollectParticleForces(scene_, handle_.GetInExclude(kParamForces), ports_.forces);
  if (BaseObject* op = handle_.GetObjectLink(kParamTimeWindow, doc))
    ports_.SetPort(kPortTimeWindow, FindSettingsObject(scene_, op));
  if (BaseObject* op = handle_.GetObjectLink(kParamTarget, doc))
    ports_.SetPort(kPortTarget, FindVectorPropertyObject(scene_, op));
  if (const InExcludeData* constraints = handle_.GetInExclude(kParamConstraints))
    CollectConstraints(scene_, constraints, ports_.constraints);
  return true;
}

void ParticleForces::ReleaseLinks() {
  // Assigning a fresh object drops the two ports and the four lists in one go.
  ports_ = ParticleForcesPortData();
  iObject::ReleaseLinks();
}

void ParticleForces::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (iBase::IsDirty()) return;
  std::map<LONG, iBase*> linked;
  // The time window and the target are asked here together with the constraints. The groups and
  // forces are not, so a change in one of them does not mark the operator dirty through this
  // check.
  for (LONG port : {kPortTimeWindow, kPortTarget}) linked[port] = static_cast<iBase*>(ports_.GetPort(port));
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (timeMoved || AnyDirtyWithExtraList(linked, ports_.constraints)) {
    MarkDirty(false);
    MarkDirtyWithExtraList(linked, ports_.constraints);
  }
}

void ParticleForces::Prepare(int flags) {
  if (!IsDirty()) return;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  // A time outside the window or an empty group list withdraws the ready state, which turns the
  // remaining calls of the step into no-ops for the particles. Otherwise windowFactor_ holds the
  // starting weight for each particle.
  if (!TimeWindowFactor(window, time, windowFactor_) || ports_.groups.empty()) {
    SetState(kStateDataReady, false);
    return;
  }
  EachEnabledForce(ports_.forces, [](iObject* f) { f->Prepare(0); });
  deferred_ = false;
  // Decided anew in each step and from the enabled forces alone; one force that reads other
  // particles is enough to defer the writing for all of them.
  EachEnabledForce(ports_.forces, [this](iObject* f) { deferred_ = deferred_ || ReadsOtherParticles(f); });
  SetState(kStateDataReady, true);
}

void ParticleForces::PrepareExecute(int flags) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  chunks_.Clear();
  std::vector<std::int32_t> live(ports_.groups.size(), 0);
  for (std::size_t e = 0; e < ports_.groups.size(); ++e) {
    live[e] = LiveCount(ports_.groups[e], ports_.types[e]);
    // A group that lost its particles since the links were read stops the whole step.
    if (live[e] == 0) {
      SetState(kStateDataReady, false);
      return;
    }
  }
  // The counts are taken just above, not in ResolveLinks, so the chunks match the particles that
  // are live now.
  chunks_.Set(live, kChunksPerEntry, kLeastChunk);
  pending_.clear();
  if (deferred_) {
    pending_.resize(ports_.groups.size());
    // One slot per live particle is made before the workers start. They then write to separate
    // elements and nothing is resized under them, so no lock is needed.
    for (std::size_t e = 0; e < ports_.groups.size(); ++e) pending_[e].assign(std::size_t(live[e]), Pending());
  }
  EachEnabledForce(ports_.forces, [](iObject* f) { f->PrepareExecute(0); });
  if (deferred_) PackForFlocking();
  PrepareConstraints(ports_.constraints, this);
}

void ParticleForces::PackForFlocking() {
  std::vector<FlockingForce*> flocking;
  EachEnabledForce(ports_.forces, [&flocking](iObject* f) {
    if (auto* force = dynamic_cast<FlockingForce*>(f)) flocking.push_back(force);
  });
  if (flocking.empty()) return;
  // Grows only here, before any address of an element is handed out below. Resizing later in the
  // step could move the elements and leave the forces with dangling pointers.
  if (packed_.size() < ports_.groups.size()) packed_.resize(ports_.groups.size());
  for (std::size_t e = 0; e < ports_.groups.size(); ++e) {
    const auto* group = dynamic_cast<const ParticleGroup*>(ports_.groups[e]);
    const ParticleFactory* factory = group ? group->GetFactoryConst(ports_.types[e]) : nullptr;
    const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
    if (!cell) continue;
    FlockingNeighbours& shared = packed_[e];
    shared.copy.Reset(cell->size(), true, false);
    for (std::size_t i = 0; i < cell->size(); ++i) shared.copy.Store(i, (*cell)[i]);
    // A remembered neighbour query belongs to the previous copy of the particles, so it is dropped
    // for each worker slot once the new copy is stored.
    shared.Forget(kMaxWorkers);
    for (FlockingForce* force : flocking) force->ReadPacked(group, ports_.types[e], &shared);
  }
}

bool ParticleForces::TargetProperty(std::int32_t& id, BaseObject*& owner) const {
  auto* node = dynamic_cast<iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortTarget)));
  // With no target, or one that names the velocity, id and owner stay untouched and the callers
  // take the velocity path.
  if (!node || node->propertyId == ParticlePropertyId::Velocity) return false;
  id = node->propertyId;
  owner = node->GetOwner();
  return true;
}

void ParticleForces::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const std::int32_t t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers) return;
  std::int32_t targetId = ParticlePropertyId::FirstCustom;
  BaseObject* targetOwner = nullptr;
  const bool toProperty = TargetProperty(targetId, targetOwner);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const Vec3D<double> toHost = scene_ ? scene_->GetDomain().sizeOverExtent : Vec3D<double>{1.0, 1.0, 1.0};
  chunks_.Take([&](std::size_t e, std::int32_t begin, std::int32_t chunkEnd) {
    if (e >= ports_.groups.size()) return;
    auto* group = dynamic_cast<ParticleGroup*>(ports_.groups[e]);
    ParticleFactory* factory = group ? group->GetFactory(ports_.types[e]) : nullptr;
    const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
    const std::int32_t live = factory ? factory->GetLiveCount(0) : 0;
    // Particles a cache played this frame stay as the file holds them.
    if (!cell || live == 0 || group->IsTypeFromCache(ports_.types[e])) return;
    ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(data, group, std::uint8_t(ports_.types[e]));
    ForceEvaluationRecord::ParticleBody& sample = r.particle;
    // The count may have dropped since the chunks were cut, so the end is limited to what is live
    // now.
    const std::int32_t end = std::min(chunkEnd, live);
    for (std::int32_t i = begin; i < end; ++i) {
      TolumParticle* p = (*cell)[std::size_t(i)];
      if (!p) continue;
      double factor = windowFactor_;
      // The constraints start from the window's factor and may change it; a false result leaves
      // the particle out.
      if (!ports_.constraints.empty() &&
          !EvaluateParticleConstraints(this, ports_.constraints, p->position, factor, t, p))
        continue;
      // A weight of 0 skips the particle entirely. In mode 1 it therefore keeps its velocity
      // instead of having it set to zero.
      if (factor == 0.0) continue;
      sample.index = i;
      sample.position = p->position;
      sample.hostPosition = Mul(p->position, toHost);
      sample.weight = factor;
      // The record is reused for the whole chunk, so without this reset a particle would also
      // receive the sums of those before it.
      sample.accumulator = Vec3D<double>{};
      EachEnabledForce(ports_.forces, [&r](iObject* f) { f->Execute(r); });
      Vec3D<double> change = sample.accumulator;
      // An acceleration becomes a velocity change; with no time step there is none.
      if (!velocityChange_) change = dt != 0.0 ? change / dt : Vec3D<double>{};
      if (deferred_) {
        // Each index belongs to one chunk, so no two workers write the same slot. The flag tells
        // Finish that the particle was really evaluated.
        if (e < pending_.size() && std::size_t(i) < pending_[e].size())
          pending_[e][std::size_t(i)] = Pending{change, sample.position, true};
        continue;
      }
      Apply(p, change, sample.position, toProperty, targetId, targetOwner);
    }
  });
}

void ParticleForces::Apply(TolumParticle* p, const Vec3D<double>& change, const Vec3D<double>& position,
                           bool toProperty, std::int32_t targetId, BaseObject* targetOwner) const {
  // Mode 1 replaces and any other mode adds: with velocity (1, 0, 0) and change (0.5, 0, 0), mode
  // 1 leaves (0.5, 0, 0) and the others (1.5, 0, 0).
  if (mode_ == 1) {
    if (toProperty)
      p->SetVectorIfPresent(change, targetId, targetOwner);
    else
      p->SetVelocity(change);
  } else if (toProperty) {
    p->AddVector(change, targetId, targetOwner);
  } else {
    p->SetVelocity(p->GetVelocity() + change);
  }
  // The position comes from the record after the forces have run, so a force that changes it there
  // moves the particle as well.
  p->SetPosition(position);
}

void ParticleForces::Finish() {
  // Filled only when the step was deferred; otherwise Execute has already applied the results.
  if (!pending_.empty()) {
    std::int32_t targetId = ParticlePropertyId::FirstCustom;
    BaseObject* targetOwner = nullptr;
    const bool toProperty = TargetProperty(targetId, targetOwner);
    for (std::size_t e = 0; e < pending_.size() && e < ports_.groups.size(); ++e) {
      auto* group = dynamic_cast<ParticleGroup*>(ports_.groups[e]);
      const ParticleFactory* factory = group ? group->GetFactoryConst(ports_.types[e]) : nullptr;
      for (std::size_t i = 0; factory && i < pending_[e].size(); ++i)
        if (pending_[e][i].set)
          if (TolumParticle* p = factory->GetParticle(std::int32_t(i)))
            Apply(p, pending_[e][i].change, pending_[e][i].position, toProperty, targetId, targetOwner);
    }
    pending_.clear();
  }
  // Comes after the results are written, and runs even when the step was not ready.
  EachEnabledForce(ports_.forces, [](iObject* f) { f->Finish(); });
  chunks_.Clear();
  FinishConstraints(ports_.constraints);
  // The next step has to pass through Prepare again before Execute does any work.
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
