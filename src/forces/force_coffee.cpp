/*
 * Runs a user's script for grid cells and for particles and adds the returned vector, scaled, to
 * the record being evaluated. ResolveLinks copies the script text into the script host, and
 * Prepare then builds the engines, sets the variables, compiles and raises the ready flag. Execute
 * does nothing without that flag; with it, it fills the sample's variables on the worker's own
 * engine and calls the script there. Finish frees the engines and lowers the flag, so a new
 * Prepare must come before the next Execute.
 */
#include "forces/force_coffee.h"

#include <cmath>
#include <cstdint>

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/solver_access.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = EGrid<double, double>;

// Engines, globals and the compiled script for one substep; false when the script does not compile.
bool PrepareScript(iObject& node, C4D_CoffeeGui& gui, ScriptReport& report, double intensity) {
  TolumScene* scene = node.GetScene();
  // The engines have to exist before variables are declared or set on them. Without a scene one
  // engine is made, which serves worker 0.
  gui.PrepareEngines(scene ? scene->GetThreadCount() : 1);
  const BaseObject* op = node.GetHostObject();
  gui.DeclareVariables(op ? op->GetDataInstance() : nullptr, scene ? scene->GetDocument() : nullptr);
  // Intensity is the same for the whole substep, so it is set here once, with -1 where Execute
  // passes a worker index.
  gui.SetRealVariable(intensity, CoffeeNames::kIntensity, -1);
  const bool ok = gui.Compile();
  // Success is reported as well as failure, before the result goes back to Prepare.
  report.Compiled(node.GetName(), gui, ok);
  return ok;
}

// The script of 9002 into the host; a changed script starts a new run of messages.
void TakeScript(iObject& node, C4D_CoffeeGui& gui, ScriptReport& report) {
  String script;
  node.GetHandle().GetHostString(script, kCoffeeParamScript);
  // The comparison must come before SetScript, after which both texts would be equal. An unchanged
  // script keeps its run, so a known error is not printed again.
  if (!(script == gui.GetScript())) report.NewRun();
  gui.SetScript(script);
}

// Gives null for a missing scene, an empty link or a linked object that is not a Duration. Without
// a scene op is null too, so the scene is not dereferenced below.
Duration* FindWindow(TolumScene* scene, C4D_InterfaceHandler& handle, LONG id) {
  BaseObject* op = scene ? handle.GetObjectLink(id, scene->GetDocument()) : nullptr;
  return op ? dynamic_cast<Duration*>(scene->FindObject(op, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny))
            : nullptr;
}

}  // namespace

// ---- Force_Coffee

bool Force_Coffee::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  intensity_ = handle_.GetDouble(kParamIntensity, 0.0);
  return true;
}

bool Force_Coffee::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  // Cleared first, so that a removed link or a missing scene leaves no pointer from an earlier
  // resolve.
  settings_ = nullptr;
  window_ = nullptr;
  if (scene_) {
    if (BaseObject* op = handle_.GetObjectLink(kParamSettings, scene_->GetDocument()))
      settings_ = scene_->FindObject(op, kCategoryEmission, kDataBitAny, kDataBitAny, kTypeAny);
    window_ = FindWindow(scene_, handle_, kParamTimeWindow);
  }
  // Only the text is taken here; it is compiled in Prepare, once the engines exist.
  TakeScript(*this, scriptHost_, report_);
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

// Drops the pointers without deleting anything. ResolveLinks does not bring the velocity channel
// back, so SetInput has to be called again afterwards.
void Force_Coffee::ReleaseLinks() {
  constraints_.clear();
  velocity_ = nullptr;
  settings_ = nullptr;
  window_ = nullptr;
  iObject::ReleaseLinks();
}

void Force_Coffee::SetInput(iBase* source) {
  // A null source does not clear the channel; ReleaseLinks does that.
  if (source && source->GetTypeId() == kTypeVelocityGridChannel) velocity_ = source;
}

void Force_Coffee::Prepare(int) {
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  // The window is tested first and also fills windowFactor_. Outside it the script is neither
  // compiled nor reported.
  if (!TimeWindowFactor(window_, time, windowFactor_) || !PrepareScript(*this, scriptHost_, report_, intensity_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void Force_Coffee::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || r->kind != ForceEvaluationRecord::kCell || !HasState(kStateDataReady)) return;
  ForceEvaluationRecord::CellBody& cell = r->cell;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  // Step 0.01, intensity 2, weight 0.5 and a full window give 0.01. The script can read intensity
  // as well: one that returns position * intensity at intensity 3 is scaled by 9 in total.
  double factor = dt * intensity_ * cell.weight * windowFactor_;
  if (!constraints_.empty()) {
    // The constraints change factor in place. They run before the script, so a cell they reduce to
    // zero costs no script call, and a NaN never reaches the accumulator.
    EvaluateConstraints(this, constraints_, cell.position, factor, r->threadIndex);
    if (factor == 0.0 || std::isnan(factor)) return;
  }
  // All variables and the call use this one index, so workers do not overwrite each other's sample
  // values.
  const LONG t = r->threadIndex;
  C4D_CoffeeGui_Force& gui = scriptHost_;
  const C4D_CoffeeGui_Force::Fixed& fixed = gui.GetFixed();
  gui.SetVectorVariable(cell.position, fixed.physicalPos, t);
  gui.SetIntVariable(LONG(cell.faceIndex[0]), fixed.velocityU, t);
  gui.SetIntVariable(LONG(cell.faceIndex[1]), fixed.velocityV, t);
  gui.SetIntVariable(LONG(cell.faceIndex[2]), fixed.velocityW, t);
  // A component stays 0 when there is no channel, no grid for that axis, or the face index is past
  // the grid's end.
  double v[3] = {0.0, 0.0, 0.0};
  if (auto* channel = dynamic_cast<VelocityChannel*>(velocity_))
    for (int k = 0; k < 3; ++k)
      if (const Grid* g = channel->GetSourceGrid(k); g && std::int64_t(cell.faceIndex[k]) < g->count)
        v[k] = g->cells[cell.faceIndex[k]];
  gui.SetVectorVariable(Vec3D<double>{v[0], v[1], v[2]}, fixed.cellVelocity, t);
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
  const Vec3D<double> result = gui.ExecuteMainVector(GetHostObject(), t, &status);
  report_.Called(GetName(), gui, t, status);
  // Added rather than assigned, so what the record already holds is kept.
  cell.accumulator += result * factor;
}

void Force_Coffee::Finish() {
  FinishConstraints(constraints_);
  // The ready flag falls along with the engines, so a later Execute returns before it would use
  // one.
  scriptHost_.FreeEngines();
  SetState(kStateDataReady, false);
  iObject::Finish();
}

// ---- ParticleForce_Coffee

bool ParticleForce_Coffee::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  intensity_ = handle_.GetDouble(kParamIntensity, 0.0);
  return true;
}

bool ParticleForce_Coffee::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  // No scene check is needed, since FindWindow itself returns null without one.
  window_ = FindWindow(scene_, handle_, kParamTimeWindow);
  CollectForceConstraints(*this, constraints_, flags);
  TakeScript(*this, scriptHost_, report_);
  return true;
}

void ParticleForce_Coffee::ReleaseLinks() {
  constraints_.clear();
  window_ = nullptr;
  iObject::ReleaseLinks();
}

void ParticleForce_Coffee::Prepare(int) {
  // A script that does not compile could only add zeros; skip the substep's calls instead.
  const bool compiled = PrepareScript(*this, scriptHost_, report_, intensity_);
  // The script is already compiled at this point, so its errors are reported even while the time
  // window is closed.
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(window_, time, windowFactor_) || !compiled) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ParticleForce_Coffee::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || r->kind != ForceEvaluationRecord::kParticle || !r->group || !HasState(kStateDataReady)) return;
  ForceEvaluationRecord::ParticleBody& sample = r->particle;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  double factor = dt * intensity_ * sample.weight * windowFactor_;
  // The particle is looked up before the constraints because they receive it, and its velocity is
  // needed for the script.
  ParticleFactory* factory = r->group->GetFactory(sample.type);
  TolumParticle* particle = factory ? factory->GetParticle(sample.index) : nullptr;
  if (!particle) return;
  if (!constraints_.empty() &&
      !EvaluateParticleConstraints(this, constraints_, sample.position, factor, r->threadIndex, particle))
    return;
  // Zero intensity, zero weight, a missing frame time or a constraint can all lead here; the
  // script call is then skipped.
  if (factor == 0.0) return;
  const LONG t = r->threadIndex;
  C4D_CoffeeGui_PForce& gui = scriptHost_;
  const C4D_CoffeeGui_PForce::Fixed& fixed = gui.GetFixed();
  gui.SetIntVariable(sample.index, fixed.particleIndex, t);
  // The position comes from the record, while the velocity below is read from the particle itself.
  gui.SetVectorVariable(sample.position, fixed.particlePos, t);
  // The script's "acceleration" is the particle's velocity; the default drag script relies on it.
  gui.SetVectorVariable(particle->GetVelocity(), fixed.particleAcceleration, t);
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
  const Vec3D<double> result = gui.ExecuteMainVector(GetHostObject(), t, &status);
  report_.Called(GetName(), gui, t, status);
  // With step 0.01, intensity 2 and weight 0.5 the factor is 0.01. A drag script returning -0.05
  // times velocity (1, 2, 3) then adds (-0.0005, -0.001, -0.0015).
  sample.accumulator += result * factor;
}

void ParticleForce_Coffee::Finish() {
  FinishConstraints(constraints_);
  scriptHost_.FreeEngines();
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
