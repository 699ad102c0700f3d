/*
 * Uses the result of a user script as the raw measure of a constraint. ResolveLinks takes the
 * script text, Prepare sets up and compiles the engines for a step, Evaluate runs main for one
 * position, and Finish frees the engines. Evaluate writes through slots that Prepare resolved, so
 * Prepare has to run again after a Finish or a script change. Errors go to a report that copies
 * share.
 */
#include "constraints/constraint_coffee.h"

#include "core/scene.h"
#include "host/in_exclude_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

CoffeeConstraint::CoffeeConstraint(const CoffeeConstraint& other)
    : Constraint(other),
      scriptHost_(other.scriptHost_),
      scriptIntensity_(other.scriptIntensity_),
      physicalPos_(other.physicalPos_),
      sourceValue_(other.sourceValue_),
      report_(other.report_) {}

CoffeeConstraint& CoffeeConstraint::operator=(const CoffeeConstraint& other) {
  if (this != &other) {
    Constraint::operator=(other);
    scriptHost_ = other.scriptHost_;
    scriptIntensity_ = other.scriptIntensity_;
    physicalPos_ = other.physicalPos_;
    sourceValue_ = other.sourceValue_;
    report_ = other.report_;
  }
  return *this;
}

// Covers an owner that destroys the constraint without calling Finish.
CoffeeConstraint::~CoffeeConstraint() { scriptHost_.FreeEngines(); }

bool CoffeeConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  scriptIntensity_ = handle_.GetDouble(kParamScriptIntensity, 1.0);
  return true;
}

void CoffeeConstraint::SetScript(const String& script) {
  // A changed script may fail anew: its first failed call is reported again.
  if (!(script == scriptHost_.GetScript())) report_->report.NewRun();
  // Stored only after the comparison above, which needs the previous text to see a change.
  scriptHost_.SetScript(script);
}

bool CoffeeConstraint::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  String script;
  handle_.GetHostString(script, kCoffeeParamScript);
  SetScript(script);
  const InExcludeData* list = handle_.GetInExclude(kCoffeeParamVariables);
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  const BaseObject* host = GetHostObject();
  // Without a scene the host's own document resolves the list entry.
  if (!doc && host) doc = host->GetDocument();
  // Only the first entry is looked up; the script is already taken by now, so false does not undo
  // it.
  return list && list->GetObjectCount() > 0 && list->ObjectFromIndex(doc, 0) != nullptr;
}

void CoffeeConstraint::Prepare(void*) {
  // Without a scene a single engine is requested.
  scriptHost_.PrepareEngines(scene_ ? scene_->GetThreadCount() : 1);
  const BaseObject* host = GetHostObject();
  scriptHost_.DeclareVariables(host ? host->GetDataInstance() : nullptr, scene_ ? scene_->GetDocument() : nullptr);
  physicalPos_ = scriptHost_.ResolveVariable(CoffeeNames::kPhysicalPos);
  sourceValue_ = scriptHost_.ResolveVariable(CoffeeNames::kSourceValue);
  scriptHost_.SetRealVariable(scriptIntensity_, CoffeeNames::kIntensity, -1);
  scriptHost_.SetBoolVariable(HasState(kStateClassFlag), CoffeeNames::kInvert, -1);
  const bool compiled = scriptHost_.Compile();
  {
    std::lock_guard<std::mutex> hold(report_->lock);
    report_->report.Compiled(GetName(), scriptHost_, compiled);
  }
  // Ready either way: a script that does not compile gives the remap of 0.0.
  SetState(kStateDataReady, true);
}

void CoffeeConstraint::Finish() { scriptHost_.FreeEngines(); }

bool CoffeeConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG thread) {
  scriptHost_.SetVectorVariable(position, physicalPos_, thread);
  scriptHost_.SetRealVariable(value, sourceValue_, thread);
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
  const double m = scriptHost_.ExecuteMain(GetHostObject(), thread, &status);
  report_->report.Called(GetName(), scriptHost_, thread, status);
  // The incoming value is both script input and multiplicand: a script returning source_value
  // turns 0.4 into 0.4 * 0.4 = 0.16.
  return MultiplyInto(m, value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
