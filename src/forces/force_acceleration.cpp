/*
 * Adds a push along one unit direction to the accumulator of a particle record, sized by substep,
 * strength, weight and time window. Reading the parameters fixes the direction in world space, and
 * linking finds the direction object, the window and the constraints. Prepare works out the window
 * factor and raises the data-ready state, without which Execute does nothing, and Finish lowers it
 * again. Execute itself writes only to the record it is given.
 */
#include "forces/force_acceleration.h"

#include <cmath>

#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool ParticleForce_Acceleration::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  blend_ = handle_.GetDouble(kParamBlend, 0.0);
  const BaseObject* op = GetHostObject();
  matrix_ = op ? op->GetMg() : Matrix();
  const Vec3D<double> d = handle_.GetVector(kParamDirection, Vec3D<double>{});
  // Only the axes are used, so the host's offset has no effect, and normalising drops its scale:
  // axes of length 3 turn (0, 0, 2) into (0, 0, 6) and then (0, 0, 1). Prepare refreshes the
  // matrix for the position only; the direction stays as computed here until the next read.
  const Vector w = matrix_.v1 * d.x + matrix_.v2 * d.y + matrix_.v3 * d.z;
  direction_ = Normalize(Vec3D<double>{w.x, w.y, w.z});
  strength_ = handle_.GetDouble(kParamStrength, 0.0);
  return true;
}

bool ParticleForce_Acceleration::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  // Cleared first so that a link that no longer resolves leaves null instead of the previous
  // object.
  directionObject_ = nullptr;
  window_ = nullptr;
  if (BaseObject* op = handle_.GetObjectLink(kParamDirectionObject, doc))
    directionObject_ =
        dynamic_cast<iDirectionSource*>(scene_->FindObject(op, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny));
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, doc)));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

void ParticleForce_Acceleration::ReleaseLinks() {
  constraints_.clear();
  directionObject_ = nullptr;
  window_ = nullptr;
  iObject::ReleaseLinks();
}

void ParticleForce_Acceleration::Prepare(int flags) {
  const BaseObject* op = GetHostObject();
  if (op) matrix_ = op->GetMg();
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> toSimulation = domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
  position_ = Mul(Vec3D<double>{matrix_.off.x, matrix_.off.y, matrix_.off.z}, toSimulation);
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(window_, time, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ParticleForce_Acceleration::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || r->kind != ForceEvaluationRecord::kParticle || !HasState(kStateDataReady)) return;
  ForceEvaluationRecord::ParticleBody& sample = r->particle;
  // Stays null when the record has no group or the index names no particle. The force still acts
  // then, and the direction object gets the index in place of the id.
  TolumParticle* particle = nullptr;
  if (r->group)
    if (ParticleFactory* factory = r->group->GetFactory(sample.type)) particle = factory->GetParticle(sample.index);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  double factor = dt * strength_ * sample.weight * windowFactor_;
  if (!constraints_.empty() &&
      !EvaluateParticleConstraints(this, constraints_, sample.position, factor, r->threadIndex, particle))
    return;
  // Tested after the constraints because they can change the factor.
  if (factor == 0.0 || std::isnan(factor)) return;
  const Vec3D<double> d =
      directionObject_ ? Normalize(directionObject_->GetDirectionAt(sample.position, particle ? particle->id : sample.index)) : direction_;
  sample.accumulator += d * factor;
}

void ParticleForce_Acceleration::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
