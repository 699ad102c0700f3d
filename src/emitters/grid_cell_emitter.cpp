#include "emitters/grid_cell_emitter.h"

#include <algorithm>

#include "constraints/clone_object_list.h"
#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/channel_cell_record.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using GridD = EGrid<double, double>;
using GridF = EGrid<float, double>;

// The first (or component c's) grid of a channel of any value type, as its placed base.
template <class Visit>
bool VisitComponentGrid(iBase* channel, std::int32_t c, const Visit& visit) {
  if (auto* s = dynamic_cast<Channel_Dynamic<double, GridD>*>(channel)) {
    if (const GridD* g = s->GetGrid(c)) return visit(*g);
  } else if (auto* f = dynamic_cast<Channel_Dynamic<float, GridF>*>(channel)) {
    if (const GridF* g = f->GetGrid(c)) return visit(*g);
  } else if (auto* v = dynamic_cast<Channel_Dynamic<Vec3D<double>, GridD>*>(channel)) {
    if (const GridD* g = v->GetGrid(c)) return visit(*g);
  }
  return false;
}

}  // namespace

// ---- Support functions

void CollectChannelOperators(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  if (!scene) return;
  CollectObjects(scene, list, out, kCategorySettings, 1u << kDataBitGrid, kTypeAny, kDataBitAny, true, kDataBitAny);
}

bool AnyCellEmitterInputDirty(const Grid_CellEmitter::Grid_CellEmitterPortData& port) {
  for (const iBase* c : port.constraints)
    if (c && c->IsDirty()) return true;
  for (const iObject* op : port.operators)
    if (op && op->IsDirty()) return true;
  return (port.scalarTarget && port.scalarTarget->IsDirty()) || (port.vectorTarget && port.vectorTarget->IsDirty());
}

// ---- Port data

Grid_CellEmitter::Grid_CellEmitterPortData::Grid_CellEmitterPortData(const Grid_CellEmitterPortData& other)
    : iPortData(other), operators(other.operators), scalarTarget(other.scalarTarget), vectorTarget(other.vectorTarget) {}

Grid_CellEmitter::Grid_CellEmitterPortData& Grid_CellEmitter::Grid_CellEmitterPortData::operator=(
    const Grid_CellEmitterPortData& other) {
  if (this != &other) {
    iPortData::operator=(other);
    DeleteObjects(constraints);
    operators = other.operators;
    scalarTarget = other.scalarTarget;
    vectorTarget = other.vectorTarget;
  }
  return *this;
}

Grid_CellEmitter::Grid_CellEmitterPortData::~Grid_CellEmitterPortData() { DeleteObjects(constraints); }

// ---- Grid_CellEmitter

Grid_CellEmitter::Grid_CellEmitter() { SetClassDefaults(1u << kStageEmitters, kPriority); }

Grid_CellEmitter::Grid_CellEmitter(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageEmitters, kPriority);
}

bool Grid_CellEmitter::ReadParameters(int flags) {
  priority_ = kPriority;
  return iObject::ReadParameters(flags);
}

bool Grid_CellEmitter::ResolveLinks(int) {
  if (!scene_) return false;
  BaseObject* target = handle_.GetObjectLink(kParamTarget, scene_->GetDocument());
  if (!target) return false;
  const LONG solverChannel = handle_.GetLong(kParamSolverChannel, 0);
  port_.operators.clear();
  port_.scalarTarget = port_.vectorTarget = nullptr;
  if (const InExcludeData* list = handle_.GetInExclude(kParamOperators)) {
    std::vector<iBase*> found;
    CollectChannelOperators(scene_, list, found);
    for (iBase* obj : found)
      if (auto* op = dynamic_cast<iObject*>(obj)) port_.operators.push_back(op);
  }
  if (iBase* channel = scene_->FindObject(target, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny)) {
    if (channel->HasDataFlag(kDataBitScalar))
      port_.scalarTarget = channel;
    else
      port_.vectorTarget = channel;
  } else if (auto* solver = dynamic_cast<iFluidStepOwner*>(FindSolverObject(scene_, target))) {
    if (solverChannel == kSolverVelocity)
      port_.vectorTarget = solver->GetVelocityChannel();
    else
      port_.scalarTarget = solver->GetDivergenceSource();
  }
  return true;
}

void Grid_CellEmitter::ReleaseLinks() {
  iObject::ReleaseLinks();
  static_cast<iPortData&>(port_) = iPortData();
  port_.scalarTarget = nullptr;
  port_.vectorTarget = nullptr;
  DeleteObjects(port_.constraints);
  port_.operators.clear();
}

void Grid_CellEmitter::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (!IsDirty()) {
    bool stays = !AnyCellEmitterInputDirty(port_) && !(scene_ && scene_->HasSceneState(kSceneTimeChanged));
    if (stays && scene_) {
      const FrameController& fc = scene_->GetFrameController();
      stays = fc.GetCurrentFrame() > fc.GetStartFrame() && fc.GetLastSimulatedFrame() <= fc.GetStartFrame();
    }
    if (stays) return;
    MarkDirty(false);
  }
  if (port_.scalarTarget) port_.scalarTarget->MarkDirty(false);
  if (port_.vectorTarget) port_.vectorTarget->MarkDirty(false);
}

bool Grid_CellEmitter::ReadTargetShape(TargetShape& out) const {
  iBase* target = GetTarget();
  if (!target) return false;
  out = TargetShape{};
  out.velocity = target->GetTypeId() == kTypeVelocityGridChannel;
  bool ok = VisitComponentGrid(target, 0, [&](const auto& g) {
    if (!g.HasCells()) return false;
    // A staggered channel counts its cells, not the first component's faces.
    out.cells = out.velocity ? g.placement.resolution : g.Resolution();
    out.origin = g.placement.scaledOrigin;
    out.cellSize = double(g.placement.cellSize);
    out.toGridSpace = g.placement.sizeOverExtent;
    return true;
  });
  if (!ok) return false;
  for (std::int32_t c = 0; c < (out.velocity ? 3 : 0); ++c)
    VisitComponentGrid(target, c, [&](const auto& g) {
      out.nx[c] = g.nx;
      out.ny[c] = g.ny;
      return true;
    });
  return true;
}

void Grid_CellEmitter::Prepare(int flags) {
  iObject::Prepare(flags);
  SetState(kStateDataReady, false);
  slabCount_ = 0;
  iBase* target = GetTarget();
  if (!target || !target->IsEnabledState() || port_.operators.empty() || !ReadTargetShape(shape_)) return;

  DeleteObjects(port_.constraints);
  if (scene_) CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), port_.constraints);
  CloneObjectList(port_.constraints);
  PrepareConstraints(port_.constraints, this);

  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  if (!SplitGridSlabs(slabStart_, slabEnd_, shape_.cells, false, threads, &slabCount_)) return;
  for (iObject* op : port_.operators)
    if (op->IsEnabledState()) {
      op->SetInput(target);
      op->Prepare(flags);
    }
  SetState(kStateDataReady, true);
}

void Grid_CellEmitter::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  for (iObject* op : port_.operators)
    if (op->IsEnabledState()) op->PrepareExecute(flags);
}

void Grid_CellEmitter::Execute(EvaluationThreadData& data) {
  const LONG w = data.threadIndex;
  if (!HasState(kStateDataReady) || w < 0 || w >= slabCount_) return;
  ChannelCellRecord cell = ChannelCellRecord::For(data);
  const VecInt3D start = slabStart_[w], end = slabEnd_[w];
  const TargetShape& s = shape_;
  const std::int64_t nx = s.cells.x, ny = s.cells.y;
  for (std::int32_t z = start.z; z < end.z; ++z)
    for (std::int32_t y = start.y; y < end.y; ++y)
      for (std::int32_t x = start.x; x < end.x; ++x) {
        const Vec3D<double> p{(x + 0.5) * s.cellSize + s.origin.x, (y + 0.5) * s.cellSize + s.origin.y,
                              (z + 0.5) * s.cellSize + s.origin.z};
        // A constraint that ends the chain still lets the cell through with the factor so far.
        double factor = 1.0;
        EvaluateConstraints(this, port_.constraints, p, factor, w);
        if (factor == 0.0) continue;
        if (s.velocity) {
          for (int c = 0; c < 3; ++c) cell.faceIndex[c] = (s.ny[c] * z + y) * s.nx[c] + x;
          cell.cellIndex = cell.faceIndex[2];
        } else {
          cell.cellIndex = (ny * z + y) * nx + x;
        }
        cell.weight = factor;
        cell.position = p;
        cell.hostPosition = Mul(p, s.toGridSpace);
        for (iObject* op : port_.operators)
          if (op->IsEnabledState()) op->Execute(cell);
      }
}

void Grid_CellEmitter::Finish() {
  for (iObject* op : port_.operators)
    if (op->IsEnabledState()) op->Finish();
  FinishConstraints(port_.constraints);
  DeleteObjects(port_.constraints);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
