/*
 * Rewrites one property of a group's particles by combining it with an operand and scaling the
 * result by a weight. ResolveLinks turns the node's links into ports, and SyncDirtyState decides
 * from them whether there is work. Prepare then fixes what the workers share and only read: the
 * window factor and the index runs. Execute handles one worker's run, and Finish drops the ready
 * flag. Prepare has to come before Execute, because Execute returns at once without the ready flag
 * that Prepare sets.
 */
#include "operators/pop_property.h"

#include <algorithm>
#include <map>

#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

enum class Kind { kNone, kScalar, kVector, kState };

// Ids fall into three blocks of 25 plus the single ids 75, 76 and 77: 6 is a scalar, 34 a vector,
// 50 a state. A negative id or one above 77 gives kNone, which makes Execute return for a target
// and leaves the constant as operand for a source.
Kind KindOfProperty(std::int32_t id) {
  if ((id >= 0 && id <= 24) || id == 75) return Kind::kScalar;
  if ((id >= 25 && id <= 49) || id == 76) return Kind::kVector;
  if ((id >= 50 && id <= 74) || id == 77) return Kind::kState;
  return Kind::kNone;
}

double Combine(LONG operation, double a, double b) {
  switch (operation) {
    case 0: return b;
    case 1: return a + b;
    case 2: return a - b;
    case 3:
    case 4: return a * b;
    // On a tie this gives b, while case 6 gives a. It matters for -0 and +0, which compare equal
    // but differ in sign.
    case 5: return a < b ? a : b;
    case 6: return a >= b ? a : b;
    default: return a;
  }
}

Vec3D<double> Combine(LONG operation, const Vec3D<double>& a, const Vec3D<double>& b) {
  switch (operation) {
    case 0: return b;
    case 1: return a + b;
    case 2: return a - b;
    case 3: return Mul(a, b);
    case 4: {
      const double d = Dot(a, b);
      return Vec3D<double>{d, d, d};
    }
    case 5: return Vec3D<double>{a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
    // A tied component comes from b here, unlike in the scalar case 6.
    case 6: return Vec3D<double>{a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
    default: return a;
  }
}

}  // namespace

POP_Property::POP_Property(BaseObject* host, TolumScene* scene) : iObject(host, scene), constant_(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

bool POP_Property::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  type_ = handle_.GetLong(kParamType, 0);
  operation_ = handle_.GetLong(kParamOperation, 0);
  skipZeroWeight_ = handle_.GetBool(kParamSkipZeroWeight, false);
  constant_.ReadParameters(flags);
  return true;
}

bool POP_Property::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* group = handle_.GetObjectLink(kParamGroup, doc);
  BaseObject* target = handle_.GetObjectLink(kParamTarget, doc);
  if (!group || !target) return false;
  ports_.SetPort(kPortGroup, FindParticleObject(scene_, group));
  if (BaseObject* op = handle_.GetObjectLink(kParamTimeWindow, doc))
    ports_.SetPort(kPortTimeWindow, FindSettingsObject(scene_, op));
  // One link serves two ports: a property object goes to the source port, and other objects are
  // looked up as settings for the alignment port. Execute asks for an alignment only when there is
  // no source.
  if (BaseObject* op = handle_.GetObjectLink(kParamSource, doc)) {
    if (iBase* source = FindPropertyObject(scene_, op))
      ports_.SetPort(kPortSource, source);
    else
      ports_.SetPort(kPortAlignment, FindSettingsObject(scene_, op));
  }
  ports_.SetPort(kPortTarget, FindPropertyObject(scene_, target));
  ports_.constraints.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  return true;
}

// ResolveLinks sets the window, source and alignment ports only when a link is present, so this
// reset is what removes a port whose link has gone.
void POP_Property::ReleaseLinks() {
  ports_ = POP_PropertyPortData();
  iObject::ReleaseLinks();
}

void POP_Property::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  std::map<LONG, iBase*> linked;
  for (LONG port : {kPortGroup, kPortTimeWindow, kPortSource, kPortTarget, kPortAlignment})
    if (void* p = ports_.GetPort(port)) linked[port] = static_cast<iBase*>(p);
  // The window factor depends on simulated time, so a time step counts as a change even when no
  // linked object is dirty.
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (timeMoved || AnyDirtyWithExtraList(linked, ports_.constraints)) {
    MarkDirty(false);
    MarkDirtyWithExtraList(linked, ports_.constraints);
  }
}

void POP_Property::Prepare(int flags) {
  if (!IsDirty()) return;
  timeFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    // Outside the window the ready flag stays off and the values are left alone. A factor of 0
    // returned with success would instead go on and multiply them by 0.
    if (!window->Factor(now, timeFactor_)) {
      timeFactor_ = 0.0;
      SetState(kStateDataReady, false);
      return;
    }
  }
  auto* group = dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(kPortGroup)));
  if (!group || !ports_.GetPort(kPortTarget)) {
    SetState(kStateDataReady, false);
    return;
  }
  // Particles a cache played this frame stay where, and as fast as, the file holds them.
  if (const auto* target = dynamic_cast<const iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortTarget)));
      target && (target->propertyId == ParticlePropertyId::Position || target->propertyId == ParticlePropertyId::Velocity) &&
      group->IsTypeFromCache(type_)) {
    SetState(kStateDataReady, false);
    return;
  }
  const ParticleFactory* factory = group->GetFactoryConst(type_);
  const std::int32_t n = factory ? factory->GetLiveCount(0) : 0;
  // The upper bound is the size of starts_ and ends_, one slot per worker.
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Clears runs left by an earlier split over more threads; 0 to 0 is an empty run.
  starts_.fill(0);
  ends_.fill(0);
  SplitRange(starts_.data(), ends_.data(), n, 0, threads);
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

void POP_Property::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers) return;
  auto* group = dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(kPortGroup)));
  const auto* target = dynamic_cast<const iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortTarget)));
  const ParticleFactory* factory = group ? group->GetFactoryConst(type_) : nullptr;
  if (!factory || !target) return;
  const std::int32_t targetId = target->propertyId;
  const BaseObject* targetOwner = target->GetOwner();
  const Kind targetKind = KindOfProperty(targetId);
  if (targetKind != Kind::kScalar && targetKind != Kind::kVector) return;

  const auto* source = dynamic_cast<const iProperty*>(static_cast<iBase*>(ports_.GetPort(kPortSource)));
  const Kind sourceKind = source ? KindOfProperty(source->propertyId) : Kind::kNone;
  const std::int32_t sourceId = source ? source->propertyId : 0;
  const BaseObject* sourceOwner = source ? source->GetOwner() : nullptr;
  auto* alignment = source ? nullptr : dynamic_cast<iDirectionSource*>(static_cast<iBase*>(ports_.GetPort(kPortAlignment)));

  // The live count is read again, so a run never reaches past the particles present now, even if
  // there are fewer than Prepare counted.
  const std::int32_t end = std::min(ends_[std::size_t(t)], factory->GetLiveCount(0));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    double w = timeFactor_;
    // A constraint that says no ends the chain; the particle goes on with the weight reached.
    if (!ports_.constraints.empty()) EvaluateParticleConstraints(this, ports_.constraints, p->position, w, t, p);
    // Without the switch a weight of 0 still writes, which sets the property to 0.
    if (skipZeroWeight_ && w == 0.0) continue;

    if (targetKind == Kind::kScalar) {
      const double a = p->GetScalar(0.0, targetId, targetOwner);
      double b = constant_.scalar;
      switch (sourceKind) {
        // A particle lacking the source scalar falls back to the constant; a missing source vector
        // gives length 0 and a missing state gives 0.
        case Kind::kScalar: b = p->GetScalar(constant_.scalar, sourceId, sourceOwner); break;
        case Kind::kVector: {
          Vec3D<double> v;
          b = Length(p->GetVector(v, Vec3D<double>{}, sourceId, sourceOwner));
          break;
        }
        case Kind::kState: b = p->GetState(false, sourceId, sourceOwner) ? 1.0 : 0.0; break;
        case Kind::kNone: break;
      }
      // The weight scales the whole result and is no blend with the old value: a = 2, b = 3,
      // operation 1 and w = 0.5 write 2.5. The next run starts from that 2.5.
      p->SetScalarIfPresent(Combine(operation_, a, b) * w, targetId, targetOwner);
    } else {
      Vec3D<double> a;
      p->GetVector(a, Vec3D<double>{}, targetId, targetOwner);
      Vec3D<double> b = constant_.vector;
      switch (sourceKind) {
        case Kind::kScalar: {
          // A missing scalar counts as 0 here, not as the constant, while a missing source vector
          // takes the constant.
          const double s = p->GetScalar(0.0, sourceId, sourceOwner);
          b = Vec3D<double>{s, s, s};
          break;
        }
        case Kind::kVector: p->GetVector(b, constant_.vector, sourceId, sourceOwner); break;
        case Kind::kState: {
          const double s = p->GetState(false, sourceId, sourceOwner) ? 1.0 : 0.0;
          b = Vec3D<double>{s, s, s};
          break;
        }
        case Kind::kNone:
          if (alignment) b = alignment->GetDirectionAt(p->position, p->id);
          break;
      }
      p->SetVectorIfPresent(Combine(operation_, a, b) * w, targetId, targetOwner);
    }
  }
}

void POP_Property::Finish() {
  FinishConstraints(ports_.constraints);
  // Keeps Execute idle until Prepare has made new runs.
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
