#include "fluids/water_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/grid_budget.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr double kLowest = std::numeric_limits<double>::lowest();

// A placement in simulation units, where particles live: the sort and the transfer compare
// particle positions with its origin and spacing.
GridSpace SimulationPlacement(const GridSpace& g) {
  GridSpace s;
  s.Setup(g.resolution, g.indexExtent, g.cellSize, g.scaledOrigin);
  return s;
}

}  // namespace

WaterSolver::SurfaceChannel::SurfaceChannel(BaseObject* host, TolumScene* scene) : ScalarChannelD(host, scene) {
  kind_ = kSurfaceGridId;
  SetValueRange(kLowest, kFarOutside);
  SetInitialValue(kFarOutside);
}

WaterSolver::WaterSolver(BaseObject* host, TolumScene* scene)
    : FluidSolver(host, scene),
      flip_(host, scene),
      surface_(host, scene),
      levelset_(host, scene),
      freeSurface_(host, scene) {
  SetClassDefaults(FluidSolver::kStageMask | kLiquidStages, kPriority);
  RepointSteps();
}

WaterSolver::WaterSolver(const WaterSolver& other)
    : FluidSolver(other),
      iFlipTransferOwner(other),
      iParticleLevelsetOwner(other),
      groups_(other.groups_),
      sort_(other.sort_),
      flip_(other.flip_),
      surface_(other.surface_),
      levelset_(other.levelset_),
      freeSurface_(other.freeSurface_),
      refreshCached_(other.refreshCached_),
      groupsPlayed_(other.groupsPlayed_),
      fieldFromCache_(other.fieldFromCache_) {
  // The copied sort still lists the source's groups.
  if (sort_.sortedList) sort_.sortedList = &groups_;
  RepointSteps();
}

WaterSolver::~WaterSolver() = default;

void WaterSolver::RepointSteps() {
  flip_.SetOwner(this);
  levelset_.SetOwner(this);
  freeSurface_.SetOwner(this);
}

void WaterSolver::Reset() {
  FluidSolver::Reset();
  surface_.Reset();
  sort_.Clear(true);
  flip_.Reset();
  freeSurface_.Reset();
}

void WaterSolver::SyncDirtyState() {
  FluidSolver::SyncDirtyState();
  groupsPlayed_ = false;
  for (const ParticleGroup* group : groups_) groupsPlayed_ = groupsPlayed_ || group->HasState(kStateLoadedFromCache);
  if (groupsPlayed_) {
    fieldFromCache_ = true;
    return;
  }
  if (!fieldFromCache_) return;
  // The first step after played frames takes its length from the particles, as the grid they
  // were played without would have given it: the largest magnitude per axis.
  Vec3D<double> largest;
  for (const ParticleGroup* group : groups_) {
    const ParticleFactory* f = group->GetFactoryConst(HybridFlip::kLiquidType);
    const std::int32_t n = f ? f->LiveCount() : 0;
    for (std::int32_t i = 0; i < n; ++i)
      if (const TolumParticle* p = f->GetParticle(i))
        for (int a = 0; a < 3; ++a) largest[a] = std::max(largest[a], std::fabs(p->velocity[a]));
  }
  SetSquaredSpeedBound(largest.x * largest.x + largest.y * largest.y + largest.z * largest.z);
}

void WaterSolver::FreeData(bool all) {
  if (all) FluidSolver::FreeData(all);
  surface_.FreeData(all);
  flip_.FreeData(all);
  freeSurface_.FreeData(all);
  sort_.Clear(false);
}

void WaterSolver::UpdateValueRange() {
  if (!GetVelocityChannel()->HasState(kStateDataReady)) return;
  FluidSolver::UpdateValueRange();
  // A grid cache that plays the solver gave back the field itself.
  if (HasState(kStateLoadedFromCache)) fieldFromCache_ = false;
}

bool WaterSolver::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  // A failed bounds stage keeps the data until a stage succeeds, as for the gas.
  if (!FluidSolver::FitToBounds(min, max)) return false;
  const EGrid<double, double>* u = GetVelocityChannel()->GetGrid(0);
  if (groups_.empty() || !u) {
    FreeData(true);
    SetState(kStateDataReady, false);
    return false;
  }
  // The sort numbers the cells in 32 bits.
  if (!AdmitGrid(*this, "particle sort", GridRequestOf(u->placement.resolution, 0, 0), kMaxNumberedCells)) {
    FreeData(true);
    SetState(kStateDataReady, false);
    return false;
  }
  sort_.Setup(HybridFlip::kLiquidType, SimulationPlacement(u->placement), kFitCapacity);
  sort_.SortParticles(&groups_);
  surface_.SetValueRange(kLowest, kFarOutside);
  surface_.SetInitialValue(kFarOutside);
  const bool ok = surface_.FitToBounds(min, max);
  SetState(kStateDataReady, ok);
  return ok;
}

bool WaterSolver::ReadParameters(int flags) {
  if (!FluidSolver::ReadParameters(flags)) return false;
  freeSurface_.ReadParameters(flags);
  levelset_.ReadParameters(flags);
  flip_.ReadParameters(flags);
  refreshCached_ = handle_.GetBool(kParamRefreshCached, false);
  return true;
}

bool WaterSolver::ResolveLinks(int flags) {
  if (!FluidSolver::ResolveLinks(flags)) return false;
  groups_.clear();
  for (iBase* obj : ListedGroups())
    if (auto* group = dynamic_cast<ParticleGroup*>(obj)) groups_.push_back(group);
  if (groups_.empty()) return false;
  RepointSteps();
  freeSurface_.ResolveLinks(flags);
  levelset_.ResolveLinks(flags);
  flip_.ResolveLinks(flags);
  RepointSteps();
  return true;
}

std::vector<iBase*> WaterSolver::ListedGroups() const {
  std::vector<iBase*> found;
  CollectParticleGroups(scene_, handle_.GetInExclude(kParamGroups), found);
  return found;
}

bool WaterSolver::CarriesState() const { return !ListedGroups().empty(); }

void WaterSolver::DigestKept(StateDigest& digest) const {
  FluidSolver::DigestKept(digest);
  digest.Add(fieldFromCache_);
}


void WaterSolver::ReleaseLinks() {
  FluidSolver::ReleaseLinks();
  sort_.Clear(true);
  groups_.clear();
}

String WaterSolver::GetName() const {
  switch (scene_ ? scene_->GetStage() : -1) {
    case kStageOperators: return "GOP::Particle Levelset";
    case kStageFluidDynamics: return "Particle Velocity to Velocity Grid (FLIP I)";
    case kStageFlip: return "Velocity Grid To Particle Velocity (FLIP II)";
    default: return FluidSolver::GetName();
  }
}

void WaterSolver::Prepare(int flags) {
  FluidSolver::Prepare(flags);
  if (!HasState(kStateDataReady) || !scene_ || scene_->GetStage() != kStageOperators || groups_.empty()) return;
  sort_.capacity = kStepCapacity;
  sort_.SortParticles(&groups_);
}

void WaterSolver::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  FluidSolver::Execute(data);
  Pool* pool = GetPool();
  if (!HasState(kStateDataReady) || !pool || !scene_) return;
  // The scene runs the solver only while it is changed, so every stage here belongs to a substep
  // that moves it. A cached frame runs no transfer of its own: one whose particles a cache played
  // leaves them as the file holds them.
  const bool cached = HasState(kStateLoadedFromCache) || groupsPlayed_;
  switch (scene_->GetStage()) {
    case kStageEmitters:
      if (fieldFromCache_ && !cached) RebuildFieldFromParticles();
      break;
    case kStageOperators: pool->RunStepsOnPool(levelset_); break;
    case kStageFluidDynamics:
      if (cached) {
        if (refreshCached_) RefreshCachedVelocities();
      } else {
        pool->RunStepsOnPool(flip_);
      }
      break;
    case kStageFlip:
      if (!cached) pool->RunStepsOnPool(flip_);
      break;
    default: break;
  }
}

void WaterSolver::RefreshCachedVelocities() {
  flip_.SetIterationIndex(5);
  flip_.SetFlipRatio(0.0f);
  // The ranges of the last simulated step (or none) would leave particles out.
  if (flip_.PrepareParticleUpdate()) GetPool()->RunOnce(&flip_);
  flip_.SetIterationIndex(6);
  flip_.NextIteration();
}

void WaterSolver::RebuildFieldFromParticles() {
  fieldFromCache_ = false;
  Pool* pool = GetPool();
  sort_.capacity = kStepCapacity;
  sort_.SortParticles(&groups_);
  pool->RunStepsOnPool(levelset_);
  pool->RunStepsOnPool(flip_);
  // The second half would hand the grid back to the particles: the transfer starts over instead.
  flip_.SetIterationIndex(6);
  flip_.NextIteration();
  GetVelocityConstraint().Prepare(0);
  SolvePressure(true);
}

bool WaterSolver::SolvePressure(bool) {
  Pool* pool = GetPool();
  if (!pool || !pool->IsReady()) return true;
  VelocityConstrain& constraint = GetVelocityConstraint();
  GridExtrapolation& extrapolation = GetExtrapolation();
  pool->RunPreparedJobs(constraint);
  SetWallVelocities(1.0);
  pool->RunStepsOnPool(freeSurface_);
  // Air and solids get the liquid's velocity, so particles near either sample it.
  extrapolation.SetLiquidMode(true);
  extrapolation.NextIteration();
  extrapolation.Prepare(0);
  extrapolation.SetIterationIndex(-1);
  for (std::int32_t c = 0; c < 3; ++c) {
    extrapolation.SetActiveGrid(c);
    pool->RunJobs(extrapolation);
  }
  extrapolation.Finish();
  pool->RunPreparedJobs(constraint);
  SetWallVelocities(1.0);
  GetDivergenceSource()->Reset();
  return true;
}

const EGrid<double, double>* WaterSolver::GetSurfaceGrid() const { return surface_.GetGrid(0); }

EGrid<double, double>* WaterSolver::GetSurfaceGrid() { return surface_.GetGrid(0); }

EGrid<double, double>* WaterSolver::GetSurfaceSourceGrid() { return surface_.GetSourceGrid(0); }

void WaterSolver::ExposeGrids(GridVisitor& visitor) const {
  FluidSolver::ExposeGrids(visitor);
  if (const EGrid<double, double>* phi = GetSurfaceGrid(); phi && phi->HasCells()) visitor.VisitLevelSet("surface", *phi);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
