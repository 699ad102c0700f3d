/*
 * Pulls a vector property of each particle towards the matching point of the host node's deformed
 * shape. Prepare works out the step's weight and has the host evaluate its object, PrepareExecute
 * cuts the live particles into one index range per worker, and Execute lets each worker write only
 * the particles of its own range. The ready state links these steps: any of them that finds
 * nothing to do clears it, and Execute then returns at once. The evaluated object is owned here
 * and lives from Prepare to Finish.
 */
#include "operators/pop_deform.h"

#include <algorithm>
#include <map>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/mesh_import.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The caller owns the clone and has to free it; null in gives null out.
BaseObject* CloneHostObject(const BaseObject* op) {
  return op ? static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, nullptr)) : nullptr;
}

// A port is an untyped pointer and dynamic_cast can't start from one, so it goes back to iBase
// first. An empty port or an object of another class gives null.
ParticleGroup* GroupOf(const iBase::iPortData& ports, LONG port) {
  return dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports.GetPort(port)));
}

}  // namespace

POP_Deform::POP_Deform(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageStartVisual, kPriority);
}

// The evaluated object is cloned because each operator frees its own in the destructor; a shared
// pointer would be freed twice.
POP_Deform::POP_Deform(const POP_Deform& other)
    : iObject(other),
      ports_(other.ports_),
      starts_(other.starts_),
      ends_(other.ends_),
      type_(other.type_),
      mode_(other.mode_),
      timeStep_(other.timeStep_),
      strength_(other.strength_),
      weight_(other.weight_),
      evaluated_(CloneHostObject(other.evaluated_)) {}

POP_Deform& POP_Deform::operator=(const POP_Deform& other) {
  // Without this test a self-assignment would free the evaluated object and then clone from the
  // null left behind.
  if (this == &other) return *this;
  iObject::operator=(other);
  ports_ = other.ports_;
  starts_ = other.starts_;
  ends_ = other.ends_;
  type_ = other.type_;
  mode_ = other.mode_;
  timeStep_ = other.timeStep_;
  strength_ = other.strength_;
  weight_ = other.weight_;
  FreeEvaluated();
  evaluated_ = CloneHostObject(other.evaluated_);
  return *this;
}

POP_Deform::~POP_Deform() { FreeEvaluated(); }

void POP_Deform::FreeEvaluated() {
  if (evaluated_) BaseObject::Free(evaluated_);
  // Left null so that Prepare, Finish and the destructor can each call this in any order.
  evaluated_ = nullptr;
}

bool POP_Deform::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageStartVisual, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  type_ = handle_.GetLong(kParamType, 0);
  mode_ = handle_.GetLong(kParamMode, 0);
  timeStep_ = handle_.GetBool(kParamTimeStep, true);
  strength_ = handle_.GetDouble(kParamStrength, 0.0);
  return true;
}

bool POP_Deform::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* group = handle_.GetObjectLink(kParamGroup, doc);
  if (!group) return false;
  // If the scene has no particle object for the link, resolving still succeeds, but Prepare then
  // finds no group and the step does not become ready.
  ports_.SetPort(kPortGroup, FindParticleObject(scene_, group));
  if (BaseObject* op = handle_.GetObjectLink(kParamTimeWindow, doc))
    ports_.SetPort(kPortTimeWindow, FindSettingsObject(scene_, op));
  if (BaseObject* op = handle_.GetObjectLink(kParamTarget, doc))
    ports_.SetPort(kPortTarget, FindVectorPropertyObject(scene_, op));
  ports_.constraints.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  return true;
}

void POP_Deform::ReleaseLinks() {
  ports_ = POPDeformPortData();
  iObject::ReleaseLinks();
}

void POP_Deform::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  std::map<LONG, iBase*> linked;
  // Only filled ports enter the map, so the dirty checks get no null object from it.
  for (LONG port : {kPortTimeWindow, kPortTarget, kPortGroup})
    if (void* p = ports_.GetPort(port)) linked[port] = static_cast<iBase*>(p);
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (timeMoved || AnyDirtyWithExtraList(linked, ports_.constraints)) {
    MarkDirty(false);
    MarkDirtyWithExtraList(linked, ports_.constraints);
  }
}

void POP_Deform::Prepare(int flags) {
  if (!IsDirty()) return;
  FreeEvaluated();
  weight_ = strength_;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    // A window of no length leaves the strength as it is.
    if (!window->Factor(now, weight_)) {
      weight_ = 0.0;
      SetState(kStateDataReady, false);
      return;
    }
  }
  // The step comes in after the window, so it scales either source: strength 2 with a step of 0.04
  // gives 0.08. Without a frame time the weight is 0 and Execute passes over each particle.
  if (timeStep_) weight_ *= frameTime_ ? frameTime_->step : 0.0;
  // Particles a cache played this frame stay where the file holds them.
  const ParticleGroup* played = GroupOf(ports_, kPortGroup);
  // Only a position target is held back; other properties of cached particles are still written.
  if (const auto* target = dynamic_cast<const iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortTarget)));
      target && target->propertyId == ParticlePropertyId::Position && played && played->IsTypeFromCache(type_)) {
    SetState(kStateDataReady, false);
    return;
  }

  BaseObject* host = GetHostObject();
  if (GroupOf(ports_, kPortGroup) && host && scene_) evaluated_ = CurrentStateToObject(host, scene_->GetDocument());
  // host can't be null here: evaluated_ was freed at the top and is set again only when host is
  // valid.
  if (evaluated_) evaluated_->SetName(host->GetName());
  SetState(kStateDataReady, evaluated_ != nullptr);
}

void POP_Deform::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  const ParticleGroup* group = GroupOf(ports_, kPortGroup);
  const ParticleFactory* factory = group ? group->GetFactoryConst(type_) : nullptr;
  const std::int32_t n = factory ? factory->GetLiveCount(0) : 0;
  // The range arrays have kMaxWorkers entries, so a thread count of 100 is cut to 64 and one of 0
  // raised to 1.
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Zeroed so that a worker beyond the thread count finds the empty range 0 to 0 and not one from
  // an earlier step.
  starts_.fill(0);
  ends_.fill(0);
  if (n < 1) {
    SetState(kStateDataReady, false);
    return;
  }
  SplitRange(starts_.data(), ends_.data(), n, 0, threads);
  PrepareConstraints(ports_.constraints, this);
}

void POP_Deform::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers) return;
  ParticleGroup* group = GroupOf(ports_, kPortGroup);
  const ParticleFactory* factory = group ? group->GetFactoryConst(type_) : nullptr;
  const auto* cloud = dynamic_cast<const PointObject*>(evaluated_);
  if (!factory || !cloud || !cloud->GetPointR()) return;

  // A velocity target falls through to the default property as well, so velocity itself is not
  // written.
  std::int32_t targetId = kDeformTarget;
  BaseObject* targetOwner = nullptr;
  if (auto* target = dynamic_cast<iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortTarget)));
      target && target->propertyId != ParticlePropertyId::Velocity) {
    targetId = target->propertyId;
    targetOwner = target->GetOwner();
  }
  const Matrix mg = evaluated_->GetMg();
  const Vec3D<double> toSim = scene_ ? scene_->GetDomain().extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
  const Vector* points = cloud->GetPointR();
  // Particles past the evaluated points have no deformed point: they are left alone.
  const std::int32_t end = std::min({ends_[std::size_t(t)], factory->GetLiveCount(0), cloud->GetPointCount()});
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    double w = weight_;
    // Tested before the constraints to spare their evaluation, and again after them because they
    // can bring the weight down to 0.
    if (w == 0.0) continue;
    if (!ports_.constraints.empty() && !EvaluateParticleConstraints(this, ports_.constraints, p->position, w, t, p))
      continue;
    if (w == 0.0) continue;
    // The point goes from the node's local space to global space, and toSim then scales it per
    // axis to the units of the particle position.
    const Vector q = mg * points[i];
    Vec3D<double> d = Mul(Vec3D<double>{q.x, q.y, q.z}, toSim) - p->position;
    // A particle already at its point gets no write, so in mode 1 too the property stays as it was
    // or absent.
    if (d == Vec3D<double>{}) continue;
    d = d * w;
    Vec3D<double> base = p->position;
    // In mode 0 the offset is added to the property's current value; a particle that does not have
    // the property yet starts from its position.
    if (mode_ == 0) p->GetVector(base, p->position, targetId, targetOwner);
    p->SetVector(base + d, targetId, targetOwner, scene_);
  }
}

void POP_Deform::Finish() {
  FreeEvaluated();
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
