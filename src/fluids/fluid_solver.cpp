/*
 * Steps a fluid's velocity grids inside a container box, running its member operators on a thread
 * pool. ExtendBounds works out the frame's box and raises kStateDataReady, FitToBounds sizes the
 * grids to it, and Prepare, Execute and Finish then act by the scene's current stage. The emitters
 * stage builds the pool and measures the boundary and its fractions, the forces stage applies grid
 * forces, and the pressure stage runs viscosity before projection. Stopping the pool at the flip
 * stage clears the ready state, so the bounds have to succeed again before the solver does further
 * work.
 */
#include "fluids/fluid_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/grid_budget.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Besides serving as range limits, these two are the values ExtendBounds recognises as a scene box
// that nothing has touched.
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kLowest = std::numeric_limits<double>::lowest();

// Rounds to a multiple of the cell: 7.2 with cell 2 gives ceil(3.6) * 2 = 8, and SnapDown gives 6.
// A cell of zero, as used when there is no domain, returns v unchanged and avoids the division.
double SnapUp(double v, double cell) { return cell > 0.0 ? std::ceil(v / cell) * cell : v; }
double SnapDown(double v, double cell) { return cell > 0.0 ? std::floor(v / cell) * cell : v; }

// Touching boxes overlap.
bool BoxesOverlap(const Vec3D<double>& aMin, const Vec3D<double>& aMax, const Vec3D<double>& bMin,
                  const Vec3D<double>& bMax) {
  for (int a = 0; a < 3; ++a)
    if (aMax[a] < bMin[a] || bMax[a] < aMin[a]) return false;
  return true;
}

// A missing grid, or one without cells, counts as being at rest and gives 0.
double LargestMagnitude(const EGrid<double, double>* g) {
  double m = 0.0;
  if (g && g->cells)
    for (std::int64_t i = 0; i < g->count; ++i) m = std::max(m, std::fabs(g->cells[i]));
  return m;
}

// Sets layer `index` of grid g along axis a (over the other axes' ranges [lo, hi)) to factor x
// layer `from`; a zero factor writes 0 without reading.
void CopyLayer(EGrid<double, double>& g, int a, LONG index, LONG from, double factor, const VecInt3D& lo,
               const VecInt3D& hi) {
  VecInt3D c;
  // The other two axes follow cyclically, so a = 1 gives b = 2 and d = 0.
  const int b = (a + 1) % 3, d = (a + 2) % 3;
  for (LONG q = lo[d]; q < hi[d]; ++q)
    for (LONG p = lo[b]; p < hi[b]; ++p) {
      c[a] = index;
      c[b] = p;
      c[d] = q;
      VecInt3D s = c;
      s[a] = from;
      // Passing the same layer as index and from with factor 0 clears that layer in place, which
      // SetWallVelocities uses for closed sides.
      g.At(c.x, c.y, c.z) = factor == 0.0 ? 0.0 : factor * g.At(s.x, s.y, s.z);
    }
}

}  // namespace

FluidSolver::FluidSolver(BaseObject* host, TolumScene* scene)
    : iObject(host, scene),
      velocity_(host, scene),
      fractions_(host, scene),
      boundary_(host, scene),
      forces_(host, scene),
      constraint_(host, scene),
      extrapolation_(host, scene),
      divergence_(host, scene),
      projection_(host, scene),
      viscosity_(host, scene),
      viscosityFractions_(host, scene) {
  SetClassDefaults(kStageMask, kPriority);
  // The operators keep pointers to this solver and to boundary_, so they are wired once all
  // members have been constructed.
  RepointOperators();
}

FluidSolver::FluidSolver(const FluidSolver& other)
    : iObject(other),
      iFluidStepOwner(other),
      iSquaredSpeedBound(other),
      iGridExposer(other),
      iCarriedState(other),
      cachedDomain_(other.cachedDomain_),
      velocity_(other.velocity_),
      fractions_(other.fractions_),
      boundary_(other.boundary_),
      forces_(other.forces_),
      constraint_(other.constraint_),
      extrapolation_(other.extrapolation_),
      divergence_(other.divergence_),
      projection_(other.projection_),
      viscosity_(other.viscosity_),
      viscosityFractions_(other.viscosityFractions_),
      speedBound_(other.speedBound_),
      boundsFailed_(other.boundsFailed_),
      margin_(other.margin_),
      sideMask_(other.sideMask_),
      containerSize_(other.containerSize_),
      pivot_(other.pivot_),
      boxSize_(other.boxSize_),
      boxMin_(other.boxMin_),
      keep_(other.keep_),
      solidMin_(other.solidMin_),
      solidMax_(other.solidMax_) {
  // The copied operators must work for this solver and its own boundary_, not for the one they
  // were copied from.
  RepointOperators();
  // A pool is not shared between solvers: the copy gets its own with the same resolution and
  // worker count, and none if the source has none.
  if (other.pool_) {
    pool_ = std::make_unique<Pool>();
    pool_->Configure(nullptr, other.pool_->GetResolution(), FALSE, {}, {}, other.pool_->GetWorkerCount(), TRUE);
  }
}

FluidSolver::~FluidSolver() { StopThreads(); }

// The fraction set measures the boundary, so its owner is boundary_ rather than the solver.
// viscosityFractions_ is left out because its owner depends on viscosity, which ResolveLinks
// settles.
void FluidSolver::RepointOperators() {
  projection_.SetOwner(this);
  fractions_.SetOwner(&boundary_);
  viscosity_.SetOwner(this);
  forces_.SetOwner(this);
  extrapolation_.SetSolver(this);
  constraint_.SetOwner(this);
}

void FluidSolver::Reset() {
  velocity_.Reset();
  boundary_.Reset();
  projection_.Reset();
  divergence_.Reset();
  forces_.Reset();
  viscosity_.Reset();
  divergence_.Reset();
  fractions_.Reset();
  viscosityFractions_.Reset();
  speedBound_ = kResetSpeedBound;
  // With the ready state cleared, Prepare and Execute do nothing until ExtendBounds accepts a box
  // again.
  SetState(kStateDataReady, false);
}

void FluidSolver::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  // The pool ends before the operators give up their data, so no worker is still running on grids
  // that are being freed.
  StopThreads();
  velocity_.FreeData(all);
  boundary_.FreeData(all);
  projection_.FreeData(all);
  divergence_.FreeData(all);
  forces_.FreeData(all);
  extrapolation_.FreeData(all);
  viscosity_.FreeData(all);
  fractions_.FreeData(all);
  viscosityFractions_.FreeData(all);
  speedBound_ = kResetSpeedBound;
  boundsFailed_ = false;
  ReleaseLinks();
  SetState(kStateDataReady, false);
}

// Gives the container in simulation units, shrunk to whole cells. The pivot is the fraction of the
// size lying below the host position: position 100, size 500 and pivot 0.5 at scale 1 give -150 to
// 350, which cell 20 snaps inward to -140 and 340.
void FluidSolver::ContainerBox(double slack, Vec3D<double>& min, Vec3D<double>& max) const {
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> scale = domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
  const double cell = domain ? static_cast<double>(domain->cellSize) : 0.0;
  BaseObject* host = GetHostObject();
  const Vector position = host ? host->GetMg().off : Vector();
  const Vec3D<double> size = Mul(containerSize_, scale);
  for (int a = 0; a < 3; ++a) {
    min[a] = Vec3D<double>{position.x, position.y, position.z}[a] * scale[a] - size[a] * pivot_[a];
    // The maximum is taken from the unsnapped minimum, so this must come before the rounding. The
    // slack keeps a maximum that falls a rounding error short of a cell border from losing its
    // last cell.
    max[a] = min[a] + size[a] + slack;
    min[a] = SnapUp(min[a], cell);
    max[a] = SnapDown(max[a], cell);
  }
}

bool FluidSolver::ReadParameters(int flags) {
  priority_ = kPriority;
  if (!iObject::ReadParameters(flags)) return false;
  velocity_.ReadParameters(flags);
  boundary_.ReadParameters(flags);
  projection_.ReadParameters(flags);
  // A closed box cannot change its volume: the projection removes the mean divergence then.
  projection_.SetRemoveMean(boundary_.GetSideMask() == GridBoundary::kAllSides);
  viscosity_.ReadParameters(flags);
  extrapolation_.ReadParameters(flags);
  constraint_.ReadParameters(flags);
  forces_.ReadParameters(flags);
  fractions_.ReadParameters(flags);
  // Mode, kinds and complement are set after the set has read its parameters, so these values are
  // the ones that stand. The two sets use opposite complements.
  fractions_.SetMode(Grid_VolumeFractions::kMethodFaceCorners);
  fractions_.AddKindsMask(Grid_VolumeFractions::kKindCells | Grid_VolumeFractions::kKindFaces);
  fractions_.SetComplement(true);
  viscosityFractions_.ReadParameters(flags);
  viscosityFractions_.SetMode(Grid_VolumeFractions::kMethodSupersample);
  viscosityFractions_.AddKindsMask(Grid_VolumeFractions::kKindCells | Grid_VolumeFractions::kKindEdges |
                                   Grid_VolumeFractions::kKindFaceVolumes);
  viscosityFractions_.SetComplement(false);
  // Execute measures the boundary when it is dirty, so a solver without ready data has it measured
  // afresh.
  if (!HasState(kStateDataReady)) boundary_.MarkDirty(false);

  const GridSpace* domain = GetSceneSettings();
  const float cell = domain ? domain->cellSize : 0.0f;
  // The margin is given in cells and stored as a length: the default 5 with cell size 4 gives 20.
  // Without a domain it is 0.
  margin_ = static_cast<double>(static_cast<float>(handle_.GetLong(kParamMargin, 5)) * cell);
  containerSize_ = handle_.GetVector(kParamContainerSize, Vec3D<double>{500.0, 500.0, 500.0});
  pivot_ = handle_.GetVector(kParamPivot, Vec3D<double>{});
  sideMask_ = boundary_.GetSideMask();
  keep_ = handle_.GetBool(kParamKeepPrevious, true);
  Vec3D<double> max;
  // This box is kept for ContainerFits. ExtendBounds computes its own later, without the slack.
  ContainerBox(1e-6, boxMin_, max);
  boxSize_ = max - boxMin_;
  if (!ContainerFits()) {
    // The size is named unless, in simulation units, it fits and the pivot threw the box out.
    const Vec3D<double> scale = domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
    for (int a = 0; a < 3; ++a) {
      const double scaled = containerSize_[a] * scale[a];
      if (!RealFits(scaled, -kLargest, kLargest)) {
        ReportValueTooLarge(*this, kParamContainerSize, containerSize_[a], "the container");
        // An oversized container is reported but does not fail the read; ExtendBounds is where the
        // solver is held back.
        return true;
      }
    }
    // Each scaled size fits, so the pivot is named, by its component of largest magnitude: (-3, 2,
    // 0) reports 3.
    const double pivot = std::max({std::fabs(pivot_.x), std::fabs(pivot_.y), std::fabs(pivot_.z)});
    ReportValueTooLarge(*this, kParamPivot, pivot, "the container");
  }
  return true;
}

// Judges the corner and size stored by ReadParameters, so ExtendBounds reaches the same verdict
// that was reported there.
bool FluidSolver::ContainerFits() const {
  for (int a = 0; a < 3; ++a)
    if (!RealFits(boxMin_[a], -kLargest, kLargest) || !RealFits(boxSize_[a], -kLargest, kLargest)) return false;
  return true;
}

bool FluidSolver::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  RepointOperators();
  projection_.ResolveLinks(flags);
  boundary_.ResolveLinks(flags);
  fractions_.SetOwner(&boundary_);
  fractions_.ResolveLinks(flags);
  // Viscosity resolves its links first because the test that picks the owner of
  // viscosityFractions_ asks whether it is linked.
  viscosity_.ResolveLinks(flags);
  // The second set measures the liquid (the solver's surface) for the viscous step alone.
  viscosityFractions_.SetOwner(viscosity_.IsPositiveOrLinked() ? this : nullptr);
  viscosityFractions_.ResolveLinks(flags);
  forces_.ResolveLinks(flags);
  extrapolation_.SetSolver(this);
  extrapolation_.ResolveLinks(flags);
  constraint_.ResolveLinks(flags);
  return true;
}

void FluidSolver::ReleaseLinks() {
  boundary_.ReleaseLinks();
  projection_.ReleaseLinks();
  forces_.ReleaseLinks();
  fractions_.ReleaseLinks();
  viscosityFractions_.ReleaseLinks();
  extrapolation_.ReleaseLinks();
  viscosity_.ReleaseLinks();
  // Work must wait for ResolveLinks and a fresh bounds stage, since the operators have let go of
  // their links.
  SetState(kStateDataReady, false);
  iObject::ReleaseLinks();
}

void FluidSolver::SyncDirtyState() {
  forces_.SyncDirtyState();
  iObject::SyncDirtyState();
  SyncChangedWhileSimulating(*this);
}

String FluidSolver::GetName() const {
  // Without a scene the stage is -1, which falls through to the base class name.
  switch (scene_ ? scene_->GetStage() : -1) {
    case kStageEmitters: return "Initialise Boundaries & Threads";
    case kStageForcesEmission: return "GOP::Grid Forces";
    case kStagePressure: return "GOP::Divergence & Pressure Solver";
    case kStageFlip: return "Free Data";
    default: return iObject::GetName();
  }
}

// Takes the scene's box in min and max and replaces it with the part the solver will cover. On
// failure both are left as they came, the ready state is cleared and boundsFailed_ is set.
void FluidSolver::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  const GridSpace* domain = GetSceneSettings();
  const double cell = domain ? static_cast<double>(domain->cellSize) : 0.0;
  // Nothing gave the scene a box: the untouched bounds are tested before they are rounded.
  const bool empty = (min.x == kLargest && min.y == kLargest && min.z == kLargest) ||
                     (max.x == kLowest && max.y == kLowest && max.z == kLowest);
  Vec3D<double> lo = min, hi = max;
  // The scene box is rounded outward, unlike the container, so no part of its contents is cut off.
  for (int a = 0; a < 3; ++a) {
    lo[a] = SnapDown(lo[a], cell);
    hi[a] = SnapUp(hi[a], cell);
  }
  Vec3D<double> boxMin, boxMax;
  ContainerBox(0.0, boxMin, boxMax);
  if (!ContainerFits()) {  // said when the parameters were read
    SetState(kStateDataReady, false);
    boundsFailed_ = true;
    return;
  }
  for (int a = 0; a < 3; ++a) {
    boxMin[a] -= cell;  // the wall layer
    boxMax[a] += cell;
  }
  const double step = frameTime_ ? frameTime_->step : 0.0;
  // A zero time step counts as failure too, as does a missing frame time, which reads as step 0.
  if (empty || !BoxesOverlap(boxMin, boxMax, lo, hi) || step == 0.0) {
    SetState(kStateDataReady, false);
    boundsFailed_ = true;
    return;
  }
  // With cell 10, margin 50 and a container of 0 to 200, the walls reach -10 to 210. A scene box
  // of 30 to 180 grows to -20 and 230 and is clamped to -10 and 210.
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(lo[a] - margin_, boxMin[a]);
    hi[a] = std::min(hi[a] + margin_, boxMax[a]);
    // These two lines keep at least one cell per axis. If the scene box only touches the low wall
    // at -10 with no margin, lo and hi are both -10, and hi moves to 0; at the high wall lo moves
    // down instead.
    hi[a] = std::max(hi[a], boxMin[a] + cell);
    lo[a] = std::min(lo[a], hi[a] - cell);
  }
  // A played frame's grids go back onto the cells they were recorded on, to the last bit.
  if (HasState(kStateLoadedFromCache) && cachedDomain_.valid && domain)
    GridBoundsOfPlacement(cachedDomain_.placement, domain->cellSize, domain->spacing, lo, hi);
  min = lo;
  max = hi;
  boundsFailed_ = false;
  SetState(kStateDataReady, true);
}

// Sizes the grids to the box from ExtendBounds. A failed fit frees everything, while a solver that
// is not ready returns false untouched.
bool FluidSolver::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  auto fail = [this] {
    FreeData(true);
    SetState(kStateDataReady, false);
    return false;
  };
  // A solver whose bounds stage failed waits for the next one that succeeds, keeping its data.
  if (!HasState(kStateDataReady)) return false;
  const EGrid<double, double>* u = velocity_.GetGrid(0);
  const GridSpace* domain = GetSceneSettings();
  // Copied by value, since the fit that follows may change the grid's own placement and the two
  // have to be compared.
  const GridSpace before = u ? u->placement : (domain ? *domain : GridSpace{});
  if (!velocity_.FitToBounds(min, max)) return fail();
  const bool cached = HasState(kStateLoadedFromCache);
  // Execute skips the pressure stage for a frame loaded from the cache, so the projection's data
  // is not needed.
  if (cached) projection_.FreeData(true);
  u = velocity_.GetGrid(0);
  const GridSpace& now = u->placement;
  // A played frame fits the source too: its cache holds the expansion the last step left.
  if (before.HasPlacement(now.resolution, now.size, now.cellSize, now.origin)) {
    // The cells have not moved, so the boundary keeps its fit and only a missing divergence source
    // is made.
    if (divergence_.GetGrid(0)) return true;
    return FitDivergenceSource(min, max) || fail();
  }
  if (!boundary_.FitToBounds(min, max)) return fail();
  // The fraction sets measure the boundary only while it is ready; freeing all its data (an empty
  // scene box) cleared that, and only a fit gives it back.
  boundary_.SetState(kStateDataReady, true);
  // fail() returns false, so the expression is true only when the fit succeeded.
  return FitDivergenceSource(min, max) || fail();
}

// An existing source keeps the expansion it carries to the next pressure solve; only a newly made
// grid is reset. Whether one existed must therefore be asked before the fit.
bool FluidSolver::FitDivergenceSource(const Vec3D<double>& min, const Vec3D<double>& max) {
  const bool hadGrid = divergence_.GetGrid(0) != nullptr;
  divergence_.SetValueRange(kLowest, kLargest);
  if (!divergence_.FitToBounds(min, max)) return false;
  if (!hadGrid) divergence_.Reset();
  SetState(kStateDataReady, true);
  return true;
}

// Sums the squares of each component's largest magnitude. Peaks of 3, 4 and 0 give 25, which no
// cell's squared speed exceeds even if the peaks lie in different cells.
void FluidSolver::UpdateValueRange() {
  double bound = 0.0;
  for (int c = 0; c < 3; ++c) {
    const double m = LargestMagnitude(velocity_.GetGrid(c));
    bound += m * m;
  }
  // A field at rest says nothing of the speed to come: the bound stays (the reset bound until the
  // flow starts), so that a frame played from a cache leaves the bound its simulation left, whether
  // or not the solver was measured in that frame.
  if (bound == 0.0) return;
  speedBound_ = std::max(bound, kLeastSpeedBound);
}

void FluidSolver::CloseFractionWalls() {
  fractions_.CloseDomainWallsX(Grid_VolumeFractions::kWallsBoth, sideMask_);
  fractions_.CloseDomainWallsY(Grid_VolumeFractions::kWallsBoth, sideMask_);
  fractions_.CloseDomainWallsZ(Grid_VolumeFractions::kWallsBoth, sideMask_);
}

// Finds the inclusive index box of the cells with negative solid values. It starts inverted, so
// without such cells, or without a grid, max stays at -1, below min. Cells (2,3,1) and (5,3,4)
// give exactly those two corners.
void FluidSolver::RecordSolidBox() {
  const EGrid<double, double>* g = boundary_.GetSolidGrid();
  solidMin_ = g ? g->Resolution() : VecInt3D{};
  solidMax_ = VecInt3D{-1, -1, -1};
  if (!g || !g->cells) return;
  for (LONG k = 0; k < g->nz; ++k)
    for (LONG j = 0; j < g->ny; ++j)
      for (LONG i = 0; i < g->nx; ++i)
        if (g->At(i, j, k) < 0.0) {
          const VecInt3D c{i, j, k};
          for (int a = 0; a < 3; ++a) {
            solidMin_[a] = std::min(solidMin_[a], c[a]);
            solidMax_[a] = std::max(solidMax_[a], c[a]);
          }
        }
}

void FluidSolver::Prepare(int flags) {
  if (!HasState(kStateDataReady) || !scene_) return;
  switch (scene_->GetStage()) {
    case kStageEmitters:
      // The pool takes its resolution from the velocity grid, so FitToBounds must have run before
      // this stage.
      CreateThreads();
      boundary_.Prepare(0);
      fractions_.Prepare(0);
      // The walls are closed here as well, because Execute may find the boundary unchanged and
      // skip its own pass.
      if (fractions_.HasState(kStateDataReady)) CloseFractionWalls();
      break;
    case kStageForcesEmission: forces_.Prepare(0); break;
    default: break;
  }
}

void FluidSolver::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || !IsDirty() || !pool_ || !scene_) return;
  switch (scene_->GetStage()) {
    case kStageEmitters:
      // A boundary that is neither dirty nor facing a changed scene time keeps its last
      // measurement.
      if (boundary_.HasSolidGrid() && (boundary_.IsDirty() || scene_->HasSceneState(kSceneTimeChanged))) {
        boundary_.Reset();
        // The fractions are measured from the boundary, so the boundary has to be complete first.
        pool_->RunOnce(&boundary_);
        pool_->RunOnce(&fractions_);
        // The fraction pass measures every face again, the closed walls included.
        if (fractions_.HasState(kStateDataReady)) CloseFractionWalls();
        boundary_.SetState(kStateDirty | kStateMarked, false);
        RecordSolidBox();
        IsSceneStopping();
      }
      break;
    case kStageForcesEmission: ApplyGridForces(); break;
    case kStagePressure:
      if (HasState(kStateLoadedFromCache)) break;
      // The constraint is prepared before both steps because SolvePressure runs its prepared jobs.
      // Viscosity goes first so that the projection works on the velocities it leaves.
      constraint_.Prepare(0);
      ApplyViscosity();
      SolvePressure(true);
      break;
    default: break;
  }
}

void FluidSolver::Finish() {
  if (!scene_) return;
  switch (scene_->GetStage()) {
    case kStageEmitters:
      if (HasState(kStateDataReady)) boundary_.Finish();
      break;
    case kStageForcesEmission:
      if (HasState(kStateDataReady)) forces_.Finish();
      break;
    // Not tied to the ready state, so the pool is also stopped for a solver whose bounds failed.
    case kStageFlip: StopThreads(); break;
    default: break;
  }
}

bool FluidSolver::ApplyGridForces() {
  if (pool_) pool_->RunJobs(forces_);
  return true;
}

bool FluidSolver::ApplyViscosity() {
  if (!pool_ || !pool_->IsReady() || !viscosity_.IsNonZeroOrLinked()) return true;
  viscosity_.Reset();
  // Factor 0 stops the flow along closed walls, giving the viscous step no-slip borders.
  SetWallVelocities(0.0);
  viscosityFractions_.Prepare(0);
  // Without a surface (a gas) the set has nothing to measure: every fraction then reads 1.
  const bool measured = viscosityFractions_.HasState(kStateDataReady);
  if (measured) pool_->RunOnce(&viscosityFractions_);
  viscosity_.SetFractions(measured ? &viscosityFractions_ : nullptr);
  pool_->RunStepsOnPool(viscosity_);
  return true;
}

// Projects the velocity between two passes of wall values and constraints. The second pass is
// needed because projection and extrapolation have since changed the layers next to the walls.
bool FluidSolver::SolvePressure(bool withExtrapolation) {
  if (!pool_ || !pool_->IsReady()) return true;
  // Without viscosity the walls are free slip until the projection; a viscous step left them
  // without slip.
  const bool viscous = viscosity_.IsPositiveOrLinked();
  if (!viscous) {
    SetWallVelocities(1.0);
    pool_->RunJobs(constraint_);
  } else {
    SetWallVelocities(0.0);
    pool_->RunPreparedJobs(constraint_);
  }
  pool_->RunStepsOnPool(projection_);
  if (withExtrapolation) {
    extrapolation_.NextIteration();
    extrapolation_.Prepare(0);
    extrapolation_.SetIterationIndex(-1);
    // Each velocity component is extrapolated by its own run over the pool, with the active grid
    // selected beforehand.
    for (std::int32_t c = 0; c < 3; ++c) {
      extrapolation_.SetActiveGrid(c);
      pool_->RunJobs(extrapolation_);
    }
    extrapolation_.Finish();
  }
  // The factor along the walls swaps after the projection: without viscosity it goes from 1 to 0,
  // with positive viscosity from 0 to 1.
  SetWallVelocities(viscosity_.IsNonZeroOrLinked() ? 1.0 : 0.0);
  pool_->RunPreparedJobs(constraint_);
  // The expansion has been used by this solve; left in place, it would count again in the next
  // one.
  divergence_.Reset();
  return true;
}

// A running pool is ended before it is destroyed. The ready state is cleared even if there was no
// pool, so callers cannot go on working without a new bounds stage.
void FluidSolver::StopThreads() {
  if (pool_) {
    if (pool_->IsRunning()) pool_->End(TRUE);
    pool_.reset();
  }
  SetState(kStateDataReady, false);
}

void FluidSolver::CreateThreads() {
  if (!HasState(kStateDataReady)) return;
  const EGrid<double, double>* u = velocity_.GetGrid(0);
  // The old pool goes before the grid check, so a solver without a velocity grid is left with none
  // and Execute returns early.
  pool_.reset();
  if (!u) return;
  pool_ = std::make_unique<Pool>();
  pool_->Configure(nullptr, u->Resolution(), FALSE, {}, {}, scene_ ? scene_->GetThreadCount() : 1, TRUE);
}

// Tests for a position more than one cell away from every side of the grid, in the grid's scaled
// units. With sides at 0 and 100 and cell 10, 10.5 is inside while 10 and 90 are not.
bool FluidSolver::IsInsideInterior(const Vec3D<double>& position) const {
  const EGrid<double, double>* u = velocity_.GetGrid(0);
  const GridSpace* domain = GetSceneSettings();
  if (!u || !domain) return false;
  const double cell = static_cast<double>(domain->cellSize);
  const GridSpace& s = u->placement;
  for (int a = 0; a < 3; ++a)
    if (!(s.scaledOrigin[a] + cell < position[a] && position[a] < s.scaledMax[a] - cell)) return false;
  return true;
}

void FluidSolver::ExposeGrids(GridVisitor& visitor) const {
  static const char* const kFaces[3] = {"u faces", "v faces", "w faces"};
  for (std::int32_t c = 0; c < 3; ++c)
    if (const EGrid<double, double>* g = velocity_.GetGrid(c); g && g->HasCells()) visitor.Visit(kFaces[c], *g);
}

// Fills the outermost layers of each velocity grid from the layer next to them. For flow along a
// closed wall, factor 1 lets it slip freely and 0 stops it; flow along an open side is left alone.
void FluidSolver::SetWallVelocities(double factor) {
  // Side bits of the low and high side of each axis.
  const std::uint8_t low[3] = {GridBoundary::kSideLowX, GridBoundary::kSideLowY, GridBoundary::kSideLowZ};
  const std::uint8_t high[3] = {GridBoundary::kSideHighX, GridBoundary::kSideHighY, GridBoundary::kSideHighZ};
  auto closed = [this](std::uint8_t bit) { return (sideMask_ & bit) != 0; };
  for (int c = 0; c < 3; ++c) {
    EGrid<double, double>* g = velocity_.GetGrid(c);
    if (!g || !g->cells) continue;
    const VecInt3D n = g->Resolution();
    // With fewer than three layers the inner layer of one side would be the border of the other.
    if (n.x < 3 || n.y < 3 || n.z < 3) continue;
    for (const bool upper : {false, true}) {
      for (int a = 0; a < 3; ++a) {
        const std::uint8_t bit = upper ? high[a] : low[a];
        const LONG border = upper ? n[a] - 1 : 0, inner = upper ? n[a] - 2 : 1;
        VecInt3D lo, hi = n;
        if (a == c) {
          // Flow through a closed side is zeroed on the inner layer first, so the copy that
          // follows makes the border zero too. An open side just repeats its inner value: with 8
          // layers, layer 0 takes layer 1 and layer 7 takes layer 6.
          if (closed(bit)) CopyLayer(*g, a, inner, inner, 0.0, lo, hi);
          CopyLayer(*g, a, border, inner, 1.0, lo, hi);
          continue;
        }
        if (!closed(bit)) continue;
        // u on the y sides leaves its two outermost x layers at either end alone.
        if (c == 0 && a == 1) {
          // With n.x = 10 this writes layers 2 to 7.
          lo.x = 2;
          hi.x = n.x - 2;
        }
        CopyLayer(*g, a, border, inner, factor, lo, hi);
      }
    }
  }
}

void FluidSolver::DigestKept(StateDigest& digest) const {
  GridDigest grids(digest);
  // The qualified call uses this class's own list of grids, even where a subclass overrides it.
  FluidSolver::ExposeGrids(grids);
  // The expansion the last step left for the next pressure solve; none left and no grid are alike.
  if (const auto* d = divergence_.GetGrid(0);
      d && d->HasCells() && std::any_of(d->cells, d->cells + d->count, [](double v) { return v != 0.0; }))
    grids.Visit("divergence source", *d);
  // The bound belongs to the carried state because UpdateValueRange keeps the old value while the
  // field is at rest.
  digest.Add(speedBound_);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
