/*
 * Evaluates a user script for single cells and stores the weighted result in the input channel.
 * Linking stores the script text and gathers constraints, Prepare turns that text into compiled
 * engines, and the data-ready flag it sets is what lets Execute do any work. Execute hands the
 * worker's thread index to every script call, so workers share the script host but not variables.
 * Finish frees the engines yet keeps the host, so another Prepare can follow.
 */
#include "channels/channel_operator_coffee.h"

#include <cstdint>

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/channel_cell_record.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = EGrid<double, double>;

// A null grid counts as out of range, so callers can pass a missing component straight in. With a
// count of 10, indices 0 to 9 pass.
bool InRange(const Grid* g, std::int64_t i) { return g && i >= 0 && i < g->count; }

}  // namespace

ChannelOperator_Coffee::ChannelOperator_Coffee(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), scriptHost_(gNew(C4D_CoffeeGui_ChannelOperator)) {}

ChannelOperator_Coffee::ChannelOperator_Coffee(const ChannelOperator_Coffee& other)
    : iObject(other),
      constraints_(other.constraints_),
      input_(other.input_),
      vectorInput_(other.vectorInput_),
      scriptHost_(other.scriptHost_ ? gNew(C4D_CoffeeGui_ChannelOperator, *other.scriptHost_)
                                    : gNew(C4D_CoffeeGui_ChannelOperator)),
      intensity_(other.intensity_),
      report_(other.report_) {}

ChannelOperator_Coffee::~ChannelOperator_Coffee() {
  // Finish must come before the delete because it still uses the script host. It may be running
  // for a second time here, after a regular Finish.
  ChannelOperator_Coffee::Finish();
  gDelete(scriptHost_);
  input_ = nullptr;
  vectorInput_ = nullptr;
  constraints_.clear();
}

bool ChannelOperator_Coffee::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  intensity_ = handle_.GetDouble(kParamIntensity, 1.0);
  return true;
}

bool ChannelOperator_Coffee::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  if (scriptHost_) {
    String script;
    handle_.GetHostString(script, kCoffeeParamScript);
    // The comparison has to precede SetScript, which replaces the old text. An unchanged script
    // does not start a new reporting run.
    if (!(script == scriptHost_->GetScript())) report_.NewRun();
    scriptHost_->SetScript(script);
  }
  constraints_.clear();
  if (scene_) CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

void ChannelOperator_Coffee::ReleaseLinks() {
  constraints_.clear();
  input_ = vectorInput_ = nullptr;
  iObject::ReleaseLinks();
}

void ChannelOperator_Coffee::SetInput(iBase* source) {
  if (!source) return;
  input_ = source;
  const int type = source->GetTypeId();
  // A vector channel ends up in both fields, which is why Execute tries the vector input first.
  vectorInput_ = type == kTypeVectorGridChannel || type == kTypeVelocityGridChannel ? source : nullptr;
}

void ChannelOperator_Coffee::Prepare(int) {
  // Clearing the flag matters as much as setting it: one left over from an earlier step would let
  // Execute run without prepared engines.
  if (!scriptHost_ || (frameTime_ && frameTime_->step == 0.0)) {
    SetState(kStateDataReady, false);
    return;
  }
  scriptHost_->PrepareEngines(scene_ ? scene_->GetThreadCount() : 1);
  const BaseObject* op = GetHostObject();
  scriptHost_->DeclareVariables(op ? op->GetDataInstance() : nullptr, scene_ ? scene_->GetDocument() : nullptr);
  // Intensity reaches the channel only as a script variable; Execute never multiplies by it.
  scriptHost_->SetRealVariable(intensity_, CoffeeNames::kIntensity, -1);
  const bool compiled = scriptHost_->Compile();
  report_.Compiled(GetName(), *scriptHost_, compiled);
  // A script that does not compile would zero the channel; leave it as it is instead.
  if (!compiled) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ChannelOperator_Coffee::Execute(EvaluationThreadData& data) {
  const ChannelCellRecord* cell = AsCellRecord(data);
  if (!cell || !HasState(kStateEnabled | kStateDataReady) || !scriptHost_) return;
  double factor = cell->weight;
  // Constraints may change the factor, and a factor of 0 leaves the cell as it was. Without
  // constraints that test is skipped, so a weight of 0 still runs the script and stores 0.
  if (!constraints_.empty() && (!EvaluateConstraints(this, constraints_, cell->position, factor, data.threadIndex) ||
                                factor == 0.0))
    return;
  const LONG t = data.threadIndex;
  C4D_CoffeeGui_ChannelOperator& gui = *scriptHost_;
  const C4D_CoffeeGui_ChannelOperator::Fixed& fixed = gui.GetFixed();
  gui.SetVectorVariable(cell->position, fixed.physicalPos, t);
  gui.SetIntVariable(LONG(cell->cellIndex), fixed.cellIndex, t);
  BaseObject* op = GetHostObject();
  C4D_CoffeeGui::CallStatus status = C4D_CoffeeGui::kCallRan;
  const std::int64_t i = cell->cellIndex;
  if (auto* v = dynamic_cast<Channel_Dynamic<Vec3D<double>, Grid>*>(vectorInput_)) {
    // A velocity channel's components live on their own faces.
    const bool faces = vectorInput_->GetTypeId() == kTypeVelocityGridChannel;
    Grid* src[3];
    Grid* dst[3];
    std::int64_t at[3];
    double value[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
      src[k] = v->GetSourceGrid(k);
      dst[k] = v->GetGrid(k);
      at[k] = faces ? cell->faceIndex[k] : i;
      // A component outside its grid is read as 0 and is skipped again when writing, while the
      // other components go on as usual.
      if (InRange(src[k], at[k])) value[k] = src[k]->cells[at[k]];
    }
    gui.SetVectorVariable(Vec3D<double>{value[0], value[1], value[2]}, fixed.cellValue, t);
    const Vec3D<double> r = gui.ExecuteMainVector(op, t, &status);
    const double out[3] = {r.x * factor, r.y * factor, r.z * factor};
    for (int k = 0; k < 3; ++k)
      if (InRange(dst[k], at[k])) dst[k]->cells[at[k]] = out[k];
  } else if (auto* s = dynamic_cast<Channel_Dynamic<double, Grid>*>(input_)) {
    Grid* src = s->GetSourceGrid(0);
    Grid* dst = s->GetGrid(0);
    gui.SetRealVariable(InRange(src, i) ? src->cells[i] : 0.0, fixed.cellValue, t);
    const double r = gui.ExecuteMain(op, t, &status);
    // The result replaces the old value rather than blending with it: a script result of 4 with a
    // factor of 0.5 stores 2, whatever the cell held.
    if (InRange(dst, i)) dst->cells[i] = r * factor;
  } else {
    return;
  }
  report_.Called(GetName(), gui, t, status);
}

void ChannelOperator_Coffee::Finish() {
  FinishConstraints(constraints_);
  if (scriptHost_) scriptHost_->FreeEngines();
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
