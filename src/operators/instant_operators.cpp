/*
 * Changes or multiplies particles at the instant a solver reports their contact with a surface.
 * For each step a caller runs UpdateFactor, which weighs the time window and readies the
 * constraints, then Apply per contact, possibly from several workers, then NotifyTargets once. The
 * ready state set by UpdateFactor is the gate: while the window is closed, Apply does nothing. One
 * operator edits the particle or the contact in place; the other copies the particle into per-slot
 * stages that become real factory members only in NotifyTargets. Constraints, windows and groups
 * are borrowed from the scene, while staged particles are owned here until a factory takes them.
 */
#include "operators/instant_operators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/frame_failures.h"
#include "core/keyed_draws.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "forces/force_record.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Id = ParticlePropertyId;
constexpr double kDegreesToRadians = 3.141592653589793 * 0.005555555555555556;

// A step the caller can divide by.
bool UsableStep(double dt) { return dt > 0.0 && std::isfinite(dt); }

// v rotated by -angle about the axis (right-handed): the transposed rotation matrix applied to v.
// A zero axis or angle leaves v.
Vec3D<double> RotateBack(const Vec3D<double>& v, const Vec3D<double>& axis, double angle) {
  const Vec3D<double> a = Normalize(axis);
  // The exact comparison with zero also covers a degenerate contact normal, which then acts as no
  // rotation at all.
  if (a == Vec3D<double>{} || angle == 0.0) return v;
  // The minus on the sine is what turns the rotation backwards: v = (0,1,0) about (0,0,1) by 90
  // degrees gives c = 0, s = -1 and a result of (1,0,0), where a forward turn would give (-1,0,0).
  const double c = std::cos(angle), s = -std::sin(angle);
  return v * c + Cross(a, v) * s + a * (Dot(a, v) * (1.0 - c));
}

// The window's factor for this step; false (factor 0) while it is closed.
bool WindowOpen(const TolumScene* scene, const Duration* window, double& factor) {
  return TimeWindowFactor(window, scene ? scene->GetFrameTime().simulatedTime : 0.0, factor);
}

// The contact's weight through the chain; false when a constraint refuses it or leaves nothing.
bool ContactWeight(void* owner, const std::vector<iBase*>& constraints, const ParticleCollision& contact,
                   TolumParticle* particle, LONG thread, double& factor) {
  if (!EvaluateParticleConstraints(owner, constraints, contact.surface, factor, thread, particle)) return false;
  // An empty chain passes even with a factor of 0, so a caller must cope with a zero weight. With
  // constraints present, a zero product counts as a refusal.
  return constraints.empty() || factor != 0.0;
}

// For particles that never joined a factory: their links are copies, the partners are not theirs.
void FreeParticle(TolumParticle* p) {
  if (!p) return;
  p->DiscardProperties();
  delete p;
}

BaseDocument* SceneDocument(TolumScene* scene) { return scene ? scene->GetDocument() : nullptr; }

}  // namespace

// ---- Repulsion

InstantOperator_Repulsion::~InstantOperator_Repulsion() {
  timeWindow_ = nullptr;
  constraints_.clear();
}

bool InstantOperator_Repulsion::ReadParameters(int flags) {
  strength_ = handle_.GetDouble(kParamStrength, 0.2);
  friction_ = static_cast<float>(handle_.GetDouble(kParamFriction, 0.0));
  positionBased_ = handle_.GetBool(kParamPositionBased, false);
  return true;
}

bool InstantOperator_Repulsion::ResolveLinks(int flags) {
  BaseDocument* doc = SceneDocument(scene_);
  // Without a document no link can be followed, and a linked object of another class fails the
  // cast; both leave the window null.
  BaseObject* window = doc ? handle_.GetObjectLink(kParamTimeWindow, doc) : nullptr;
  timeWindow_ = window ? dynamic_cast<Duration*>(FindSettingsObject(scene_, window)) : nullptr;
  constraints_.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints); list && scene_)
    CollectConstraints(scene_, list, constraints_);
  return true;
}

void InstantOperator_Repulsion::ReleaseLinks() {
  timeWindow_ = nullptr;
  constraints_.clear();
  iInstantOperator::ReleaseLinks();
}

// Closing the window drops the ready state left by an earlier step, so Apply cannot go on using an
// old factor.
void InstantOperator_Repulsion::UpdateFactor(iBase* owner) {
  if (!WindowOpen(scene_, timeWindow_, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

// Runs whether or not the window was open, so a constraint can be finished in a step for which it
// was never prepared.
void InstantOperator_Repulsion::NotifyTargets() { FinishConstraints(constraints_); }

void InstantOperator_Repulsion::Apply(LONG mode, ParticleCollision& contact, InstantOperatorContext& context,
                                      LONG thread) {
  if (!IsEnabledState() || !HasState(kStateDataReady) || mode != 0) return;
  TolumParticle* particle = context.particle;
  if (!particle) return;
  // A local copy: the constraints scale this one, and the shared window factor stays the same for
  // the next contact and for other workers.
  double factor = windowFactor_;
  if (!ContactWeight(this, constraints_, contact, particle, thread, factor)) return;

  const Vec3D<double> v = positionBased_ ? contact.after - contact.before : particle->GetVelocity();
  // The weight scales only the normal correction; friction below uses its raw value. With v =
  // (1,-2,0), n = (0,1,0), weight 1 and no friction, vn is -2: strength 1 gives dv = (0,2,0) and
  // leaves (1,0,0), while strength 2 mirrors the motion to (1,2,0).
  const double k = factor * strength_;
  const Vec3D<double>& n = contact.normal;
  const double vn = Dot(v, n);
  const Vec3D<double> tangential = v - n * vn;
  // Whether the particle moves into the surface or out of it: the caller has resolved the contact.
  const Vec3D<double> dv = n * (-k * vn) - tangential * double(friction_);
  // The contact is the caller's own record, so the shifted surface point is how a position-based
  // change gets back to the solver; the particle's velocity stays untouched.
  if (positionBased_)
    contact.surface += dv;
  else
    particle->SetVelocity(v + dv);
  // Without a step there is nothing to spread the change over.
  if (UsableStep(contact.dt)) {
    Vec3D<double> force;
    // The zero fallback only serves particles without the property, and for those the write below
    // does nothing either. A dv of 2 over a step of 0.04 adds 50.
    particle->GetVector(force, Vec3D<double>{}, Id::BallisticForce);
    particle->SetVectorIfPresent(force + dv / contact.dt, Id::BallisticForce);
  }
}

// ---- Spawn

InstantOperator_Spawn::InstantOperator_Spawn(const InstantOperator_Spawn& other) : iInstantOperator(other) {
  *this = other;
}

InstantOperator_Spawn& InstantOperator_Spawn::operator=(const InstantOperator_Spawn& other) {
  // Needed, because freeing the staged particles below would otherwise destroy the operator's own
  // before copying from itself.
  if (this == &other) return *this;
  iInstantOperator::operator=(other);
  // Stages hold raw pointers, so replacing the vector without this would leak whatever was still
  // staged.
  FreeStaged();
  constraints_ = other.constraints_;
  targetGroup_ = other.targetGroup_;
  timeWindow_ = other.timeWindow_;
  particleType_ = other.particleType_;
  positionBased_ = other.positionBased_;
  spawnCount_ = other.spawnCount_;
  initialAge_ = other.initialAge_;
  coneAngle_ = other.coneAngle_;
  speed_ = other.speed_;
  countVariation_ = other.countVariation_;
  angleVariation_ = other.angleVariation_;
  speedVariation_ = other.speedVariation_;
  ageVariation_ = other.ageVariation_;
  windowFactor_ = other.windowFactor_;
  callerStages_ = other.callerStages_;
  // As many stages as the source has, but empty: the copied caller counts still find their slots,
  // and no particle gets two owners.
  staged_.assign(other.staged_.size(), Stage{});
  return *this;
}

InstantOperator_Spawn::~InstantOperator_Spawn() {
  targetGroup_ = nullptr;
  timeWindow_ = nullptr;
  // Catches particles from a pass that never reached NotifyTargets.
  FreeStaged();
  callerStages_.clear();
  constraints_.clear();
}

bool InstantOperator_Spawn::ReadParameters(int flags) {
  particleType_ = handle_.GetLong(kParamParticleType, 2);
  positionBased_ = handle_.GetBool(kParamPositionBased, false);
  spawnCount_ = handle_.GetLong(kParamCount, 10);
  initialAge_ = double(handle_.GetLong(kParamAge, 100));
  coneAngle_ = handle_.GetDouble(kParamConeAngle, 1.0471975511965976);
  speed_ = handle_.GetDouble(kParamSpeed, 1.0);
  countVariation_ = handle_.GetDouble(kParamCountVariation, 0.25);
  angleVariation_ = handle_.GetDouble(kParamAngleVariation, 0.4);
  speedVariation_ = handle_.GetDouble(kParamSpeedVariation, 0.8);
  ageVariation_ = handle_.GetDouble(kParamAgeVariation, 0.5);
  return true;
}

bool InstantOperator_Spawn::ResolveLinks(int flags) {
  constraints_.clear();
  BaseDocument* doc = SceneDocument(scene_);
  BaseObject* group = doc ? handle_.GetObjectLink(kParamTargetGroup, doc) : nullptr;
  BaseObject* window = doc ? handle_.GetObjectLink(kParamTimeWindow, doc) : nullptr;
  // A property node is a category-6 object too, but no place for particles.
  targetGroup_ = group ? dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, group)) : nullptr;
  timeWindow_ = window ? dynamic_cast<Duration*>(FindSettingsObject(scene_, window)) : nullptr;
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints); list && scene_)
    CollectConstraints(scene_, list, constraints_);
  return true;
}

void InstantOperator_Spawn::ReleaseLinks() {
  targetGroup_ = nullptr;
  timeWindow_ = nullptr;
  constraints_.clear();
  iInstantOperator::ReleaseLinks();
}

void InstantOperator_Spawn::UpdateFactor(iBase* owner) {
  if (!WindowOpen(scene_, timeWindow_, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  // Grows only, so a larger set made for chunks survives. Resizing can move the stages, which
  // would break the reference Apply holds, so it has to happen before the workers start.
  if (staged_.size() < std::size_t(MAX_WORKER_THREADS)) staged_.resize(std::size_t(MAX_WORKER_THREADS));
  // A count already stored, such as one from PrepareChunks, is kept until NotifyTargets clears it.
  // Without a scene the count is 0, and Apply then rejects every slot.
  if (!callerStages_.contains(owner))
    callerStages_[owner] = std::int32_t(std::clamp(scene_ ? scene_->GetThreadCount() : LONG(0), LONG(0), MAX_WORKER_THREADS));
  SetState(kStateDataReady, true);
}

std::uint32_t InstantOperator_Spawn::BaseSeed() const {
  // Unsigned addition, so a large or negative seed wraps instead of overflowing.
  return std::uint32_t(scene_ ? scene_->GetRandomSeed() : 902891) + std::uint32_t(GetTypeId());
}

void InstantOperator_Spawn::PrepareChunks(iBase* owner, std::int32_t chunks) {
  // Has to follow UpdateFactor, which sets the ready state; with a closed window no count is
  // stored.
  if (!HasState(kStateDataReady) || chunks < 1) return;
  callerStages_[owner] = chunks;
  if (staged_.size() < std::size_t(chunks)) staged_.resize(std::size_t(chunks));
}

void InstantOperator_Spawn::NotifyTargets() {
  // The trees of the types that received particles, marked once the pass is over.
  std::vector<std::pair<ParticleGroup*, LONG>> grown;
  // Walking by slot index, not by the order in which workers finished, keeps the factory order
  // independent of scheduling.
  for (Stage& stage : staged_) {
    // Reset for each stage because event numbers restart at 0 in each: a refusal of event 0 here
    // must not swallow event 0 of the next stage.
    bool refused = false;
    std::uint32_t refusedEvent = 0;
    for (StagedParticle& s : stage.particles) {
      // A refused particle ends its contact's spawning; those of the contact before it stay.
      if (refused && s.event == refusedEvent) {
        FreeParticle(s.particle);
        continue;
      }
      refused = false;
      // A factory without a first cell counts as a refusal, just like a failed AddParticle.
      ParticleCell* cell = s.factory ? s.factory->GetCell(0) : nullptr;
      if (!cell || !s.factory->AddParticle(s.particle, 0)) {
        FreeParticle(s.particle);
        refused = true;
        refusedEvent = s.event;
        continue;
      }
      // A free object of the cell may have taken the data instead; the particle is then ours.
      if (cell->empty() || cell->back() != s.particle) FreeParticle(s.particle);
      // The group is searched for the slot holding this factory, since the staged record has no
      // type. The lookup in the list keeps one entry per group and type, however many particles
      // arrived.
      if (s.group)
        for (LONG type = 0; type < 4; ++type)
          if (s.group->GetFactory(type) == s.factory &&
              std::find(grown.begin(), grown.end(), std::make_pair(s.group, type)) == grown.end())
            grown.emplace_back(s.group, type);
    }
    stage.particles.clear();
    stage.events = 0;
  }
  for (const auto& [group, type] : grown) group->MarkNeighbourTreeDirty(type);
  // With no counts left, Apply returns before it marks a particle, so a contact outside a step
  // does not use up its single spawning.
  callerStages_.clear();
  FinishConstraints(constraints_);
}

void InstantOperator_Spawn::Apply(LONG mode, ParticleCollision& contact, InstantOperatorContext& context, LONG thread) {
  TolumParticle* source = context.particle;
  if (!IsEnabledState() || !HasState(kStateDataReady) || mode != 0 || callerStages_.empty() || !source) return;
  // Copies get this flag as well, which stops spawned particles from spawning in turn.
  if (source->flags & ParticleFlag::Spawned) return;
  // Once in a particle's life, whatever comes of it.
  source->flags |= ParticleFlag::Spawned;
  const auto stages = callerStages_.find(context.caller);
  // Draws and stage of the caller's chunk, or of the worker for a caller without chunks.
  const LONG slot = context.chunk >= 0 ? LONG(context.chunk) : thread;
  // Rejects a caller that has no entry of its own, and slots beyond its count. The particle is
  // already marked by now, so it will not spawn later either.
  if (stages == callerStages_.end() || thread < 0 || slot < 0 || slot >= stages->second ||
      std::size_t(slot) >= staged_.size())
    return;
  // The sequence is fixed by the key, but its values go out in call order: first the count, then
  // age, speed and angle for each copy. Reordering or adding a draw changes every later one.
  KeyedDraws random({BaseSeed(), std::uint64_t(std::uint32_t(source->id)),
                     std::uint64_t(std::uint32_t(frameTime_ ? frameTime_->frame : 0)),
                     std::uint64_t(std::uint32_t(frameTime_ ? frameTime_->substepNumber : 0))});
  const double dt = contact.dt;
  // The launch is an impulse over the step: without one there is no launch to give.
  if (!UsableStep(dt)) return;
  double factor = windowFactor_;
  if (!ContactWeight(this, constraints_, contact, source, thread, factor)) return;
  // With 10 and a variation of 0.25 the draw lies between 7.5 and 10, so truncation gives 7 to 10;
  // a factor of 0.5 makes that 3 to 5.
  const double wanted = random.Vary(double(spawnCount_), countVariation_) * factor;
  // Written as a negation so that NaN is turned away too.
  if (!(wanted >= 1.0)) return;
  // Capped before the cast, because converting a double beyond the integer range is undefined.
  const std::int32_t count = std::int32_t(std::min(wanted, double(std::numeric_limits<std::int32_t>::max())));

  ParticleGroup* group = targetGroup_ ? targetGroup_ : context.group;
  // The particle type setting matters only with a target group; otherwise the copies go to the
  // source's own factory, whatever its type.
  ParticleFactory* factory = targetGroup_ ? targetGroup_->GetFactory(particleType_) : context.factory;
  // A type a cache played this frame holds what its file holds: nothing is added to it.
  if (!factory || (targetGroup_ && targetGroup_->IsTypeFromCache(particleType_))) return;
  Stage& stage = staged_[std::size_t(slot)];
  // Tags all copies of this contact, so that NotifyTargets can drop the rest after one is refused.
  const std::uint32_t event = stage.events++;

  const Vec3D<double> n = contact.normal;
  Vec3D<double> u, w;
  // w is the axis that tilts the launch away from the normal. A zero normal stays zero through
  // both rotations, so the copies are still made but get no launch.
  OrthonormalBasis(Normalize(n), u, w);
  const double mass = source->GetScalar(1.0, Id::Mass);
  const Vec3D<double> gravity = scene_ ? scene_->GetGravity() : Vec3D<double>{};
  const Vec3D<double> P = contact.surface;
  Vec3D<double> sourceForce;
  source->GetVector(sourceForce, Vec3D<double>{}, Id::BallisticForce);

  for (std::int32_t i = 0; i < count; ++i) {
    TolumParticle* p = nullptr;
    try {
      p = new TolumParticle(*source);
    } catch (const std::bad_alloc&) {
      // Caught on the worker; copies staged before this one remain and still join.
      NoteMemoryRanOut("a particle", -1);
      return;
    }
    const double age = random.Vary(initialAge_, ageVariation_);
    const double s = random.Vary(speed_, speedVariation_);
    const double theta = random.Vary(coneAngle_, angleVariation_);
    // Even spacing about the normal: four copies get 0, 90, 180 and 270 degrees.
    const double phi = (360.0 / double(count)) * double(i) * kDegreesToRadians;
    // The tilt comes first and the turn about n second; the other way round, turning n about
    // itself would change nothing and all copies would share one azimuth.
    const Vec3D<double> dir = Normalize(RotateBack(RotateBack(n, w, theta), n, phi));
    // Dividing by the step makes the later multiplication restore the speed: s = 2 over 0.04 gives
    // a length of 50, and at mass 1 a velocity gain of 2.
    const Vec3D<double> J = dir * s / dt;

    const double wholeAge = std::trunc(age);
    p->SetScalarIfPresent(wholeAge, Id::Age);
    // Birth is only raised, so it never ends up below the new age: with an age of 35, a birth of 5
    // becomes 35 while 100 stays.
    if (p->HasProperty(Id::Birth) && p->GetScalar(0.0, Id::Birth) < wholeAge) p->SetScalarIfPresent(wholeAge, Id::Birth);
    p->flags |= ParticleFlag::Spawned;

    Vec3D<double> vel, disp;
    if (positionBased_) {
      // Only the first particle carries the source's own displacement.
      disp = (P - contact.before) + (J + gravity * mass) * (dt * dt);
      // Makes P - before zero for the following copies. The caller's contact keeps this change
      // after Apply returns.
      contact.before = P;
      vel = disp;
    } else {
      // The trip through float rounds the step, so using dt directly would alter results in their
      // last digits.
      const double step = double(float(dt));
      vel = source->GetVelocity() + (J / mass + gravity) * step;
      disp = vel * step;
    }
    p->SetPosition(P + disp);
    p->SetVectorIfPresent(P, Id::OldPosition);
    // These particles get the bare launch, dir times s, as velocity and keep the copied ballistic
    // force; their position still includes the full displacement.
    if (p->flags & ParticleFlag::EmittedType2) {
      p->SetVelocity(J * dt);
    } else {
      p->SetVelocity(vel);
      p->SetVectorIfPresent(sourceForce + (positionBased_ ? J / dt : J), Id::BallisticForce);
    }
    try {
      stage.particles.push_back(StagedParticle{p, group, factory, event});
    } catch (const std::bad_alloc&) {
      NoteMemoryRanOut("a particle", -1);
      // The stage never took this copy, so it has to be freed here.
      FreeParticle(p);
      return;
    }
  }
}

std::size_t InstantOperator_Spawn::StagedCount() const {
  std::size_t n = 0;
  for (const Stage& s : staged_) n += s.particles.size();
  return n;
}

// Empties the stages without removing them, so slot counts held by callers stay valid.
void InstantOperator_Spawn::FreeStaged() {
  for (Stage& stage : staged_) {
    for (StagedParticle& s : stage.particles) FreeParticle(s.particle);
    stage.particles.clear();
    stage.events = 0;
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
