/*
 * Rewrites the inner cells of a render channel in place, divided into z slabs that workers can
 * take separately. Prepare tests the sources and sets kStateDataReady, PrepareExecute cuts the
 * slabs, and each Execute handles the slab numbered by its threadIndex; without the ready state
 * the latter two do nothing. Finish clears that state and the sources, so they must be set again
 * before another run. The colour variant keeps this sequence and the slab arrays but replaces the
 * work done per cell.
 */
#include "rendering/render_preprocessor.h"

#include <algorithm>
#include <new>

#include "channels/channel_operator_remap.h"
#include "constraints/constraint.h"
#include "core/ray_segments.h"
#include "host/color_transform.h"
#include "host/threads.h"
#include "rendering/ray_marcher.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

using Grid = EGrid<double, double>;

bool HasCellData(const Grid* g) { return g && g->cells && g->count > 0; }

}  // namespace

// Frees the enabled operators even if the caller never reached Finish. The qualified call names
// the version that runs, since a destructor does not dispatch to a derived class.
RenderGridPreprocessor::~RenderGridPreprocessor() { RenderGridPreprocessor::Finish(); }

bool RenderGridPreprocessor::SetSources(RayMarcher* owner, RenderScalarChannel* scalar, RenderVectorChannel* colour,
                                        std::vector<iBase*>* constraints) {
  if (!scalar && !colour) return false;
  scalarSource_ = scalar;
  if (!scalar) colourSource_ = colour;
  owner_ = owner;
  constraints_ = constraints;
  return true;
}

void RenderGridPreprocessor::Prepare(int) {
  const Grid* g = scalarSource_ ? scalarSource_->GetGrid(0) : nullptr;
  // An empty operator list switches off the whole pass, including the noise and the constraints,
  // and the channel keeps its values.
  if (!HasCellData(g) || operators.empty()) {
    SetState(kStateDataReady, false);
    return;
  }
  for (iObject* op : operators) {
    if (!op->IsEnabledState()) continue;
    // A remap operator got its settings in AddRemapOperator; this call supplies the channel it
    // works on.
    if (auto* remap = dynamic_cast<ChannelOperator_Remap*>(op)) remap->SetInput(scalarSource_, nullptr);
    else op->SetInput(scalarSource_);
    op->Prepare(0);
  }
  SetState(kStateDataReady, true);
}

bool RenderGridPreprocessor::SplitSlabs(const Grid* grid) {
  // Reset first, so that a missing grid leaves no slab and Execute returns for every index.
  slabCount_ = 0;
  if (!grid) return false;
  // The cap matches the size of the slab arrays: a host with 96 threads still gets at most 64
  // slabs.
  const std::int32_t workers = std::min<std::int32_t>(kMaxWorkers, GeGetCPUCount());
  return SplitGridSlabs(slabStart_, slabEnd_, grid->Resolution(), false, workers, &slabCount_);
}

void RenderGridPreprocessor::PrepareExecute(int) {
  if (!HasState(kStateDataReady)) return;
  for (iObject* op : operators)
    if (op->IsEnabledState()) op->PrepareExecute(0);
  SplitSlabs(scalarSource_->GetGrid(0));
}

void RenderGridPreprocessor::Execute(EvaluationThreadData& data) {
  // A thin grid can give fewer slabs than there are workers; with 3 slabs, a worker of index 3 or
  // above has nothing to do.
  if (!HasState(kStateDataReady) || data.threadIndex < 0 || data.threadIndex >= slabCount_) return;
  Grid* g = scalarSource_->GetGrid(0);
  const bool noise = owner_ && owner_->densityNoise.enabled && owner_->GetHostNoise();
  ChannelCellRecord cell;
  // Copies just the base part of the caller's record, thread index included. The cell record is
  // local to this call, so workers do not share it.
  static_cast<EvaluationThreadData&>(cell) = data;
  cell.user[0] = ChannelCellRecord::kTag;
  const GridSpace& placement = g->placement;
  const Vec3D<double> h = placement.cellSizeAxis;
  const VecInt3D a = slabStart_[data.threadIndex], b = slabEnd_[data.threadIndex];
  for (std::int32_t z = a.z; z < b.z; ++z) {
    for (std::int32_t y = a.y; y < b.y; ++y) {
      for (std::int32_t x = a.x; x < b.x; ++x) {
        cell.cellIndex = g->Index(x, y, z);
        // The cell centre as the simulation places it (what operators, constraints and the noise
        // take) and in the document.
        const Vec3D<double> local = Mul(Vec3D<double>{x + 0.5, y + 0.5, z + 0.5}, h);
        // With an axis cell size of 0.25, cell (1, 1, 1) has its centre at local 0.375 on each
        // axis, half a cell past its lower corner.
        cell.position = LocalToSimulation(placement, local);
        cell.hostPosition = LocalToWorld(placement, local);
        for (iObject* op : operators)
          if (op->IsEnabledState()) op->Execute(cell);
        double& v = g->cells[cell.cellIndex];
        // Noise and constraints act on what the operators left, and the order matters: a remap to
        // 0.2 + 0.4v followed by halving turns 0.5 into 0.2, while halving first would give 0.3.
        if (noise) v *= RayMarcher::NoiseFactor(*owner_->GetHostNoise(), owner_->densityNoise, cell.position);
        if (constraints_) {
          for (iBase* c : *constraints_) {
            if (!c->IsEnabledState()) continue;
            // A constraint that returns false ends the list for this cell, as does a value of
            // exactly 0. The cast is unchecked, so the list may hold nothing but Constraint
            // objects.
            if (!static_cast<Constraint*>(c)->Evaluate(cell.position, v, owner_, data.threadIndex) || v == 0.0) break;
          }
        }
      }
    }
  }
}

void RenderGridPreprocessor::Finish() {
  SetState(kStateDataReady, false);
  for (iObject* op : operators) {
    if (!op->IsEnabledState()) continue;
    op->Finish();
    delete op;
  }
  // The deleted operators must leave the list, because the destructor runs Finish again. The
  // constraints are neither deleted nor finished here.
  operators.clear();
  scalarSource_ = nullptr;
  colourSource_ = nullptr;
}

ColorRenderGridPreprocessor::~ColorRenderGridPreprocessor() { ColorRenderGridPreprocessor::Finish(); }

void ColorRenderGridPreprocessor::Prepare(int) {
  // Operators play no part here. Only the first component grid is examined; Execute compares the
  // other two with it.
  const bool ready = colourSource_ && HasCellData(colourSource_->GetGrid(0)) && renderData_;
  SetState(kStateDataReady, ready);
}

void ColorRenderGridPreprocessor::PrepareExecute(int) {
  if (HasState(kStateDataReady)) SplitSlabs(colourSource_->GetGrid(0));
}

void ColorRenderGridPreprocessor::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || data.threadIndex < 0 || data.threadIndex >= slabCount_) return;
  LONG transform = COLORSPACETRANSFORMATION_NONE;
  if (renderData_->document_colorprofile == DOCUMENT_COLORPROFILE_SRGB && renderData_->linear_workflow)
    transform = COLORSPACETRANSFORMATION_SRGB_TO_LINEAR;
  else if (renderData_->document_colorprofile == DOCUMENT_COLORPROFILE_LINEAR && !renderData_->linear_workflow)
    transform = COLORSPACETRANSFORMATION_LINEAR_TO_SRGB;
  // Leaves before a cell is read, so a channel that needs no conversion keeps its exact values.
  if (transform == COLORSPACETRANSFORMATION_NONE) return;
  Grid* c[3] = {colourSource_->GetGrid(0), colourSource_->GetGrid(1), colourSource_->GetGrid(2)};
  // One index, computed from the first grid, addresses all three, so their cell counts have to
  // agree.
  if (!c[1] || !c[2] || c[1]->count != c[0]->count || c[2]->count != c[0]->count) return;
  const VecInt3D a = slabStart_[data.threadIndex], b = slabEnd_[data.threadIndex];
  for (std::int32_t z = a.z; z < b.z; ++z) {
    for (std::int32_t y = a.y; y < b.y; ++y) {
      for (std::int32_t x = a.x; x < b.x; ++x) {
        const std::int64_t i = c[0]->Index(x, y, z);
        // The colour is read whole before a component is written back, so the transform never sees
        // a half-converted one.
        const Vector v = TransformColor(Vector(c[0]->cells[i], c[1]->cells[i], c[2]->cells[i]), transform);
        c[0]->cells[i] = v.x;
        c[1]->cells[i] = v.y;
        c[2]->cells[i] = v.z;
      }
    }
  }
}

void ColorRenderGridPreprocessor::Finish() {
  // The render data is forgotten as well, so SetRenderData has to precede each Prepare.
  renderData_ = nullptr;
  RenderGridPreprocessor::Finish();
}

bool AddRemapOperator(std::vector<iObject*>& operators, const BaseContainer* settings) {
  auto* op = new (std::nothrow) ChannelOperator_Remap(nullptr, nullptr);
  if (!op) return false;
  // The channel is not known yet and is passed as null; Prepare hands it over later. Once in the
  // list, the operator belongs to the preprocessor that finishes it.
  op->SetInput(nullptr, settings);
  operators.push_back(op);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
