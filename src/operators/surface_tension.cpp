/*
 * Changes the velocities of one particle type of a group so that the liquid pulls together, in
 * three iterations on the worker pool. Method 0 runs the same pull towards nearby mass in each
 * iteration; any other method clears vector 35, sums a surface normal into it, then turns cohesion
 * and normal differences into velocity. Prepare validates the input and builds the neighbour tree,
 * PrepareExecute splits the particles among workers and sizes the packed copies, and Execute picks
 * the pass. kStateDataReady links these stages: without it Execute does nothing. A worker writes
 * only particles of its own range and reads neighbours from copies packed in an earlier iteration.
 */
#include "operators/surface_tension.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "constraints/constraint.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "core/worker_threads.h"
#include "operators/particle_frames.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr LONG kRadiusBit = 1;

}  // namespace

ParticleForce_SurfaceTension::ParticleForce_SurfaceTension() {
  SetClassDefaults(1u << kStageOperators, kPriority);
  // Execute's switch has one case for each of these three iterations, so the count and the switch
  // must change together.
  SetIterationCount(3);
}

ParticleForce_SurfaceTension::ParticleForce_SurfaceTension(BaseObject* host, TolumScene* scene)
    : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(3);
}

bool ParticleForce_SurfaceTension::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  type_ = handle_.GetLong(kParamParticleType, 0);
  method_ = handle_.GetLong(kParamMethod, 0);
  const double coefficient = handle_.GetDouble(kParamCoefficient, 0.0);
  // The parameter is in voxels and h_ in scene units: a radius of 2 at voxel size 0.1 gives 0.2.
  h_ = handle_.GetDouble(kParamRadius, 1.0) * SceneVoxel(*this);
  densityLow_ = handle_.GetDouble(kParamDensityLow, 0.0);
  densityHigh_ = handle_.GetDouble(kParamDensityHigh, 0.7);
  // The two methods need very different magnitudes for the same setting: a coefficient of 2
  // becomes 200 for method 0 and 0.02 for the others.
  gamma_ = coefficient * (method_ == 0 ? 100.0 : 0.01);
  return true;
}

// The group is required and its absence fails the call. The solver is optional, since it only
// refines the cell size used by PassGroupNeighbours.
bool ParticleForce_SurfaceTension::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  group_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, handle_.GetObjectLink(kParamGroup, doc)));
  if (!group_) return false;
  solver_ = FindSolverObject(scene_, handle_.GetObjectLink(kParamSolver, doc));
  constraints_.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints)) CollectConstraints(scene_, list, constraints_);
  return true;
}

void ParticleForce_SurfaceTension::ReleaseLinks() {
  group_ = nullptr;
  solver_ = nullptr;
  constraints_.clear();
  iObject::ReleaseLinks();
}

// Forces act on every time step, so a moved scene time makes the operator dirty even when none of
// its inputs changed. Without this, Prepare and Execute would return at once.
void ParticleForce_SurfaceTension::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (!IsDirty() && group_ && scene_ && scene_->HasSceneState(kSceneTimeChanged)) MarkDirty(false);
}

// A source that isn't a particle group leaves group_ null, and Prepare then keeps the operator
// idle.
void ParticleForce_SurfaceTension::SetInput(iBase* source) { group_ = dynamic_cast<ParticleGroup*>(source); }

// The ready state is dropped first and set again only at the end, so each early return after that
// leaves Execute switched off for this step. The passes move no particle, so the one tree built
// here serves all three iterations.
void ParticleForce_SurfaceTension::Prepare(int flags) {
  if (!IsDirty()) return;
  SetState(kStateDataReady, false);
  if (!CheckRadius(*this, h_, "kernel radius", kRadiusBit, told_)) return;
  // Particles a cache played this frame stay as the file holds them.
  if (!group_ || gamma_ == 0.0 || !std::isfinite(gamma_) || group_->IsTypeFromCache(type_)) return;
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  if (!group_->BuildNeighbourTree(type_, threads, false, 0)) return;
  // Constants of CohesionKernel: 32 / (pi h^9) and h^6 / 64. The radius check has to come first,
  // because the scale divides by the ninth power of h_.
  const double h3 = h_ * h_ * h_;
  kernelScale_ = 32.0 / (kPi * h3 * h3 * h3);
  kernelOffset_ = h3 * h3 * 0.015625;
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ParticleForce_SurfaceTension::PrepareExecute(int flags) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  // starts_ and ends_ hold kMaxWorkers slots, so a larger thread count is cut to fit. Slots beyond
  // the worker count stay 0 to 0, an empty range.
  const std::int32_t workers = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  starts_.fill(0);
  ends_.fill(0);
  const std::int32_t live = TypeLiveCount(group_, type_);
  SplitRange(starts_.data(), ends_.data(), live, 0, workers);
  const ParticleFactory* factory = group_->GetFactoryConst(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  // The copies are sized by the cell and not by the live count, because they are addressed with a
  // particle's index in the cell, the same index the neighbour search returns.
  const std::size_t entries = cell ? cell->size() : 0;
  packed_.Reset(entries, false, true);
  packedDensity_.resize(entries);
  packedSplit_.resize(entries);
  // Only the methods with a normal pass need this array. With size 0, PackNormal returns without
  // storing.
  packedNormals_.resize(method_ != 0 ? entries : 0);
  normalPacked_.assign(packedNormals_.size(), PackedParticles::kUnpacked);
  SetState(kStateDataReady, live > 0);
}

// Copies what neighbours will read in later iterations. An index beyond the arrays is left out,
// and readers then fall back to the particle itself. The density fallback of 1.0 has to match the
// one used in those direct reads, or both routes would give different results.
void ParticleForce_SurfaceTension::Pack(std::int32_t i, const TolumParticle& p) {
  const std::size_t k = std::size_t(i);
  if (k >= packed_.packed.size()) return;
  packed_.Store(k, &p);
  packedDensity_[k] = p.GetScalar(1.0, ParticlePropertyId::Density);
  packedSplit_[k] = (p.flags & ParticleFlag::Split) ? 1 : 0;
}

// Call it only once vector 35 has its final value for the step, since PassMode2 prefers this copy
// over the particle. The entry is marked after the value is stored.
void ParticleForce_SurfaceTension::PackNormal(std::int32_t i, const TolumParticle& p) {
  const std::size_t k = std::size_t(i);
  if (k >= normalPacked_.size()) return;
  p.GetVector(packedNormals_[k], Vec3D<double>{}, 35);
  normalPacked_[k] = PackedParticles::kPresent;
}

void ParticleForce_SurfaceTension::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !group_) return;
  const std::int32_t t = data.threadIndex;
  // A thread index outside the arrays has no range of its own and does no work.
  if (t < 0 || t >= kMaxWorkers) return;
  if (method_ == 0) {
    PassGroupNeighbours(t);
    return;
  }
  switch (iterationIndex_) {
    case 0: PassMode0(t); break;
    case 1: PassMode1(t); break;
    case 2: PassMode2(t); break;
    default: break;
  }
}

void ParticleForce_SurfaceTension::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

// Neighbours nearer than s weigh nothing; beyond that the weight is (2 - r)^3 / (4 pi h^3). The
// division by h^3 cancels in PassGroupNeighbours, where both the pull and the total carry it.
double ParticleForce_SurfaceTension::SurfaceWeightKernel(double r, double s, double h) {
  if (r < s) return 0.0;
  const double a = 2.0 - r;
  return a * a * a / (4.0 * kPi * h * h * h);
}

// Two branches that meet at r = h/2: with h = 1 the term there is 1/64, and twice the term less
// the offset is 1/64 as well. Nearer in the value turns negative, about -0.144 at r = 0.1, so very
// close particles are pushed apart while farther ones attract. A distance of 0 has no direction
// and gives 0.
double ParticleForce_SurfaceTension::CohesionKernel(double r) const {
  if (r == 0.0) return 0.0;
  const double a = h_ - r;
  const double term = a * a * a * r * r * r;
  if (2.0 * r > h_) return term * kernelScale_;
  return (2.0 * term - kernelOffset_) * kernelScale_;
}

// Method 0: moves a particle towards the weighted mean of its neighbours' offsets, each multiplied
// by that neighbour's mass. It writes only velocities, so the first iteration can read positions
// and masses straight from the particles while other workers run.
void ParticleForce_SurfaceTension::PassGroupNeighbours(std::int32_t t) {
  ParticleFactory* factory = group_->GetFactory(type_);
  ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell || !tree) return;
  // The liquid's own cells when its grids are valid this step.
  double s = SceneHalfVoxel(*this);
  if (auto* access = dynamic_cast<iGridSolverAccess*>(solver_); access && solver_->HasState(kStateDataReady))
    if (VelocityChannel* velocity = access->GetVelocityChannel(); velocity && velocity->GetGrid(0))
      s = 0.5 * double(velocity->GetGrid(0)->placement.cellSize);
  const double step = frameTime_ ? frameTime_->step : 0.0;
  std::vector<KdNeighbour> near;
  // Every iteration reads what the first one packed; the first reads the particles.
  const bool packing = iterationIndex_ <= 0;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    // Must stay ahead of the density and constraint checks: a particle that gets no pull itself is
    // still a neighbour to others, and later iterations read its copy.
    if (packing) Pack(i, *p);
    const double rho = p->GetScalar(1.0, ParticlePropertyId::Density);
    if (rho > densityHigh_ || rho < densityLow_) continue;
    // The weight starts as the time step, so whatever the constraints make of it scales the push
    // directly.
    double factor = step;
    if (!constraints_.empty() && !EvaluateParticleConstraints(this, constraints_, p->position, factor, t, p)) continue;
    if (factor == 0.0) continue;
    near.clear();
    tree->CollectNeighbours(p->position, h_, near, t);
    // The search also finds the particle itself, so a single hit means it has no neighbours.
    if (near.size() < 2) continue;
    const double mass = p->GetScalar(1.0, ParticlePropertyId::Mass);
    // A particle without mass has no defined response.
    if (!(mass > 0.0)) continue;
    Vec3D<double> pull;
    double total = 0.0;
    for (const KdNeighbour& n : near) {
      if (n.index == i) continue;
      const TolumParticle* q = factory->GetParticle(n.index);
      if (!q || q == p) continue;
      const double w = SurfaceWeightKernel(n.distance, s, h_);
      if (!packing && Packed(n.index)) {
        const std::size_t j = std::size_t(n.index);
        pull += (p->position - packed_.position[j]) * (packed_.mass[j] * w);
      } else {
        pull += (p->position - q->position) * (q->GetScalar(1.0, ParticlePropertyId::Mass) * w);
      }
      total += w;
    }
    // The total is 0 when every neighbour is nearer than s, and dividing would then fail. The
    // offsets point away from the neighbours and the minus sign turns them around: a mean of -0.2
    // in x with gamma_ 100, mass 1 and factor 0.01 adds +0.2 to the x velocity.
    if (total > 0.0) p->velocity += pull / total * (-gamma_ / mass) * factor;
  }
}

// First step of the other methods. Vector 35 must start at zero because PassMode1 adds to it;
// without this the normals would pile up from frame to frame.
void ParticleForce_SurfaceTension::PassMode0(std::int32_t t) {
  ParticleFactory* factory = group_->GetFactory(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i)
    if (TolumParticle* p = (*cell)[std::size_t(i)]) {
      p->SetVector(Vec3D<double>{}, 35);
      Pack(i, *p);
    }
}

// Second step: sums the kernel gradient over the neighbours, each weighted by its volume, mass
// over density. The gradient factor is negative, so the resulting normal points towards the
// neighbours.
void ParticleForce_SurfaceTension::PassMode1(std::int32_t t) {
  ParticleFactory* factory = group_->GetFactory(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell) return;
  const float constant = float(945.0 / (32.0 * kPi * h_ * h_ * h_));
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    group_->FindNeighboursInto(type_, p->position, h_, near, t);
    if (near.empty()) {
      p->SetVectorIfPresent(Vec3D<double>{}, 35);
      // Packed even without neighbours, so that the next step finds a copy for this particle too.
      PackNormal(i, *p);
      continue;
    }
    Vec3D<double> normal;
    for (const KdNeighbour& n : near) {
      if (n.index == i || n.distance == 0.0) continue;
      const TolumParticle* q = factory->GetParticle(n.index);
      if (!q || q == p) continue;
      const bool packed = Packed(n.index);
      const std::size_t j = std::size_t(n.index);
      const double rho = packed ? packedDensity_[j] : q->GetScalar(1.0, ParticlePropertyId::Density);
      // A neighbour without density has no volume to weigh.
      if (!(rho > 0.0)) continue;
      const double volume = (packed ? packed_.mass[j] : q->GetScalar(1.0, ParticlePropertyId::Mass)) / rho;
      const double u = n.distance / h_;
      // With u as distance over radius the shape is u (1 - u^2)^2: 0 at the centre, 0.28125 at u =
      // 0.5, and 0 again at the edge.
      const double g = u <= 1.0 ? -double(constant) * u * (1.0 - u * u) * (1.0 - u * u) : 0.0;
      normal += (p->position - (packed ? packed_.position[j] : q->position)) * (volume * g);
    }
    // Own updates only: a neighbour's share is its own worker's to add.
    p->AddVector(normal, 35);
    PackNormal(i, *p);
  }
}

// Third step: needs the finished normals of PassMode1 and changes only velocities. Particles
// flagged Split neither receive a push nor act on others. Unlike method 0, it doesn't consult the
// density window.
void ParticleForce_SurfaceTension::PassMode2(std::int32_t t) {
  ParticleFactory* factory = group_->GetFactory(type_);
  ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell || !tree) return;
  const double step = frameTime_ ? frameTime_->step : 0.0;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p || (p->flags & ParticleFlag::Split)) continue;
    near.clear();
    tree->CollectNeighbours(p->position, h_, near, t);
    if (near.size() < 2) continue;
    // Starts at 1 here, because the time step is multiplied in separately when a pair is added to
    // the sum.
    double factor = 1.0;
    if (!constraints_.empty() && !EvaluateParticleConstraints(this, constraints_, p->position, factor, t, p)) continue;
    if (factor == 0.0) continue;
    const double mi = p->GetScalar(0.0025, ParticlePropertyId::Mass);
    const double rhoI = p->GetScalar(1.0, ParticlePropertyId::Density);
    Vec3D<double> ni;
    p->GetVector(ni, Vec3D<double>{}, 35);
    ni *= h_;
    Vec3D<double> sum;
    for (const KdNeighbour& n : near) {
      // A neighbour at the same spot has to be skipped, since the cohesion below divides by the
      // distance.
      if (n.index == i || n.distance == 0.0) continue;
      const TolumParticle* q = factory->GetParticle(n.index);
      if (!q || q == p) continue;
      const std::size_t j = std::size_t(n.index);
      const bool packed = Packed(n.index);
      if (packed ? packedSplit_[j] != 0 : (q->flags & ParticleFlag::Split) != 0) continue;
      const double mj = packed ? packed_.mass[j] : q->GetScalar(1.0, ParticlePropertyId::Mass);
      const double rhoJ = packed ? packedDensity_[j] : q->GetScalar(1.0, ParticlePropertyId::Density);
      // Densities that sum to nothing give no finite pair weight.
      if (!(rhoI + rhoJ > 0.0)) continue;
      Vec3D<double> nj;
      if (NormalPacked(n.index))
        nj = packedNormals_[j];
      else
        q->GetVector(nj, Vec3D<double>{}, 35);
      nj *= h_;
      const Vec3D<double> xij = p->position - (packed ? packed_.position[j] : q->position);
      const double r = n.distance;
      // Dividing by r turns the offset into a unit direction, so the kernel alone sets how
      // strength varies with distance. With gamma_ positive, a positive kernel value pulls the
      // particle towards its neighbour.
      const Vec3D<double> cohesion = xij * (-gamma_ * mi * mj * CohesionKernel(r) / r);
      // Equal normals cancel, so an evenly oriented patch gets nothing from this part; it acts
      // only where the normals differ.
      const Vec3D<double> curvature = (ni - nj) * (-gamma_ * mi);
      // Strengthens pairs in thin regions: two densities of 1 give 1, two of 0.5 give 2.
      const double k = 2.0 / (rhoI + rhoJ);
      sum += (cohesion + curvature) * (k * step * factor);
    }
    p->velocity += sum;
  }
}

// Overwrites vector 35 with the normal in vector 34 times curvature and gamma_: a curvature of 2
// with gamma_ 0.02 gives a vector 0.04 times the normal. Particles outside the density window,
// without curvature or without a vector 35 keep what they have.
void ParticleForce_SurfaceTension::PassCurvatureNormal(std::int32_t t) {
  ParticleFactory* factory = group_ ? group_->GetFactory(type_) : nullptr;
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p || p->GetScalars().empty()) continue;
    const double rho = p->GetScalar(1.0, ParticlePropertyId::Density);
    if (rho < densityLow_ || rho > densityHigh_) continue;
    const double curvature = p->GetScalar(0.0, ParticlePropertyId::Curvature);
    if (curvature == 0.0) continue;
    Vec3D<double> normal;
    p->GetVector(normal, Vec3D<double>{}, 34);
    p->SetVectorIfPresent(normal * (curvature * gamma_), 35);
  }
}

// Pushes a particle along the weighted mean of its neighbours' vectors 35; its own vector isn't
// part of the mean. Those vectors must be complete beforehand, and as only velocities are written
// here, reading them directly from the neighbours is independent of worker order.
void ParticleForce_SurfaceTension::PassSmoothNormals(std::int32_t t) {
  ParticleFactory* factory = group_ ? group_->GetFactory(type_) : nullptr;
  ParticleKdTree* tree = group_ ? group_->GetNeighbourTree(type_) : nullptr;
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell || !tree || !(h_ > 0.0)) return;
  const double step = frameTime_ ? frameTime_->step : 0.0;
  const double h2 = h_ * h_;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    near.clear();
    tree->CollectNeighbours(p->position, h_, near, t);
    if (near.size() < 2) continue;
    Vec3D<double> sum;
    double weights = 0.0;
    for (const KdNeighbour& n : near) {
      if (n.index == i) continue;
      const TolumParticle* q = factory->GetParticle(n.index);
      if (!q || q == p) continue;
      // Falls from 1 at the particle to 0 at the radius, with 0.75 at half of it. The lower bound
      // keeps rounding at the edge from giving a negative weight.
      const double w = std::max(1.0 - n.distance * n.distance / h2, 0.0);
      Vec3D<double> normal;
      q->GetVector(normal, Vec3D<double>{}, 35);
      sum += normal * w;
      weights += w;
    }
    // Neighbours lying exactly at the radius weigh 0, so the sum of weights can be 0 even when
    // some were found.
    if (!(weights > 0.0)) continue;
    // A massless particle takes no push rather than an infinite one.
    const double mass = p->GetScalar(1.0, ParticlePropertyId::Mass);
    if (mass == 0.0) continue;
    p->velocity += sum * (step / (weights * mass));
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
