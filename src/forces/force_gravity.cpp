/*
 * Adds a constant push to the velocity accumulator of a grid cell or particle sample.
 * ReadParameters brings the direction into world space, and ResolveLinks looks up the optional
 * direction object, emission settings and constraints. Prepare works out the time-window factor
 * and raises kStateDataReady, without which Execute returns at once. Finish lowers the flag, so
 * Execute needs a new Prepare after it.
 */
#include "forces/force_gravity.h"

#include <cmath>

#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/scene.h"
#include "particles/grid_emission_settings.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Force_Gravity::Force_Gravity(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(0, kPriority);
}

bool Force_Gravity::ReadParameters(int flags) {
  SetClassDefaults(0, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  const Vec3D<double> d = handle_.GetVector(kParamDirection, Vec3D<double>{});
  const BaseObject* op = GetHostObject();
  const Matrix m = op ? op->GetMg() : Matrix();
  // The vector keeps its length, which scales the push along with the strength: (0, -9.81, 0) at
  // strength 1, step 0.04 and weight, window and host scale of 1 adds -0.3924 to y.
  const Vector w = m.TransformVector(Vector(d.x, d.y, d.z));
  direction_ = Vec3D<double>{w.x, w.y, w.z};
  strength_ = handle_.GetDouble(kParamStrength, 0.0);
  return true;
}

bool Force_Gravity::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  directionObject_ = nullptr;
  settings_ = nullptr;
  if (BaseObject* op = handle_.GetObjectLink(kParamDirectionObject, doc))
    directionObject_ =
        dynamic_cast<iDirectionSource*>(scene_->FindObject(op, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny));
  if (BaseObject* op = handle_.GetObjectLink(kParamSettings, doc))
    settings_ = dynamic_cast<GridEmissionSettings*>(
        scene_->FindObject(op, kCategoryEmission, kDataBitAny, kDataBitAny, kTypeAny));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

void Force_Gravity::ReleaseLinks() {
  constraints_.clear();
  directionObject_ = nullptr;
  settings_ = nullptr;
  iObject::ReleaseLinks();
}

namespace {

// What the sample is, for a random direction's draws: the cell or the particle, never the worker.
std::int64_t DrawKey(const ForceEvaluationRecord& r) {
  return r.kind == ForceEvaluationRecord::kCell ? r.cell.cellIndex : r.particle.index;
}

}  // namespace

void Force_Gravity::Prepare(int flags) {
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(settings_ ? settings_->timeWindow : nullptr, time, windowFactor_)) {
    // The flag must be cleared here, or Execute would run on state left from an earlier Prepare.
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void Force_Gravity::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || !HasState(kStateDataReady)) return;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  double factor = dt * strength_ * r->Weight() * windowFactor_;
  if (!constraints_.empty()) {
    EvaluateConstraints(this, constraints_, r->Position(), factor, r->threadIndex);
    // A NaN added once would stay in the accumulator, so it is dropped just like a zero factor.
    if (factor == 0.0 || std::isnan(factor)) return;
  }
  if (directionObject_) {
    Vec3D<double> d = directionObject_->GetDirectionAt(r->Position(), DrawKey(*r));
    const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Unlike direction_, a linked direction is brought to unit length, so its own length has no
    // effect; a zero vector stays zero and avoids 0 / 0.
    d = len > 0.0 ? d / len : Vec3D<double>{};
    r->Accumulator() += d * factor;
    return;
  }
  r->Accumulator() += direction_ * factor;
}

void Force_Gravity::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
