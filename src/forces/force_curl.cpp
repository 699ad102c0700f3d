/*
 * Pushes samples along the normalised curl of a vector potential that is built from constraints.
 * Prepare fills port_ with private clones of the constraints and raises the ready flag. Execute
 * asks CurlAt for the direction, which calls Potential at twelve shifted points, and adds the
 * scaled result to the record. The clones live until the next Release, which Prepare, Finish,
 * ReleaseLinks and the destructor all reach.
 */
#include "forces/force_curl.h"

#include <cmath>
#include <string>

#include "constraints/clone_object_list.h"
#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Force_Curl::CurlForceData::~CurlForceData() { Release(); }

// Finishing needs live objects, so it comes before deletion. The window is not owned and is left
// alone.
void Force_Curl::CurlForceData::Release() {
  FinishConstraints(constraints);
  DeleteObjects(constraints);
}

bool Force_Curl::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  // Without scene settings the voxel size is 0, which makes the spacing 0, and Prepare then keeps
  // the force off.
  const double voxel = domain ? static_cast<double>(domain->cellSize) : 0.0;
  const Vec3D<double> toSimulation = domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
  strength_ = handle_.GetDouble(kParamStrength, kDefaultStrength) * voxel;
  spacing_ = handle_.GetDouble(kParamSpacing, kDefaultSpacing) * voxel;
  offsets_ = Vec3D<double>{kOffsetX * toSimulation.x, kOffsetY * toSimulation.y, kOffsetZ * toSimulation.z};
  return true;
}

bool Force_Curl::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  port_.window = dynamic_cast<Duration*>(
      FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())));
  return true;
}

void Force_Curl::ReleaseLinks() {
  port_.Release();
  port_.window = nullptr;
  iObject::ReleaseLinks();
}

void Force_Curl::Prepare(int flags) {
  // Lowered first, so that every early return below leaves the force off.
  SetState(kStateDataReady, false);
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(port_.window, time, windowFactor_)) {
    port_.Release();
    return;
  }
  // A caller that wants no constraints keeps whatever copies there are.
  if (flags != kForceArgOther) port_.Release();
  // The stencil steps by h: a spacing that is not a positive length reaches no point or never ends.
  if (!(spacing_ > 0.0) || !std::isfinite(spacing_)) {
    // A NaN spacing also ends up here, because the negated comparison is true for it.
    if (!toldSpacing_) {
      const BaseObject* op = GetHostObject();
      const std::string name = op ? op->GetName().Std() : GetName().Std();
      GePrint(String((name + ": the curl spacing must be above 0; the force is off").c_str()));
    }
    toldSpacing_ = true;
    return;
  }
  toldSpacing_ = false;
  // This path can become ready with an empty list. The potential is then 1 everywhere, its curl is
  // zero and Execute adds nothing.
  if (flags == kForceArgOther) {
    SetState(kStateDataReady, true);
    return;
  }
  CollectForceConstraints(*this, port_.constraints);
  if (port_.constraints.empty()) return;
  // Release deletes what the list holds, so the collected scene objects must be replaced by clones
  // first.
  CloneObjectList(port_.constraints);
  if (port_.constraints.empty()) return;
  if (flags == kForceArgZero)
    for (iBase* c : port_.constraints) {
      c->ReadParameters(flags);
      c->ResolveLinks(flags);
    }
  PrepareConstraints(port_.constraints, this);
  SetState(kStateDataReady, true);
}

// One offset shifts all three axes, so each component samples the constraints at a different place
// along the diagonal. The value starts at 1 and passes through the enabled constraints in list
// order. A refusal or a zero ends the chain, and the value reached so far is returned.
double Force_Curl::Potential(const Vec3D<double>& p, int component, LONG thread) {
  const double o = offsets_[component];
  const Vec3D<double> q{p.x + o, p.y + o, p.z + o};
  double value = 1.0;
  for (iBase* c : port_.constraints) {
    if (!c->IsEnabledState()) continue;
    if (!static_cast<Constraint*>(c)->Evaluate(q, value, this, thread) || value == 0.0) break;
  }
  return value;
}

Vec3D<double> Force_Curl::CurlAt(const Vec3D<double>& p, LONG thread) {
  const double h = spacing_;
  auto at = [&](int component, int axis, double step) {
    Vec3D<double> q = p;
    q[axis] += step;
    return Potential(q, component, thread);
  };
  // Each difference is one component taken at +h minus the same at -h along one axis; the division
  // by 2h follows in scale. If component 2 equals 3y and h is 0.5, dzdy is 3 and scale is 1,
  // giving 3 on x.
  const double dzdy = at(2, 1, h) - at(2, 1, -h), dydz = at(1, 2, h) - at(1, 2, -h);
  const double dxdz = at(0, 2, h) - at(0, 2, -h), dzdx = at(2, 0, h) - at(2, 0, -h);
  const double dydx = at(1, 0, h) - at(1, 0, -h), dxdy = at(0, 1, h) - at(0, 1, -h);
  const double scale = 0.5 / h;
  return Vec3D<double>{(dzdy - dydz) * scale, (dxdz - dzdx) * scale, (dydx - dxdy) * scale};
}

void Force_Curl::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || !HasState(kStateDataReady)) return;
  // Only particle records are checked for a live particle; other kinds go straight on to the curl.
  if (r->kind == ForceEvaluationRecord::kParticle) {
    if (!r->group) return;
    ParticleFactory* factory = r->group->GetFactory(r->particle.type);
    if (!factory || !factory->GetParticle(r->particle.index)) return;
  }
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const double factor = dt * r->Weight() * windowFactor_;
  const Vec3D<double> curl = CurlAt(r->Position(), r->threadIndex);
  const double length = std::sqrt(curl.x * curl.x + curl.y * curl.y + curl.z * curl.z);
  // A uniform potential has no direction, and dividing by its zero length would spoil the
  // accumulator.
  if (!(length > 0.0) || !std::isfinite(length)) return;
  // The curl's size cancels out. For curl (3, 0, 4), strength 8 and factor 0.01 the scale is
  // 0.016, which adds (0.048, 0, 0.064), a push of length 0.08.
  r->Accumulator() += curl * (strength_ * factor / length);
}

void Force_Curl::Finish() {
  port_.Release();
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
