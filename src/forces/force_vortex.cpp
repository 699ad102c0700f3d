/*
 * Adds a swirling push around an object's local z axis to the accumulator of a cell or particle
 * record. Reading parameters and resolving links fill the strength, time window and constraint
 * list; Prepare then caches the matrix, its inverse and the window factor for the step. Execute
 * works from those members and does nothing unless Prepare has set the ready state, which Finish
 * clears again.
 */
#include "forces/force_vortex.h"

#include <cmath>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool Force_Vortex::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  const double voxel = domain ? static_cast<double>(domain->cellSize) : 0.0;
  // Without scene settings the voxel size is 0, so the strength is 0 too and the force adds
  // nothing.
  strength_ = handle_.GetDouble(kParamStrength, kDefaultStrength) * voxel;
  return true;
}

bool Force_Vortex::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

void Force_Vortex::ReleaseLinks() {
  constraints_.clear();
  window_ = nullptr;
  iObject::ReleaseLinks();
}

void Force_Vortex::Prepare(int flags) {
  const BaseObject* op = GetHostObject();
  matrix_ = op ? op->GetMg() : Matrix();
  inverse_ = Invert(matrix_);
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(window_, time, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void Force_Vortex::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || !HasState(kStateDataReady)) return;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  Vec3D<double> point;
  double factor = 0.0;
  if (r->kind == ForceEvaluationRecord::kCell) {
    factor = dt * r->cell.weight * windowFactor_;
    if (!constraints_.empty()) EvaluateConstraints(this, constraints_, r->cell.position, factor, r->threadIndex);
    point = r->cell.hostPosition;
  } else {
    if (!r->group) return;
    ParticleFactory* factory = r->group->GetFactory(r->particle.type);
    TolumParticle* particle = factory ? factory->GetParticle(r->particle.index) : nullptr;
    if (!particle) return;
    factor = dt * r->particle.weight * windowFactor_;
    // A false answer drops the particle whatever its factor; cells have no such exit and stop only
    // at the factor test below.
    if (!constraints_.empty() && !EvaluateParticleConstraints(this, constraints_, r->particle.position, factor,
                                                              r->threadIndex, particle))
      return;
    point = r->particle.hostPosition;
  }
  if (factor == 0.0 || std::isnan(factor)) return;
  // The point needs the full inverse, offset included, while the push is a direction and returns
  // through the axes alone. With unit axes, strength 16 and factor 0.04, local (1, 0, 0) gives
  // about 0.0064 along the object's y.
  const Vector local = inverse_ * Vector(point.x, point.y, point.z);
  const Vector t = matrix_.TransformVector(Vector(-local.y, local.x, 0.0)) * (strength_ * kSpin * factor);
  r->Accumulator() += Vec3D<double>{t.x, t.y, t.z};
}

void Force_Vortex::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
