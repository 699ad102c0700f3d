/*
 * Moves a scalar channel, a vector channel or the solver's velocity along the flow by tracing
 * cells back through the velocity field and sampling the values of the step's start. ResolveLinks
 * chooses what is moved, Prepare swaps its buffers so that the old values become the source, and
 * Execute at index 0 runs the whole substep. There AdvectGrid takes NextIteration through the pass
 * numbers and starts the worker pool for each pass; the workers re-enter Execute and find the
 * grids in pass_ and the direction of time in step_. Schemes 2 and 3 hand scalar channels to the
 * contribution routines instead.
 */
#include "channels/grid_advection.h"

#include "channels/contribution_advection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/grid_sampling.h"
#include "core/scene.h"
#include "core/velocity_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kWeightLayout = 30;

bool HasCells(const AdvectGridD* g) { return g && g->HasCells(); }

// A linked channel with data must have its previous-step buffer.
bool HasPreviousWhereNeeded(ScalarChannelD* scalar, VectorChannelD* vector) {
  if (scalar && HasCells(scalar->GetSourceGrid(0))) {
    auto* s = dynamic_cast<ScalarGridChannelD*>(scalar);
    if (!s || !s->GetPreviousGrid()) return false;
  }
  if (vector && HasCells(vector->GetSourceGrid(0))) {
    auto* v = dynamic_cast<VectorGridChannelD*>(vector);
    if (!v || !v->GetPreviousGrid(0)) return false;
  }
  return true;
}

// The sampler of an interpolation setting: 0 trilinear, 1 quadratic, 2 monotone tricubic on a
// clamped stencil; false (nothing to write) for any other.
bool SampleSource(const AdvectGridD& source, const Vec3D<double>& q, std::int32_t interpolation, double& value) {
  switch (interpolation) {
    case 0: value = source.SampleSmooth(q.x, q.y, q.z); return true;
    case 1: value = SampleGridAt(source, q.x, q.y, q.z, 4, nullptr, false); return true;
    case 2: value = SampleGridAt(source, q.x, q.y, q.z, 3, nullptr, true); return true;
    default: return false;
  }
}

}  // namespace

bool IsInsideSolidLevelset(const GridBoundary* boundary, const Vec3D<double>& p, const AdvectGridD* grid,
                           bool convert) {
  const AdvectGridD* ls = boundary ? boundary->GetSolidGrid() : nullptr;
  if (!ls || !ls->HasCells()) return false;
  // Without convert p is used as it stands, so it must already be in the level set's sample
  // coordinates.
  Vec3D<double> q = p;
  if (convert && grid) {
    // Cells of the other grid to world, then to the level set's nodes.
    const GridSpace& from = grid->placement;
    const GridSpace& to = ls->placement;
    // With cell size 2 and origin 10, a point at 3 lies at world 16; a level set with origin 8 and
    // inverse cell size 0.25 then samples it at (16 - 8) * 0.25 = 2.
    const Vec3D<double> world = Mul(p, from.cellSizeAxis) + from.scaledOrigin;
    q = Mul(world - to.scaledOrigin, to.invCellSize);
  }
  // The surface itself counts as solid: the sample is rounded to float and a value of exactly 0 is
  // inside.
  return static_cast<float>(ls->SampleSmooth(q.x, q.y, q.z)) <= 0.0f;
}

GridAdvection::GridAdvection(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStage, kPriority);
  SetIterationCount(kIterations);
}

// Each copy needs grids of its own, since the destructor deletes them. The MacCormack grids and
// the running pass start empty, as they live no longer than one advection.
GridAdvection::GridAdvection(const GridAdvection& other) : iObject(other) {
  if (other.weightA_) weightA_ = AdvectGridD::Clone(*other.weightA_);
  if (other.weightB_) weightB_ = AdvectGridD::Clone(*other.weightB_);
  if (other.scratch_) {
    scratch_ = gNew(ScratchSet);
    if (scratch_)
      for (int i = 0; i < 6; ++i)
        if (other.scratch_->grids[i]) scratch_->grids[i] = AdvectGridD::Clone(*other.scratch_->grids[i]);
  }
}

GridAdvection::~GridAdvection() {
  DeleteMacCormackGrids();
  DeleteBuffers();
}

double GridAdvection::SubstepLength() const { return frameTime_ ? frameTime_->step : 0.0; }

// Serves two loops: the scene's, which gets index 0, and AdvectGrid's inner one, which goes on
// from 0 and gets the pass numbers. Scheme 1 sees 1, 2 and 3 with steps -dt, +dt and -dt; the
// other schemes see 1 alone, because 2 is turned into 4. Reaching 4 or more ends the loop and puts
// the index back to -1, so the scene's next loop starts at 0 again.
bool GridAdvection::NextIteration() {
  ++iterationIndex_;
  step_ = static_cast<float>(-SubstepLength());
  if (iterationIndex_ == 2) {
    if (scheme_ == kSchemeMacCormack)
      step_ = static_cast<float>(SubstepLength());
    else
      iterationIndex_ = 4;
  }
  if (iterationIndex_ < 4) return true;
  iterationIndex_ = -1;
  return false;
}

// Weights return to 1.0 and value grids to 0.0; scratch grids 4 and 5 have the weight layout and
// are filled like weightA_.
void GridAdvection::Reset() {
  auto fill = [](AdvectGridD* g, double v) {
    if (g) g->Fill(v);
  };
  fill(weightA_, 1.0);
  fill(weightB_, 1.0);
  if (scratch_)
    for (int i = 0; i < 6; ++i) fill(scratch_->grids[i], i < 4 ? 0.0 : 1.0);
  fill(forward_, 0.0);
  fill(backward_, 0.0);
}

void GridAdvection::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  DeleteBuffers();
}

void GridAdvection::DeleteScratch(ScratchSet*& set) {
  if (!set) return;
  for (AdvectGridD*& g : set->grids) gDelete(g);
  gDelete(set);
}

GridAdvection::ScratchSet* GridAdvection::NewScratch(const AdvectGridD* source) {
  ScratchSet* set = gNew(ScratchSet);
  if (!set) return nullptr;
  for (int i = 0; i < 6; ++i) {
    set->grids[i] = AdvectGridD::NewScratch(source, i < 4 ? source->layout : kWeightLayout);
    if (!set->grids[i]) {
      // The set comes back whole or not at all: one failed grid discards those already made.
      DeleteScratch(set);
      return nullptr;
    }
  }
  return set;
}

void GridAdvection::DeleteBuffers() {
  gDelete(weightA_);
  gDelete(weightB_);
  DeleteScratch(scratch_);
  work_.Free();
}

void GridAdvection::DeleteMacCormackGrids() {
  gDelete(forward_);
  gDelete(backward_);
}

// Sizes come from the channel's grid, not from min and max, so that grid has to be resized first
// for new bounds to count. Schemes 0 and 1 keep no grids that depend on the bounds.
bool GridAdvection::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  if (scheme_ != kSchemeMass && scheme_ != kSchemeMassMacCormack) return true;
  const AdvectGridD* source = scalar_ ? scalar_->GetSourceGrid(0) : nullptr;
  if (!source || !source->HasCells()) {
    DeleteBuffers();
    return false;
  }
  const GridSpace& p = source->placement;
  if (weightA_) {
    // Carried over where old and new placements overlap, 1.0 in new cells.
    bool ok = ReallocateGrid(weightA_, 1.0, source->Resolution(), p.size, p.cellSize, p.origin);
    // The call stands before `&& ok` so that weightB_ is resized even when weightA_ failed; the
    // other order would skip it.
    ok = ReallocateGrid(weightB_, 1.0, source->Resolution(), p.size, p.cellSize, p.origin) && ok;
    DeleteScratch(scratch_);
    scratch_ = NewScratch(source);
    return ok && scratch_ != nullptr;
  }
  DeleteBuffers();
  weightA_ = AdvectGridD::Create(source->Resolution(), p.size, p.cellSize, kWeightLayout, p.origin);
  if (!weightA_) return false;
  weightA_->Fill(1.0);
  // Cloned after the fill, so both weight grids start at 1.0 with the same placement.
  weightB_ = AdvectGridD::Clone(*weightA_);
  if (!weightB_) return false;
  scratch_ = NewScratch(source);
  return true;
}

bool GridAdvection::ReadParameters(int flags) {
  SetClassDefaults(1u << kStage, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  C4D_InterfaceHandler& h = handle_;
  scheme_ = h.GetLong(kParamScheme, 0);
  traceOrder_ = h.GetLong(kParamTraceOrder, 0);
  interpolation_ = h.GetLong(kParamInterpolation, 0);
  // Matters to scheme 1 alone: 0 leaves the first pass's result, 1 applies the whole correction
  // before the limiter.
  strength_ = static_cast<float>(h.GetDouble(kParamStrength, 1.0));
  pushOut_ = true;
  return true;
}

bool GridAdvection::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  scalar_ = nullptr;
  vector_ = nullptr;
  solver_ = nullptr;
  solverObject_ = nullptr;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* solverHost = handle_.GetObjectLink(kParamSolver, doc);
  // A solver link is required even when the channel link names a solver of its own.
  if (!solverHost) return false;
  iBase* linkedSolver = scene_->FindObject(solverHost, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny);
  auto* linkedAccess = dynamic_cast<iGridSolverAccess*>(linkedSolver);
  BaseObject* what = handle_.GetObjectLink(kParamChannel, doc);
  if (what) {
    if (iBase* c = scene_->FindObject(what, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny))
      scalar_ = dynamic_cast<ScalarChannelD*>(c);
    else if (iBase* v = scene_->FindObject(what, kCategoryChannel, kDataBitVector, kDataBitAny, kTypeAny))
      vector_ = dynamic_cast<VectorChannelD*>(v);
    if (scalar_ || vector_) {
      if (!linkedAccess) return false;
      solver_ = linkedAccess;
      solverObject_ = linkedSolver;
      return true;
    }
    // The object under the channel link can itself be a solver. Its velocity is then advected, and
    // it replaces the solver linked under kParamSolver for the tracing too.
    iBase* s = scene_->FindObject(what, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny);
    if (auto* access = dynamic_cast<iGridSolverAccess*>(s)) {
      solver_ = access;
      solverObject_ = s;
      return true;
    }
  }
  if (!linkedAccess) return false;
  solver_ = linkedAccess;
  solverObject_ = linkedSolver;
  return true;
}

// The pointers are borrowed from the scene, so they are dropped, not deleted. Without a solver
// Prepare reports not ready, so a step before the next ResolveLinks does nothing.
void GridAdvection::ReleaseLinks() {
  scalar_ = nullptr;
  vector_ = nullptr;
  solver_ = nullptr;
  solverObject_ = nullptr;
  objects_.clear();
  iObject::ReleaseLinks();
}

void GridAdvection::SyncDirtyState() {
  iObject::SyncDirtyState();
  iBase* first = scalar_ ? static_cast<iBase*>(scalar_) : vector_ ? static_cast<iBase*>(vector_) : solverObject_;
  if (IsDirty()) {
    if (first) first->MarkDirty(false);
    return;
  }
  // Time moving on changes the advected values even with unchanged settings, so both the node and
  // its target are marked. If the time flag is set but no time has elapsed, the dirty bits are
  // cleared.
  const bool advanced = scene_ && scene_->HasSceneState(kSceneTimeChanged) && frameTime_ && frameTime_->elapsed > 0.0;
  if (advanced) {
    if (first) first->MarkDirty(false);
    MarkDirty(false);
    return;
  }
  state_ &= ~(kStateDirty | kStateMarked);
}

void GridAdvection::Prepare(int flags) {
  SetState(kStateDataReady, false);
  VelocityChannel* velocity = solver_ ? solver_->GetVelocityChannel() : nullptr;
  bool ready = velocity && HasCells(velocity->GetSourceGrid(0)) && HasPreviousWhereNeeded(scalar_, vector_);
  if (ready) {
    if (vector_) {
      auto* v = dynamic_cast<VectorGridChannelD*>(vector_);
      ready = v && v->KeepsPrevious() && v->GetPreviousGrid(0);
      // After the swap the previous buffer holds the step's start values, which Execute reads, and
      // the current one can be overwritten. A second swap within the substep would exchange source
      // and result, so this must happen once.
      if (ready) v->SwapBuffers();
    } else if (scalar_) {
      auto* s = dynamic_cast<ScalarGridChannelD*>(scalar_);
      ready = s && s->KeepsPrevious() && s->GetPreviousGrid();
      if (ready) s->SwapBuffers();
    } else {
      ready = velocity->KeepsPrevious() && velocity->GetPreviousGrid(0);
      if (ready) velocity->SwapBuffers();
    }
  }
  // Not ready: the rest of the substep's iterations have nothing to do either.
  if (!ready) iterationIndex_ = 4;
  SetState(kStateDataReady, ready);
}

void GridAdvection::Execute(EvaluationThreadData& data) {
  if (iterationIndex_ != 0) {
    // A worker of one of this node's own passes.
    if (!passRunning_) return;
    // The worker's own slab gives the pass's x and y extent; z comes in chunks.
    MPdata slab = static_cast<const MPdata&>(data);
    // Workers draw chunks until the queue is empty. Chunk bounds count from passZ_: with passZ_ at
    // 1, a chunk from 4 to 8 gives the slab [5, 9).
    for (std::int32_t chunk = passChunks_.Next(); chunk >= 0; chunk = passChunks_.Next()) {
      slab.slabStart.z = passZ_ + passLayers_.Begin(chunk);
      slab.slabEnd.z = passZ_ + passLayers_.End(chunk);
      if (scheme_ == kSchemeMacCormack) {
        switch (iterationIndex_) {
          // The first pass writes to forward_ and not to the destination, because pass 2 traces
          // through this result and can sample it in other workers' chunks.
          case 1: AdvectCells(slab.slabStart, slab.slabEnd, pass_.source, forward_, pass_.velocity, pass_.limits); break;
          case 2: CorrectRange(slab); break;
          case 3: ClampRange(slab); break;
          default: break;
        }
      } else if (iterationIndex_ == 1) {
        AdvectRange(slab.slabStart, slab.slabEnd, pass_.source, pass_.destination, pass_.velocity);
      }
    }
    return;
  }
  if (!HasState(kStateDataReady) || !solver_) return;
  VelocityChannel* velocity = solver_->GetVelocityChannel();
  if (!velocity) return;
  // Vector channels and the solver's velocity component by component; a grid without cells ends
  // the node's work for the substep.
  auto components = [&](auto* channel) {
    for (int c = 0; c < 3; ++c) {
      const bool ok = AdvectGrid(velocity, channel->GetPreviousGrid(c), channel->GetGrid(c));
      // AdvectGrid's loop left the index at -1. Without this line the next component would start
      // at 0, and its workers would enter the index 0 branch instead of running a pass.
      iterationIndex_ = 0;
      if (!ok) break;
    }
    // With 4 the scene's next call of NextIteration ends its loop, since this one call has done
    // the whole substep.
    iterationIndex_ = 4;
  };
  if (vector_) {
    if (auto* v = dynamic_cast<VectorGridChannelD*>(vector_)) components(v);
    iterationIndex_ = 4;
    return;
  }
  if (!scalar_) {
    components(velocity);
    return;
  }
  if ((scheme_ == kSchemeMass || scheme_ == kSchemeMassMacCormack) && IsSceneStopping()) {
    iterationIndex_ = 4;
    return;
  }
  auto* s = dynamic_cast<ScalarGridChannelD*>(scalar_);
  if (s && (scheme_ == kSchemeMass || scheme_ == kSchemeMassMacCormack)) {
    AdvectContributions(velocity, s->GetPreviousGrid(), s->GetGrid(0));
  } else if (s) {
    AdvectGrid(velocity, s->GetPreviousGrid(), s->GetGrid(0));
  }
  iterationIndex_ = 4;
}

bool GridAdvection::AdvectContributions(VelocityChannel* velocity, const AdvectGridD* source,
                                        AdvectGridD* destination) {
  if (!HasCells(source) || !HasCells(destination)) return false;
  const VecInt3D n = source->Resolution();
  // Margins of 0 are raised to 1 by the runner: the region is [1, n-1) on every axis. A runner
  // whose pool could not be set up still runs every pass, on this thread.
  GridProcessorRunner runner;
  runner.Run(n, 0, TRUE, VecInt3D(), n, nullptr);
  // Passed through float so that the contribution schemes get the same rounded step length as
  // step_ gives the others.
  const double dt = static_cast<double>(static_cast<float>(SubstepLength()));
  if (scheme_ == kSchemeMass)
    return AdvectWithContributions(dt, traceOrder_, velocity, Boundary(), source, weightA_, destination, weightB_,
                                   nullptr, nullptr, runner, &work_);
  return scratch_ && AdvectMcCormackWithContributions(dt, traceOrder_, velocity, Boundary(), source, weightA_,
                                                      destination, runner, scratch_->grids, &work_);
}

bool GridAdvection::AdvectGrid(VelocityChannel* velocity, const AdvectGridD* source, AdvectGridD* destination) {
  if (!HasCells(source) || !HasCells(destination)) return false;
  // Cells the pass writes nothing into (solid cells, the border) keep their value from the step's
  // start, never what the swapped buffer held from an earlier step.
  if (destination->Resolution() == source->Resolution())
    std::memcpy(static_cast<void*>(destination->cells), source->cells, std::size_t(source->count) * sizeof(double));
  ScalarGridControlThread<ScalarGridThread<GridAdvection>, MPdata> pool;
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  // If the pool cannot be set up no pass runs, and grids of equal resolution are left holding the
  // step's start values. Returning true lets the remaining components go on.
  if (!pool.Configure(this, destination->Resolution(), FALSE, VecInt3D(), VecInt3D(), threads, FALSE)) return true;
  if (scheme_ == kSchemeMacCormack) {
    DeleteMacCormackGrids();
    forward_ = AdvectGridD::NewScratch(source, source->layout);
    backward_ = AdvectGridD::NewScratch(source, source->layout);
    if (!forward_ || !backward_) {
      DeleteMacCormackGrids();
      return false;
    }
  }
  std::unique_ptr<std::int64_t[]> limits;
  // Without room for them the limiter traces again: the same cells, more slowly.
  if (scheme_ == kSchemeMacCormack && LimiterRepeatsTrace(source, destination, velocity))
    limits.reset(new (std::nothrow) std::int64_t[static_cast<std::size_t>(destination->count)]);
  pass_ = AdvectionData{this, source, destination, velocity, limits.get()};
  passRunning_ = true;
  passZ_ = std::int32_t(pool.GetRegionMin().z);
  passLayers_ = FixedChunks{std::int32_t(pool.GetRegionMax().z - pool.GetRegionMin().z), 1};
  passLayers_.grain = ChunkGrain(passLayers_.count, kGridPassChunks);
  // NextIteration sets the index and the step before the workers start, and StartAndWait holds the
  // next pass back until they are done. The wait matters: pass 2 samples forward_ outside the
  // worker's own chunk, and pass 3 clamps what pass 2 wrote.
  while (NextIteration()) {
    passChunks_.Reset(passLayers_.Chunks());
    pool.StartAndWait();
  }
  passRunning_ = false;
  pass_ = AdvectionData{};
  DeleteMacCormackGrids();
  return true;
}

bool GridAdvection::TracePoint(const StaggeredVelocity& field, const GridBoundary* boundary, Vec3D<double>& point,
                               bool previous, bool push) const {
  // When the velocity moves itself its current grids are being overwritten, so the trace reads the
  // previous ones, which no pass writes to.
  if (previous)
    VelocityGrid::TraceBackPrevious(field, point, step_, traceOrder_, false);
  else
    VelocityGrid::TraceBack(field, point, step_, traceOrder_, false);
  return push && boundary && boundary->PushOutOfSolid(point, true, kPushOffset);
}

Vec3D<double> GridAdvection::TraceCellPoint(const Vec3D<double>& p, bool previous, bool push) const {
  VelocityChannel* velocity = solver_ ? solver_->GetVelocityChannel() : nullptr;
  const AdvectGridD* placed = velocity ? velocity->GetGrid(0) : nullptr;
  if (!placed) return p;
  // Tracing works in local length units, so p is scaled by the cell size on the way in and by its
  // inverse on the way out.
  Vec3D<double> point = p * static_cast<double>(placed->placement.cellSize);
  TracePoint(velocity->GetStaggeredVelocity(), Boundary(), point, previous, push);
  return Mul(point, placed->placement.invCellSize);
}

bool GridAdvection::AdvectRangeMacCormack(const VecInt3D& begin, const VecInt3D& end, const AdvectGridD* source,
                                          AdvectGridD* destination, VelocityChannel* velocity) {
  // A running pass shares pass_, step_ and the MacCormack grids with its workers, and this method
  // replaces all of them.
  if (passRunning_ || !HasCells(source) || !HasCells(destination) || !velocity || !velocity->GetGrid(0)) return false;
  const VecInt3D n = destination->Resolution();
  if (source->Resolution() != n) return false;
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::clamp<std::int32_t>(begin[a], 0, n[a]);
    // The end is held at or above the start, so a reversed box is empty: in a grid of 10, begin 8
    // and end 3 give [8, 8), while -2 and 15 give [0, 10).
    hi[a] = std::clamp<std::int32_t>(end[a], lo[a], n[a]);
  }
  DeleteMacCormackGrids();
  forward_ = AdvectGridD::NewScratch(source, source->layout);
  backward_ = AdvectGridD::NewScratch(source, source->layout);
  const bool ok = forward_ && backward_;
  if (ok) {
    const float step = step_;
    // CorrectCells and ClampCells take their grids from pass_, so it is filled before they run.
    // The null limits make the limiter trace for itself.
    pass_ = AdvectionData{this, source, destination, velocity, nullptr};
    step_ = static_cast<float>(-SubstepLength());
    AdvectRange(lo, hi, source, forward_, velocity);
    step_ = static_cast<float>(SubstepLength());
    CorrectCells(lo, hi, 1.0);
    step_ = static_cast<float>(-SubstepLength());
    ClampCells(lo, hi);
    pass_ = AdvectionData{};
    step_ = step;
  }
  DeleteMacCormackGrids();
  return ok;
}

// The limiter traces each cell again as the first pass did, with the source grid's cell size in
// place of the velocity grid's. When the two are the same and nothing the trace reads is written
// in between, the first pass's findings stand for it.
bool GridAdvection::LimiterRepeatsTrace(const AdvectGridD* source, const AdvectGridD* destination,
                                        VelocityChannel* velocity) const {
  const AdvectGridD* placed = velocity ? velocity->GetGrid(0) : nullptr;
  if (!placed || destination->Resolution() != source->Resolution()) return false;
  const GridSpace& a = placed->placement;
  const GridSpace& b = source->placement;
  if (a.cellSize != b.cellSize || a.invCellSize.x != b.invCellSize.x || a.invCellSize.y != b.invCellSize.y ||
      a.invCellSize.z != b.invCellSize.z)
    return false;
  const StaggeredVelocity field = velocity->GetStaggeredVelocity();
  // Pass 2 writes the destination before the limiter runs, so if the trace read that grid, the
  // second trace could end elsewhere. The level set check below has the same reason.
  for (int c = 0; c < 3; ++c)
    if (field.grids[c] == destination || field.previous[c] == destination) return false;
  const GridBoundary* boundary = Boundary();
  return !boundary || boundary->GetSolidGrid() != destination;
}

void GridAdvection::AdvectRange(const VecInt3D& begin, const VecInt3D& end, const AdvectGridD* source,
                                AdvectGridD* destination, VelocityChannel* velocity) {
  AdvectCells(begin, end, source, destination, velocity, nullptr);
}

void GridAdvection::AdvectCells(const VecInt3D& begin, const VecInt3D& end, const AdvectGridD* source,
                                AdvectGridD* destination, VelocityChannel* velocity, std::int64_t* limits) {
  if (!HasCells(source) || !HasCells(destination) || !velocity) return;
  const AdvectGridD* placed = velocity->GetGrid(0);
  if (!placed) return;
  const Vec3D<double> offset = GetCellSampleOffset(*source);
  const double cs = static_cast<double>(placed->placement.cellSize);
  const Vec3D<double> inv = placed->placement.invCellSize;
  const GridBoundary* boundary = Boundary();
  const StaggeredVelocity field = velocity->GetStaggeredVelocity();
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t index = destination->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++index) {
        // A cell's sample sits at its index plus the offset. With offset 0.5 and cell size 2, x =
        // 10 becomes 10.5 and then 21 in local units; traced to 18 it is 9 in cells, and taking
        // the offset off gives 8.5, midway between samples 8 and 9.
        const Vec3D<double> p = Vec3D<double>{double(x), double(y), double(z)} + offset;
        if (IsInsideSolidLevelset(boundary, p, source, false)) {
          // A solid cell gets no value here, yet the limiter still needs its entry because the
          // array starts uninitialised.
          if (limits) limits[index] = kLimitSolid;
          continue;
        }
        Vec3D<double> point = p * cs;
        const bool pushed = TracePoint(field, boundary, point);
        const Vec3D<double> q = Mul(point, inv) - offset;
        if (limits) limits[index] = pushed ? kLimitPushed : source->CornerBlock(q.x, q.y, q.z);
        double value;
        // An interpolation setting outside 0 to 2 leaves the cell as it is.
        if (SampleSource(*source, q, interpolation_, value)) destination->cells[index] = value;
      }
    }
}

void GridAdvection::CorrectRange(const MPdata& slab) {
  CorrectCells(slab.slabStart, slab.slabEnd, static_cast<double>(strength_));
}

// Carrying the first result back with step_ reversed would ideally give the source again; half of
// the difference is taken as the error and added to the first result. With source 1.0, forward
// 0.75 and backward 0.5 the correction is 0.25, which gives 1.0 at full strength and 0.875 at s =
// 0.5.
void GridAdvection::CorrectCells(const VecInt3D& begin, const VecInt3D& end, double s) {
  if (!forward_ || !backward_ || !HasCells(pass_.source) || !HasCells(pass_.destination)) return;
  AdvectRange(begin, end, forward_, backward_, pass_.velocity);
  const double* source = pass_.source->cells;
  const double* forward = forward_->cells;
  const double* backward = backward_->cells;
  double* destination = pass_.destination->cells;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      // One index serves all four arrays, so source and destination must have the same resolution.
      std::int64_t i = pass_.destination->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++i) {
        const double correction = 0.5 * (source[i] - backward[i]);
        if (s == 1.0) {
          destination[i] = correction + forward[i];
        } else {
          const double corrected = forward[i] + correction;
          destination[i] = forward[i] + s * (corrected - forward[i]);
        }
      }
    }
}

// Follows AdvectCells step by step and returns the same codes, so recorded and repeated traces are
// interchangeable for the limiter. It relies on step_ being back at the first pass's negative
// value.
std::int64_t GridAdvection::TraceLimit(const StaggeredVelocity& field, const GridBoundary* boundary,
                                      const AdvectGridD* source, std::int32_t x, std::int32_t y,
                                      std::int32_t z) const {
  const Vec3D<double> offset = GetCellSampleOffset(*source);
  const Vec3D<double> p = Vec3D<double>{double(x), double(y), double(z)} + offset;
  if (IsInsideSolidLevelset(boundary, p, source, false)) return kLimitSolid;
  Vec3D<double> point = p * static_cast<double>(source->placement.cellSize);
  if (TracePoint(field, boundary, point)) return kLimitPushed;
  const Vec3D<double> q = Mul(point, source->placement.invCellSize) - offset;
  return source->CornerBlock(q.x, q.y, q.z);
}

void GridAdvection::ClampRange(const MPdata& slab) { ClampCells(slab.slabStart, slab.slabEnd); }

void GridAdvection::ClampCells(const VecInt3D& begin, const VecInt3D& end) {
  const AdvectGridD* source = pass_.source;
  AdvectGridD* destination = pass_.destination;
  if (!forward_ || !HasCells(source) || !HasCells(destination) || !pass_.velocity) return;
  const GridBoundary* boundary = Boundary();
  const StaggeredVelocity field = pass_.velocity->GetStaggeredVelocity();
  const std::int64_t* limits = pass_.limits;
  for (std::int32_t z = begin.z; z < end.z; ++z)
    for (std::int32_t y = begin.y; y < end.y; ++y) {
      std::int64_t i = destination->Index(begin.x, y, z);
      for (std::int32_t x = begin.x; x < end.x; ++x, ++i) {
        const std::int64_t block = limits ? limits[i] : TraceLimit(field, boundary, source, x, y, z);
        // The two codes are negative and are not cell numbers, so both have to be handled before
        // the block is looked up.
        if (block == kLimitSolid) continue;
        if (block == kLimitPushed) {
          // The correction is dropped where the traced point was pushed; the first pass's value,
          // sampled at the pushed point, stands.
          destination->cells[i] = forward_->cells[i];
          continue;
        }
        // Keeps the correction from creating new extremes: a corrected 1.0 whose source block
        // spans 0.25 to 0.8 becomes 0.8.
        double lo, hi;
        source->CornerBlockMinMax(block, lo, hi);
        double& v = destination->cells[i];
        if (v < lo) v = lo;
        else if (v > hi) v = hi;
      }
    }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
