/*
 * Rewrites a channel one cell at a time, using each cell's value to look up a colour in a
 * gradient. SetInput stores borrowed pointers to the targets and the gradient, Prepare readies the
 * gradient and the constraints and sets the state flag that Execute tests, and Finish lets both go
 * again. Execute writes nothing unless it gets a cell record, has a gradient and is left with a
 * non-zero weight.
 */
#include "channels/channel_operator_remap.h"

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = EGrid<double, double>;

// min + (max - min) x the gradient's component at (v - min) / max.
double Remap(const Gradient& g, const Grid& grid, double v, int component) {
  const double lo = grid.minValue, hi = grid.maxValue;
  const double x = hi != 0.0 ? (v - lo) / hi : 0.0;
  return lo + (hi - lo) * g.CalcGradientPixel(x)[component];
}

}  // namespace

bool ChannelOperator_Remap::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  gradient_ = static_cast<Gradient*>(GetHandle().GetGradient(kParamGradient));
  return true;
}

bool ChannelOperator_Remap::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  constraints_.clear();
  // An operator built without a scene has no list to collect from, so the vector stays empty and
  // Execute applies no constraint.
  if (GetScene()) CollectConstraints(GetScene(), GetHandle().GetInExclude(kParamConstraints), constraints_);
  return true;
}

void ChannelOperator_Remap::ReleaseLinks() {
  constraints_.clear();
  scalarTarget_ = vectorTarget_ = nullptr;
  scalarChannel_ = nullptr;
  vectorChannel_ = nullptr;
  iObject::ReleaseLinks();
}

void ChannelOperator_Remap::SetInput(iBase* channel, const BaseContainer* settings) {
  if (channel) {
    const int type = channel->GetTypeId();
    if (type == kTypeVectorGridChannel || type == kTypeVelocityGridChannel) vectorTarget_ = channel;
    else scalarTarget_ = channel;
    // Each call replaces only the target of its own kind, so a scalar and a vector channel set in
    // turn are both rewritten. A target of another value or grid type casts to null, and Execute
    // skips it.
    scalarChannel_ = dynamic_cast<Channel_Dynamic<double, Grid>*>(scalarTarget_);
    vectorChannel_ = dynamic_cast<Channel_Dynamic<Vec3D<double>, Grid>*>(vectorTarget_);
    vectorFaces_ = vectorTarget_ && vectorTarget_->GetTypeId() == kTypeVelocityGridChannel;
  }
  if (settings) {
    auto* g = static_cast<Gradient*>(settings->GetCustomDataType(kParamGradient, CUSTOMDATATYPE_GRADIENT));
    if (g) gradient_ = g;
  }
}

void ChannelOperator_Remap::Prepare(int) {
  if (gradient_) gradient_->InitRender(nullptr);
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ChannelOperator_Remap::Execute(EvaluationThreadData& data) {
  const ChannelCellRecord* cell = AsCellRecord(data);
  if (!cell || !HasState(kStateEnabled | kStateDataReady) || !gradient_) return;
  double f = cell->weight;
  for (iBase* c : constraints_) {
    if (!c->IsEnabledState()) continue;
    // A constraint that returns false ends the loop with f as it stands. The weight only decides
    // whether the cell is written: 0.4 still stores the full remapped value, 0 stores nothing.
    if (!static_cast<Constraint*>(c)->Evaluate(cell->position, f, this, data.threadIndex) || f == 0.0) break;
  }
  if (f == 0.0) return;
  const std::int64_t i = cell->cellIndex;
  if (auto* s = scalarChannel_) {
    Grid* src = s->GetSourceGrid(0);
    Grid* dst = s->GetGrid(0);
    if (src && dst && i >= 0 && i < src->count && i < dst->count) dst->cells[i] = Remap(*gradient_, *src, src->cells[i], 0);
  }
  if (auto* v = vectorChannel_) {
    // Staggered component grids each have their own strides; the cell index fits only the w grid.
    const bool faces = vectorFaces_;
    for (int k = 0; k < 3; ++k) {
      Grid* src = v->GetSourceGrid(k);
      Grid* dst = v->GetGrid(k);
      if (!src || !dst) break;
      const std::int64_t j = faces ? cell->faceIndex[k] : i;
      // Component grid k takes colour component k: red for 0, green for 1, blue for 2. The index
      // is tested against both grids because each has its own count.
      if (j >= 0 && j < src->count && j < dst->count) dst->cells[j] = Remap(*gradient_, *src, src->cells[j], k);
    }
  }
}

void ChannelOperator_Remap::Finish() {
  if (gradient_) gradient_->FreeRender();
  gradient_ = nullptr;
  FinishConstraints(constraints_);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
