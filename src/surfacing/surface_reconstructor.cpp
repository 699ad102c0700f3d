/*
 * Turns the particles of one type into an implicit grid, at most once per dirty frame.
 * ReadParameters derives the cell size and ResolveLinks finds the inputs; Prepare then weighs the
 * particles, places the grid and makes the evaluator, Execute fills it in z layers on worker
 * threads, and Finish takes the grid over. The steps share weights_, the placement members and
 * evaluator_, so they rely on that order. Whenever Prepare gives up, it leaves no evaluator and no
 * ready state, which makes Execute do nothing and Finish replace the previous grid with null.
 */
#include "surfacing/surface_reconstructor.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "constraints/constraint.h"
#include "core/grid_budget.h"
#include "core/grid_sampling.h"
#include "core/kernel_object.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "emitters/particle_source_readers.h"
#include "fluids/water_solver.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr LONG kCentreProperty = 29;
constexpr LONG kSecondPositionProperty = 48;

// Both snap to whole multiples of the cell, also below zero: with a cell of 0.25, SnapDown(-0.3)
// gives -0.5 and SnapUp(0.3) gives 0.5. The cell must be above 0.
double SnapDown(double v, double cell) { return std::floor(v / cell) * cell; }
double SnapUp(double v, double cell) { return std::ceil(v / cell) * cell; }

Vec3D<double> SourcePosition(const TolumParticle& p, LONG property) {
  if (property == ParticlePropertyId::Position) return p.GetPosition();
  Vec3D<double> out;
  return p.GetVector(out, p.GetPosition(), property);
}

}  // namespace

SurfaceReconstructor::SurfaceReconstructor(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageReconstruction, kPriority);
}

// A source group that is the other object's own particles_ is redirected to this object's copy;
// keeping the pointer would tie the copy to the other object's lifetime. Links to scene objects
// are shared. The evaluator, its filter record and the layer queue stay at their defaults, so a
// copy cannot continue a fill that is under way.
SurfaceReconstructor::SurfaceReconstructor(const SurfaceReconstructor& other)
    : iObject(other),
      iCarriedState(other),
      constraints_(other.constraints_),
      sourceGroup_(other.sourceGroup_ == &other.particles_ ? &particles_ : other.sourceGroup_),
      solver_(other.solver_),
      kernel_(other.kernel_),
      particleType_(other.particleType_),
      method_(other.method_),
      positionSource_(other.positionSource_),
      renderOnly_(other.renderOnly_),
      levelSetDepth_(other.levelSetDepth_),
      densityLimit_(other.densityLimit_),
      radiusScale_(other.radiusScale_),
      stored1018_(other.stored1018_),
      filter_(other.filter_),
      divisor_(other.divisor_),
      cellSize_(other.cellSize_),
      spacing_(other.spacing_),
      resolution_(other.resolution_),
      size_(other.size_),
      origin_(other.origin_),
      gridRequest_(other.gridRequest_),
      servedBox_(other.servedBox_),
      massWeighting_(other.massWeighting_),
      refine_(other.refine_),
      lowThreshold_(other.lowThreshold_),
      highThreshold_(other.highThreshold_),
      neighbourMinimum_(other.neighbourMinimum_),
      radiusFactor_(other.radiusFactor_),
      anisotropy_(other.anisotropy_),
      weights_(other.weights_),
      implicitGrid_(other.implicitGrid_ ? GridD::Clone(*other.implicitGrid_) : nullptr),
      madeFrom_(other.madeFrom_),
      cacheDomain_(other.cacheDomain_) {
  // The factory copied with weights_ still belongs to the other object's particles, so it is
  // looked up again in this object's own.
  if (weights_.factory && other.sourceGroup_ == &other.particles_) weights_.factory = particles_.GetFactory(particleType_);
}

// The two owned pointers are freed differently: the evaluator comes from plain new, while the grid
// goes back through gDelete.
SurfaceReconstructor::~SurfaceReconstructor() {
  delete evaluator_;
  gDelete(implicitGrid_);
}

bool SurfaceReconstructor::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  renderOnly_ = handle_.GetBool(kParamRenderOnly, false);
  particleType_ = handle_.GetLong(kParamParticleType, 0);
  method_ = handle_.GetLong(kParamMethod, 0);
  levelSetDepth_ = handle_.GetDouble(kParamLevelSetDepth, 0.0);
  densityLimit_ = handle_.GetDouble(kParamDensityLimit, 0.0);
  radiusScale_ = handle_.GetDouble(kParamRadiusScale, 0.0);
  divisor_ = handle_.GetDouble(kParamDivisor, 1.0);
  positionSource_ = handle_.GetLong(kParamPositionSource, 0);
  massWeighting_ = handle_.GetBool(kParamMassWeighting, false);
  refine_ = handle_.GetBool(kParamRefine, false);
  lowThreshold_ = handle_.GetDouble(kParamLowThreshold, 0.0);
  highThreshold_ = handle_.GetDouble(kParamHighThreshold, 1.05);
  filter_ = handle_.GetBool(kParamFilter, false);
  stored1018_ = handle_.GetDouble(kParamStored, 4.0);
  anisotropy_.mode = handle_.GetLong(kParamAnisotropyMode, 0);
  anisotropy_.maximumRatio = handle_.GetDouble(kParamAnisotropyRatio, 4.0);
  neighbourMinimum_ = handle_.GetLong(kParamNeighbourMinimum, 1);
  anisotropy_.minimumNeighbours = neighbourMinimum_;
  anisotropy_.maximumNeighbours = handle_.GetLong(kParamAnisotropyNeighbours, 100);
  radiusFactor_ = handle_.GetDouble(kParamRadiusFactor, 3.0);
  anisotropy_.radius = radiusFactor_;
  anisotropy_.velocityScale = handle_.GetDouble(kParamAnisotropyScale, 1.0);
  const GridSpace* domain = GetSceneSettings();
  // Zero marks a cell size that could not be derived, for want of scene settings or a usable
  // divisor; Prepare and ComputeGridPlacement stop on it. Otherwise a scene cell of 10 with
  // divisor 2 gives cells of 5 and half the spacing.
  cellSize_ = 0.0f;
  spacing_ = Vec3D<double>();
  if (domain && DivisorUsable()) {
    cellSize_ = float(double(domain->cellSize) / divisor_);
    spacing_ = domain->spacing / divisor_;
  }
  anisotropy_.factor = cellSize_;
  return true;
}

// Guards the divisions in ReadParameters: zero, negative values, infinity and NaN all fail.
bool SurfaceReconstructor::DivisorUsable() const { return std::isfinite(divisor_) && divisor_ > 0.0; }

// Values of the position source other than 1 and 2 fall back to the plain position. The placement
// and the evaluator both use this property, so the grid encloses the points it is filled from.
LONG SurfaceReconstructor::GetPositionProperty() const {
  if (positionSource_ == 1) return kCentreProperty;
  if (positionSource_ == 2) return kSecondPositionProperty;
  return ParticlePropertyId::Position;
}

bool SurfaceReconstructor::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* group = handle_.GetObjectLink(kParamGroup, doc);
  if (!group) return false;
  // The group may stay null here, because the link is not a particle group of the scene or because
  // render-only is set outside a render. That is no failure: Prepare then tries to read particles
  // from the linked host object.
  sourceGroup_ = nullptr;
  if (!renderOnly_ || scene_->IsRendering())
    sourceGroup_ = dynamic_cast<ParticleGroup*>(FindInScene(scene_, group, kCategoryParticle));
  solver_ = nullptr;
  BaseObject* container = handle_.GetObjectLink(kParamContainer, doc);
  // Containers of other types are ignored, which leaves solver_ null; FindServedBox then looks for
  // the liquids through their group lists.
  if (container && (container->GetType() == kLiquidContainer || container->GetType() == kViscousContainer))
    solver_ = FindSolverObject(scene_, container);
  kernel_ = nullptr;
  if (BaseObject* k = handle_.GetObjectLink(kParamKernel, doc))
    kernel_ = dynamic_cast<Kernel<double>*>(FindSettingsObject(scene_, k));
  constraints_.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints)) CollectConstraints(scene_, list, constraints_);
  return true;
}

void SurfaceReconstructor::ReleaseLinks() {
  constraints_.clear();
  // The object's own particles are a member and not a link, so that pointer survives; Finish
  // clears it.
  if (sourceGroup_ != &particles_) sourceGroup_ = nullptr;
  solver_ = nullptr;
  kernel_ = nullptr;
  iObject::ReleaseLinks();
}

void SurfaceReconstructor::SyncDirtyState() {
  iObject::SyncDirtyState();
  // An object already dirty needs no further reason to run, so the tests below are skipped.
  if (IsDirty()) return;
  if ((scene_ && scene_->HasSceneState(kSceneTimeChanged)) || (kernel_ && kernel_->IsDirty()) ||
      AnyObjectDirty(constraints_))
    MarkDirty(false);
}

// Takes ownership of the grid. Passing the grid already held does nothing, since it would
// otherwise be deleted and then kept. The source group is forgotten because this grid was not
// reconstructed from it.
void SurfaceReconstructor::AdoptCachedGrid(GridD* grid) {
  if (!grid || grid == implicitGrid_) return;
  gDelete(implicitGrid_);
  implicitGrid_ = grid;
  madeFrom_ = nullptr;
}

bool SurfaceReconstructor::IsHeld(const std::vector<HeldState>& held) const {
  return HoldsState(held, this) || (madeFrom_ && HoldsState(held, madeFrom_, particleType_));
}

bool SurfaceReconstructor::CanRun() const { return IsDirty() && !HasState(kStateLoadedFromCache); }

void SurfaceReconstructor::Prepare(int) {
  if (!CanRun()) return;
  // An evaluator can be left from a frame that never reached Finish. Dropping it and the ready
  // state first means that each early return below leaves nothing for Execute to fill.
  delete evaluator_;
  evaluator_ = nullptr;
  SetState(kStateDataReady, false);
  // A divisor so large that the cell size is no longer a number above 0 asks for endless cells.
  const GridSpace* domain = GetSceneSettings();
  // The quotient is narrowed to float, so a huge divisor underflows: 10 / 1e60 is 1e-59, which
  // becomes 0. That case is reported, whereas a missing domain or an unusable divisor ends
  // silently in the next test.
  if (DivisorUsable() && !(cellSize_ > 0.0f) && domain && domain->cellSize > 0.0f)
    ReportValueTooLarge(*this, kParamDivisor, divisor_, "the implicit grid");
  if (!DivisorUsable() || !(cellSize_ > 0.0f)) return;
  if (!sourceGroup_) {
    BaseObject* source = scene_ ? handle_.GetObjectLink(kParamGroup, scene_->GetDocument()) : nullptr;
    BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
    const double fps = doc ? double(doc->GetFps()) : 0.0;
    if (!source || !ReadParticlesFromSource(doc, fps, source, particleType_, particles_, true, nullptr)) return;
    // From here on, sourceGroup_ pointing at particles_ marks an import from a host object.
    // Finish, ReleaseLinks, FindServedBox and the copy constructor test for it.
    sourceGroup_ = &particles_;
    particles_.MarkNeighbourTreeDirty(particleType_);
    particles_.UpdateValueRange();
  }
  ParticleFactory* factory = sourceGroup_->GetFactory(particleType_);
  if (!factory) return;
  weights_ = WeightRecord{};
  // Must be set before the next two calls, as both take their particles from this record.
  weights_.factory = factory;
  WeighParticles();
  ComputeGridPlacement();
  const std::int32_t count = factory->GetFirstCellCount();
  if (count <= 0 || weights_.taking <= 0) return;
  // No particle inside the liquid it serves: nothing to reconstruct.
  if (servedBox_ && !gridRequest_.Cells()) return;
  // The budget is asked before the evaluator allocates its grid, with the request that
  // ComputeGridPlacement has just worked out.
  if (!AdmitGrid(*this, "implicit grid", gridRequest_)) return;
  // The record is a member because the evaluator receives its address and goes on working in
  // Execute, after Prepare has returned.
  filterRecord_ = KdPointFilter{};
  filterRecord_.count = weights_.taking;
  filterRecord_.particles = factory;
  // With 1000 slots and 40 left out, taking is 960 and the filter is passed. When nothing is left
  // out the filter is null; this covers the case without filter_, where WeighParticles does not
  // touch the surface marks and they may be old.
  const bool all = weights_.taking >= count;
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  evaluator_ = new (std::nothrow) PointsToImplicitGrid(factory, all ? nullptr : &filterRecord_, count, 0, resolution_,
                                                       size_, double(cellSize_), origin_, kLeafSize, threads,
                                                       kNeighbourLimit, GetPositionProperty(),
                                                       scene_ ? scene_->GetExecutingThread() : nullptr);
  // The nothrow new yields null when the object itself cannot be allocated; HasGrid covers an
  // evaluator that exists without its grid.
  if (!evaluator_ || !evaluator_->HasGrid()) {
    ReportAllocationFailure(*this, "implicit grid", gridRequest_);
    delete evaluator_;
    evaluator_ = nullptr;
    return;
  }
  evaluator_->radiusFactor = radiusFactor_;
  evaluator_->radiusScale = radiusScale_;
  evaluator_->minimumNeighbours = neighbourMinimum_;
  evaluator_->massWeighting = massWeighting_;
  evaluator_->refine = refine_;
  evaluator_->lowThreshold = lowThreshold_;
  evaluator_->highThreshold = highThreshold_;
  evaluator_->kernel = kernel_;
  evaluator_->mode = method_;
  // Set last, once the evaluator has its settings, because Execute starts on this state.
  SetState(kStateDataReady, true);
}

void SurfaceReconstructor::WeighParticles() {
  ParticleFactory* factory = weights_.factory;
  const std::int32_t count = factory ? factory->GetFirstCellCount() : 0;
  // Starts from every slot and is counted down for empty slots and excluded particles.
  weights_.taking = count;
  weights_.densityLimit = densityLimit_;
  const auto* owner = dynamic_cast<iFluidStepOwner*>(solver_);
  weights_.surface = owner ? owner->GetSurfaceGrid() : nullptr;
  // With a surface grid the depth is measured in that grid's cells: a cell size of 10 and a depth
  // of 0.5 give a threshold of -5.
  weights_.negativeDepth =
      weights_.surface ? -(double(weights_.surface->placement.cellSize) * levelSetDepth_) : -levelSetDepth_;
  // Without the filter every particle takes part, whatever the constraints answer.
  if (!filter_ || count <= 0) return;
  PrepareConstraints(constraints_, this);
  // The chain weighs a run of particles at a time; classifying touches only flags, which no
  // position constraint reads, so the weights are those of one particle at a time.
  constexpr std::int32_t kRun = 256;
  std::array<TolumParticle*, kRun> run;
  std::array<Vec3D<double>, kRun> positions;
  std::array<double, kRun> w;
  std::array<std::uint8_t, kRun> passed;
  // Runs start at 0, 256 and 512 for 600 particles, the last holding up to 88. Empty slots are not
  // stored, so n can be smaller than the run and the arrays stay packed.
  for (std::int32_t start = 0; start < count; start += kRun) {
    std::int32_t n = 0;
    for (std::int32_t i = start; i < std::min(count, start + kRun); ++i) {
      TolumParticle* p = factory->GetParticle(i);
      if (!p) {
        --weights_.taking;
        continue;
      }
      run[n] = p;
      positions[n] = p->GetPosition();
      w[n++] = 1.0;
    }
    EvaluateConstraintRun(this, constraints_, {positions.data(), std::size_t(n)}, {w.data(), std::size_t(n)},
                          {passed.data(), std::size_t(n)}, 0);
    for (std::int32_t k = 0; k < n; ++k) ClassifyParticle(*run[k], w[k]);
  }
  // Closes what PrepareConstraints opened; the early return above comes before both calls.
  FinishConstraints(constraints_);
}

// The weight counts as a yes or no: exactly 0 excludes, while 0.2 takes part as fully as 1. Call
// it once per particle after taking was set to the full count, since each exclusion lowers that
// count by one.
void SurfaceReconstructor::ClassifyParticle(TolumParticle& particle, double w) {
  // A limit of 1 or more switches this test off, as densities are capped at 1. With a limit of
  // 0.5, a density of 0.8 excludes and 0.5 itself does not. A particle without scalars counts as
  // density 0.
  if (weights_.densityLimit < 1.0) {
    const double density =
        particle.GetScalars().empty() ? 0.0 : std::min(particle.GetScalar(0.0, ParticlePropertyId::Density), 1.0);
    if (density > weights_.densityLimit) w = 0.0;
  }
  bool excluded = w == 0.0;
  const GridD* surface = weights_.surface;
  // A depth of 0 skips the level-set test, and a particle outside the surface grid's box keeps its
  // place, as there is nothing to sample there.
  if (!excluded && weights_.negativeDepth != 0.0 && surface && surface->HasCells()) {
    const GridSpace& s = surface->placement;
    const Vec3D<double>& p = particle.GetPosition();
    bool inside = true;
    for (int a = 0; a < 3; ++a) inside = inside && s.scaledOrigin[a] <= p[a] && p[a] < s.scaledMax[a];
    if (inside) {
      // Samples sit at cell centres, hence the half: a point 25 units from the origin with cells
      // of 10 lies at 2.5 cells, which is sample 2 exactly. With a threshold of -5, a sampled -7
      // excludes the particle and -3 keeps it.
      const Vec3D<double> c = Mul(p - s.scaledOrigin, s.invCellSize) - Vec3D<double>(0.5, 0.5, 0.5);
      excluded = surface->SampleSmooth(c.x, c.y, c.z) < weights_.negativeDepth;
    }
  }
  if (excluded) {
    particle.flags &= std::uint16_t(~ParticleFlag::Surface);
    --weights_.taking;
  } else {
    particle.flags |= ParticleFlag::Surface;
  }
}

bool SurfaceReconstructor::FindServedBox(Vec3D<double>& lo, Vec3D<double>& hi, std::string& name) const {
  // Widens lo and hi to contain this solver's box, and leaves them alone when the object is not a
  // fluid solver. The first solver with a nonempty host name supplies the name.
  auto take = [&](const iBase* obj) {
    const auto* solver = dynamic_cast<const FluidSolver*>(obj);
    if (!solver) return false;
    const Vec3D<double> a = solver->GetBoxMinimum(), b = a + solver->GetBoxSize();
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], a[i]);
      hi[i] = std::max(hi[i], b[i]);
    }
    if (name.empty() && solver->GetHostObject()) name = solver->GetHostObject()->GetName().Std();
    return true;
  };
  // An inverted infinite box lets the first solver's box replace it whole. It stays inverted when
  // false is returned, so the result has to be checked before use.
  lo = Vec3D<double>(HUGE_VAL, HUGE_VAL, HUGE_VAL);
  hi = -lo;
  name.clear();
  // A linked solver decides alone: if it is not a fluid solver the answer is false, without a
  // search through the groups.
  if (solver_) return take(solver_);
  // Without a linked container: the liquids that move the source group, by their group lists (the
  // solvers let go of their links before the visual pass).
  bool any = false;
  if (scene_ && sourceGroup_ && sourceGroup_ != &particles_)
    for (const auto& [host, obj] : scene_->GetContainer(kCategorySolver)) {
      auto* liquid = dynamic_cast<WaterSolver*>(obj);
      if (!liquid || !liquid->IsEnabledState()) continue;
      std::vector<iBase*> groups;
      CollectParticleGroups(scene_, liquid->GetHandle().GetInExclude(WaterSolver::kParamGroups), groups);
      // take runs before any is tested; the other way round, the short circuit would skip the
      // boxes of all liquids after the first.
      if (std::find(groups.begin(), groups.end(), static_cast<iBase*>(sourceGroup_)) != groups.end())
        any = take(liquid) || any;
    }
  return any;
}

void SurfaceReconstructor::ComputeGridPlacement() {
  // Cleared first, so that an early return leaves an empty request instead of the last frame's
  // placement.
  resolution_ = VecInt3D();
  size_ = origin_ = Vec3D<double>();
  gridRequest_ = GridRequest{};
  servedBox_ = false;
  const ParticleFactory* factory = weights_.factory;
  const GridSpace* domain = GetSceneSettings();
  if (!factory || !domain || !(cellSize_ > 0.0f)) return;
  const double voxel = double(domain->cellSize);
  // The margin follows the scene's voxel and not the divided cell, so a finer grid keeps the same
  // border: a voxel of 10 and a radius scale of 1 give 10 + 50 = 60.
  const double margin = voxel * radiusScale_ + double(float(voxel * 5.0f));
  // The grid serves the liquid's box: particles beyond it and its margin, however far, stay out.
  Vec3D<double> boxLo, boxHi;
  std::string served;
  servedBox_ = FindServedBox(boxLo, boxHi, served);
  const LONG property = GetPositionProperty();
  Vec3D<double> lo(HUGE_VAL, HUGE_VAL, HUGE_VAL), hi(-HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
  bool any = false;
  std::int64_t outside = 0;
  // Every particle inside the served box widens the bounds, including those that WeighParticles
  // excluded; the surface mark is not read here.
  const std::int32_t count = factory->GetFirstCellCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    const Vec3D<double> x = SourcePosition(*p, property);
    if (servedBox_) {
      bool in = true;
      // The borders count as inside. A NaN coordinate fails the comparisons and is counted as
      // outside.
      for (int a = 0; a < 3; ++a) in = in && boxLo[a] - margin <= x[a] && x[a] <= boxHi[a] + margin;
      if (!in) {
        ++outside;
        continue;
      }
    }
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], x[a]);
      hi[a] = std::max(hi[a], x[a]);
    }
    any = true;
  }
  if (outside > 0) {
    const BaseObject* host = GetHostObject();
    const std::string who = host ? host->GetName().Std() : GetName().Std();
    const std::string what = outside == 1 ? " particle lies outside \"" + served + "\" and is left"
                                          : " particles lie outside \"" + served + "\" and are left";
    GePrint(String((who + ": " + std::to_string(outside) + what + " out of the implicit grid").c_str()));
  }
  if (!any) return;
  const double cell = double(cellSize_);
  // Snapping ties the grid to multiples of the cell, so its nodes do not slide as particles move.
  // With a margin of 60 and cells of 5, particles from 12 to 33 give -48 to 93, snapped to -50 and
  // 95.
  for (int a = 0; a < 3; ++a) {
    lo[a] = SnapDown(lo[a] - margin, cell);
    hi[a] = SnapUp(hi[a] + margin, cell);
  }
  const GridPlacement placement = GridPlacementFromBounds(lo, hi, cellSize_, spacing_);
  resolution_ = placement.resolution;
  size_ = placement.size;
  origin_ = placement.origin;
  // Counted in 64 bits from the same box: a resolution that saturated is seen as too large.
  gridRequest_ = GridRequestFromBounds(lo, hi, cellSize_, 1, PointsToImplicitGrid::NodeRequest(VecInt3D()).cellBytes);
}

void SurfaceReconstructor::Execute(EvaluationThreadData&) {
  if (!HasState(kStateDataReady) || !CanRun() || !evaluator_ || !evaluator_->HasGrid()) return;
  ScalarGridControlThread<ScalarGridThread<SurfaceReconstructor>, MPdata> pool;
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  if (pool.Configure(this, evaluator_->GetGrid()->Resolution(), FALSE, VecInt3D(), VecInt3D(), threads, FALSE)) {
    // Queue numbers start at 0, while the region may start at a higher z. For a region from z 1 to
    // 41 the queue holds 40 layers, and number 0 fills z 1 to 2.
    layerBegin_ = std::int32_t(pool.GetRegionMin().z);
    layers_.Reset(std::int32_t(pool.GetRegionMax().z) - layerBegin_);
    // Raised before the workers start and lowered after they have finished, so that a direct call
    // of the slab operation outside this pass fills just the slab it is given.
    sharedLayers_ = true;
    pool.StartAndWait();
    sharedLayers_ = false;
  }
}

void SurfaceReconstructor::Execute(MPdata& slab) {
  if (!evaluator_) return;
  ImplicitGridWork work;
  // The run's stop is asked of the thread that executes the scene; the pool's own answers Escape.
  BaseThread* executing = scene_ ? scene_->GetExecutingThread() : nullptr;
  work.thread = executing ? executing : slab.parentThread;
  work.threadIndex = slab.threadIndex;
  // The x and y extent is kept for each layer; in the shared pass the z range is overwritten in
  // the loop below.
  work.begin = slab.slabStart;
  work.end = slab.slabEnd;
  if (!sharedLayers_) {
    evaluator_->FillRange(work);
    return;
  }
  // Each node's value does not depend on who fills it, so any split gives the same grid. A stop,
  // tested after each layer, leaves the rest: the frame it ends is given up.
  for (std::int32_t layer = layers_.Next(); layer >= 0; layer = layers_.Next()) {
    work.begin.z = layerBegin_ + layer;
    work.end.z = layerBegin_ + layer + 1;
    if (!evaluator_->FillRange(work)) return;
  }
}

void SurfaceReconstructor::Finish() {
  SetState(kStateDataReady, false);
  if (!CanRun()) return;
  // Has to be read before sourceGroup_ is cleared below. It stays null for imported particles and
  // for a frame that made no evaluator.
  madeFrom_ = evaluator_ && sourceGroup_ != &particles_ ? sourceGroup_ : nullptr;
  particles_.FreeData(true);
  if (sourceGroup_ == &particles_) sourceGroup_ = nullptr;
  anisotropy_.ClearData();
  // The previous grid is kept until this point, so readers earlier in the frame still see it.
  gDelete(implicitGrid_);
  // The grid is taken out of the evaluator before that is deleted, and this object owns it from
  // then on.
  implicitGrid_ = evaluator_ ? evaluator_->ReleaseGrid() : nullptr;
  delete evaluator_;
  evaluator_ = nullptr;
}

double SurfaceReconstructor::SampleField(double x, double y, double z) const {
  return implicitGrid_ && implicitGrid_->HasCells() ? implicitGrid_->SampleSmooth(x, y, z) : 0.0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
