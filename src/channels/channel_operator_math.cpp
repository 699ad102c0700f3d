/*
 * Combines a target channel's cells with an operand channel or a constant. SetInput and
 * ResolveLinks fill the target and operand pointers, at most one scalar or vector pointer of each
 * kind, and Execute picks its path from which of them are set. Prepare must run before Execute,
 * since it clones the constraints and sets the ready flag. The clones live until Finish,
 * ReleaseLinks, the next Prepare or destruction, whichever comes first.
 */
#include "channels/channel_operator_math.h"

#include <algorithm>
#include <cstdint>

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/channel_cell_record.h"
#include "core/scene.h"
#include "core/scene_queries.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = EGrid<double, double>;
using ScalarChannel = Channel_Dynamic<double, Grid>;
using VectorChannel = Channel_Dynamic<Vec3D<double>, Grid>;

bool InRange(const Grid* g, std::int64_t i) { return g && i >= 0 && i < g->count; }

// A channel's first grid when it has cells; an operand without one counts as absent.
Grid* SourceOf(iBase* channel, int component) {
  // A scalar channel answers only for component 0. The grid is returned even if it has no cells,
  // so callers check HasCells or InRange themselves.
  if (auto* s = dynamic_cast<ScalarChannel*>(channel)) return component == 0 ? s->GetSourceGrid(0) : nullptr;
  if (auto* v = dynamic_cast<VectorChannel*>(channel)) return v->GetSourceGrid(component);
  return nullptr;
}

// Returns false for an unknown mode and leaves the output alone, which callers take as the signal
// to write nothing. For single numbers the dot mode is a plain product.
bool Apply(LONG mode, double c, double o, double& out) {
  switch (mode) {
    case ChannelOperator_Math::kModeAdd: out = c + o; return true;
    case ChannelOperator_Math::kModeSubtract: out = c - o; return true;
    case ChannelOperator_Math::kModeMultiply:
    case ChannelOperator_Math::kModeDot: out = c * o; return true;
    case ChannelOperator_Math::kModeMin: out = std::min(c, o); return true;
    case ChannelOperator_Math::kModeMax: out = std::max(c, o); return true;
    default: return false;
  }
}

// Where each component of a cell lives: its face for a velocity channel, else the cell index.
void Places(const iBase* channel, const ChannelCellRecord& cell, std::int64_t at[3]) {
  const bool faces = channel && channel->GetTypeId() == kTypeVelocityGridChannel;
  for (int k = 0; k < 3; ++k) at[k] = faces ? cell.faceIndex[k] : cell.cellIndex;
}

}  // namespace

ChannelOperator_Math::ChannelOperator_Math(const ChannelOperator_Math& other)
    : iObject(other),
      scalarTarget_(other.scalarTarget_),
      vectorTarget_(other.vectorTarget_),
      scalarOperand_(other.scalarOperand_),
      vectorOperand_(other.vectorOperand_),
      mode_(other.mode_),
      constantVector_(other.constantVector_),
      constant_(other.constant_),
      useVector_(other.useVector_) {}

// Covers an operator destroyed between Prepare and Finish, when it still owns clones.
ChannelOperator_Math::~ChannelOperator_Math() { DeleteConstraints(); }

void ChannelOperator_Math::DeleteConstraints() {
  for (iBase* c : constraints_) delete c;
  // Emptying the list after the deletes allows repeated calls, which happen because Finish,
  // ReleaseLinks, Prepare and the destructor all come through here.
  constraints_.clear();
}

bool ChannelOperator_Math::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  mode_ = handle_.GetLong(kParamMode, 0);
  constant_ = handle_.GetDouble(kParamConstant, 0.0);
  constantVector_ = handle_.GetVector(kParamConstantVector, Vec3D<double>{});
  useVector_ = handle_.GetBool(kParamUseVector, false);
  return true;
}

bool ChannelOperator_Math::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  // Dropping the old operands first means a removed link falls back to the constants. A missing
  // scene, link or operand is not an error, so the result stays true.
  scalarOperand_ = vectorOperand_ = nullptr;
  if (!scene_) return true;
  BaseObject* link = handle_.GetObjectLink(kParamOperand, scene_->GetDocument());
  iBase* operand = link ? scene_->FindObject(link, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny) : nullptr;
  if (!operand) return true;
  // The solver test comes first because a solver stands for its velocity channel, looked up
  // through the link and not through the object found. An operand with both data bits counts as
  // scalar.
  if (operand->GetCategory() == kCategorySolver)
    vectorOperand_ = FindSolverVelocityChannel(scene_, link);
  else if (operand->HasDataFlag(kDataBitScalar))
    scalarOperand_ = operand;
  else if (operand->HasDataFlag(kDataBitVector))
    vectorOperand_ = operand;
  return true;
}

void ChannelOperator_Math::ReleaseLinks() {
  DeleteConstraints();
  scalarTarget_ = vectorTarget_ = scalarOperand_ = vectorOperand_ = nullptr;
  iObject::ReleaseLinks();
}

void ChannelOperator_Math::SetInput(iBase* channel) {
  if (!channel) return;
  if (channel->HasDataFlag(kDataBitVector)) {
    vectorTarget_ = channel;
    // Clearing the other target keeps at most one set; Execute checks the scalar one first, so a
    // stale one would win.
    scalarTarget_ = nullptr;
  } else {
    scalarTarget_ = channel;
    vectorTarget_ = nullptr;
  }
}

void ChannelOperator_Math::Prepare(int) {
  // Clones from an earlier Prepare without a Finish would otherwise pile up and be evaluated
  // twice.
  DeleteConstraints();
  if (!scalarTarget_ && !vectorTarget_) {
    SetState(kStateDataReady, false);
    return;
  }
  std::vector<iBase*> scene;
  if (scene_) CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), scene);
  // Clones of its own, so that what a constraint keeps per step belongs to this operator alone.
  for (iBase* c : scene)
    if (c)
      if (iBase* copy = c->Clone()) constraints_.push_back(copy);
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ChannelOperator_Math::Execute(EvaluationThreadData& data) {
  const ChannelCellRecord* cell = AsCellRecord(data);
  if (!cell || !HasState(kStateEnabled | kStateDataReady)) return;
  // The factor scales the operand, not the result. With a cell of 10, an operand of 4 and a factor
  // of 0.5, add gives 12, multiply gives 20 and min gives 2.
  double f = cell->weight;
  if (!constraints_.empty() &&
      (!EvaluateConstraints(this, constraints_, cell->position, f, data.threadIndex) || f == 0.0))
    return;
  const std::int64_t i = cell->cellIndex;

  if (auto* s = dynamic_cast<ScalarChannel*>(scalarTarget_)) {
    double o = constant_;
    // The order is scalar operand, then the x component of a vector operand, then the constant.
    // Once an operand has cells, an index outside it yields 0 and not the constant.
    if (const Grid* g = SourceOf(scalarOperand_, 0); g && g->HasCells())
      o = InRange(g, i) ? g->cells[i] : 0.0;
    else if (const Grid* gv = SourceOf(vectorOperand_, 0); gv && gv->HasCells())
      o = InRange(gv, i) ? gv->cells[i] : 0.0;
    o *= f;
    Grid* src = s->GetSourceGrid(0);
    Grid* dst = s->GetGrid(0);
    double out = 0.0;
    if (InRange(src, i) && InRange(dst, i) && Apply(mode_, src->cells[i], o, out)) dst->cells[i] = out;
    return;
  }

  auto* v = dynamic_cast<VectorChannel*>(vectorTarget_);
  if (!v) return;
  double o[3];
  // A scalar operand spreads its value over all three components. If it has no cells, the
  // use-vector flag chooses between the two constants; this is the only place Execute reads that
  // flag.
  if (scalarOperand_) {
    const Grid* g = SourceOf(scalarOperand_, 0);
    if (g && g->HasCells()) {
      const double x = InRange(g, i) ? g->cells[i] : 0.0;
      o[0] = o[1] = o[2] = x;
    } else if (useVector_) {
      o[0] = constantVector_.x, o[1] = constantVector_.y, o[2] = constantVector_.z;
    } else {
      o[0] = o[1] = o[2] = constant_;
    }
  } else if (vectorOperand_) {
    std::int64_t at[3];
    // Operand and target positions are worked out separately, since a velocity channel on one side
    // uses face indices while a plain vector channel on the other uses the cell index.
    Places(vectorOperand_, *cell, at);
    for (int k = 0; k < 3; ++k) {
      const Grid* g = SourceOf(vectorOperand_, k);
      o[k] = InRange(g, at[k]) ? g->cells[at[k]] : 0.0;
    }
  } else {
    o[0] = constantVector_.x, o[1] = constantVector_.y, o[2] = constantVector_.z;
  }
  for (double& x : o) x *= f;

  std::int64_t at[3];
  Places(vectorTarget_, *cell, at);
  Grid* src[3];
  Grid* dst[3];
  double c[3];
  for (int k = 0; k < 3; ++k) {
    src[k] = v->GetSourceGrid(k);
    dst[k] = v->GetGrid(k);
    // All three components are checked and read before the first write, so a cell with one missing
    // component stays wholly unchanged and the dot product has complete input.
    if (!InRange(src[k], at[k]) || !InRange(dst[k], at[k])) return;
    c[k] = src[k]->cells[at[k]];
  }
  // Handled apart from Apply because it needs all components at once: (1, 2, 3) with (4, 5, 6)
  // stores 4 + 10 + 18 = 32.
  if (mode_ == kModeDot) {
    // The x component takes the product; y and z keep what they hold.
    dst[0]->cells[at[0]] = c[0] * o[0] + c[1] * o[1] + c[2] * o[2];
    return;
  }
  for (int k = 0; k < 3; ++k) {
    double out = 0.0;
    if (!Apply(mode_, c[k], o[k], out)) return;
    dst[k]->cells[at[k]] = out;
  }
}

void ChannelOperator_Math::Finish() {
  // The clones must be finished while they still exist, so deletion comes second.
  FinishConstraints(constraints_);
  DeleteConstraints();
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
