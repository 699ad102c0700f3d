#include "fluids/position_based_fluids.h"

#include <algorithm>
#include <cmath>

#include "constraints/constraint.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/volume.h"
#include "particles/particle_group.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double k64Pi = 201.06192982974676;
// Single-precision constants of the confinement.
constexpr double kConfinementDensityFloor = double(0.0001f);
constexpr double kConfinementNormalFloor = double(0.001f);
// Further projections of a collided position that is still inside its volume.
constexpr int kCornerSteps = 3;

// 1 / c when c is a power of two, whose products with it then round as quotients by c do;
// otherwise 0.
double ExactInverse(double c) {
  int exponent = 0;
  if (!(c > 0.0) || std::frexp(c, &exponent) != 0.5) return 0.0;
  const double inverse = 1.0 / c;
  return std::isfinite(inverse) ? inverse : 0.0;
}

// x^n by repeated squaring; a negative n gives 1 / x^|n|.
double IntegerPower(double x, std::int32_t n) {
  std::int64_t m = n < 0 ? -std::int64_t(n) : std::int64_t(n);
  double result = 1.0;
  while (m > 0) {
    if (m & 1) result *= x;
    x *= x;
    m >>= 1;
  }
  return n < 0 ? 1.0 / result : result;
}

std::int32_t* Starts(std::vector<std::int32_t>& ranges, std::size_t entry) { return ranges.data() + entry * 128; }
std::int32_t* Ends(std::vector<std::int32_t>& ranges, std::size_t entry) { return ranges.data() + entry * 128 + 64; }

}  // namespace

PositionBasedFluidDynamics::PositionBasedFluidDynamics(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageChannelsOperators, kPriority);
  SetIterationCount(kPhaseCount);
}

PositionBasedFluidDynamics::~PositionBasedFluidDynamics() {
  Finish();
  ports_ = PositionBasedFluidDynamicsPortData();
  iBase::ReleaseLinks();
}

LONG PositionBasedFluidDynamics::TypeOfEntryFlags(LONG flags) {
  if (flags <= 0) return -1;
  if (flags & 2) return 2;
  if (flags & 1) return 0;
  if (flags & 4) return 1;
  return 3;
}

bool PositionBasedFluidDynamics::NextIteration() {
  if (!iObject::NextIteration()) return false;
  // Phases 0 to 2 repeat once per density pass; phases 3 to 5 follow the last.
  if (iterationIndex_ == kPhaseVorticity) {
    ++densityPass_;
    if (densityPass_ < densityPassCount_) {
      iterationIndex_ = kPhaseDensity;
      return true;
    }
    densityPass_ = 0;
  }
  return true;
}

bool PositionBasedFluidDynamics::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageChannelsOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  densityPassCount_ = handle_.GetLong(kParamIterations, 6);
  restDensity_ = handle_.GetDouble(kParamRestDensity, 1000.0) * 100.0;
  collide_ = handle_.GetBool(kParamCollide, true);
  collisionOffsetCells_ = handle_.GetDouble(kParamCollisionOffset, 0.001);
  forceTreeRebuild_ = handle_.GetLong(kParamForceTreeRebuild, 20);
  kernelRadiusCells_ = handle_.GetDouble(kParamKernelRadius, 1.5);
  relaxation_ = handle_.GetDouble(kParamRelaxation, 0.01);
  viscosity_ = handle_.GetDouble(kParamViscosity, 0.0);
  vorticityStrength_ = handle_.GetDouble(kParamVorticity, 0.0);
  correctionFraction_ = handle_.GetDouble(kParamCorrectionDistance, 0.01);
  correctionStrength_ = handle_.GetDouble(kParamCorrectionStrength, 0.0);
  correctionExponent_ = handle_.GetLong(kParamCorrectionExponent, 6);
  densityPass_ = 0;
  return true;
}

bool PositionBasedFluidDynamics::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  const InExcludeData* list = handle_.GetInExclude(kParamGroups);
  if (!list || list->GetObjectCount() < 1) return false;
  BaseDocument* doc = scene_->GetDocument();
  // Resolved afresh: a second resolve without a release must not list anything twice.
  ports_.groups.clear();
  ports_.types.clear();
  ports_.volumes.clear();
  ports_.instantOperators.clear();
  ports_.constraints.clear();
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    BaseList2D* host = list->ObjectFromIndex(doc, i);
    const LONG type = TypeOfEntryFlags(list->GetFlags(i));
    if (!host || type < 0) continue;
    if (auto* group = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, host))) {
      ports_.groups.push_back(group);
      ports_.types.push_back(type);
    }
  }
  CollectLinkedVolumes(scene_, nullptr, ports_.volumes, true);
  std::vector<iBase*> found;
  CollectSceneObjects(scene_, handle_.GetInExclude(kParamInstantOperators), found, kCategorySettings,
                      1u << kDataBitInstantOperator, kTypeAny, kDataBitAny, true, kDataBitAny);
  for (iBase* obj : found)
    if (auto* op = dynamic_cast<iInstantOperator*>(obj)) ports_.instantOperators.push_back(op);
  if (const InExcludeData* constraints = handle_.GetInExclude(kParamConstraints))
    CollectConstraints(scene_, constraints, ports_.constraints);
  return true;
}

void PositionBasedFluidDynamics::ReleaseLinks() {
  ports_ = PositionBasedFluidDynamicsPortData();
  iObject::ReleaseLinks();
}

void PositionBasedFluidDynamics::SyncDirtyState() {
  iObject::SyncDirtyState();
  const bool advanced = scene_ && scene_->HasSceneState(kSceneTimeChanged) && frameTime_ &&
                        frameTime_->simulatedTime > 0.0;
  if (advanced) {
    if (!IsDirty()) MarkDirty(false);
  } else {
    SetState(kStateDirty | kStateMarked, false);
  }
}

void PositionBasedFluidDynamics::Prepare(int flags) {
  if (!IsDirty()) return;
  SetState(kStateDataReady, false);
  densityPass_ = 0;
  // No time window is attached to the solver: every substep runs at full strength.
  windowFactor_ = 1.0;
  const GridSpace* domain = GetSceneSettings();
  cellSize_ = domain ? double(domain->cellSize) : 1.0;
  inverseCell_ = ExactInverse(cellSize_);
  kernelRadius_ = kernelRadiusCells_ * cellSize_;
  collisionOffset_ = collisionOffsetCells_ * cellSize_;
  timeStep_ = frameTime_ ? frameTime_->step : 0.0;
  const double h = kernelRadius_, h2 = h * h;
  poly6_ = 315.0 / (k64Pi * h2 * h2 * h2 * h2 * h);
  const double hc = kernelRadiusCells_, hc2 = hc * hc;
  spiky_ = 45.0 / (kPi * hc2 * hc2 * hc2);
  const double dq = correctionFraction_ * h;
  const double q = h2 - 3.0 * dq * dq;
  correctionKernel_ = poly6_ * q * q * q;
  if (correctionKernel_ > 0.0 && std::isfinite(correctionKernel_)) {
    toldCorrection_ = false;
  } else {
    correctionKernel_ = 0.0;
    if (!toldCorrection_ && correctionStrength_ != 0.0) GePrint(GetName() + String(": a correction distance of h / sqrt(3) or more turns the correction term off"));
    toldCorrection_ = correctionStrength_ != 0.0;
  }

  const LONG threads = std::clamp<LONG>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Entries keep their storage from the substep before.
  std::size_t n = 0;
  for (std::size_t k = 0; k < ports_.groups.size(); ++k) {
    // Particles a cache played this frame stay as the file holds them.
    if (ports_.groups[k]->IsTypeFromCache(ports_.types[k])) continue;
    if (entries_.size() <= n) entries_.resize(n + 1);
    Entry& e = entries_[n++];
    e.group = ports_.groups[k];
    e.type = ports_.types[k];
    e.group->BuildNeighbourTree(e.type, threads, forceTreeRebuild_ != 0, 0);
    ParticleFactory* factory = e.group->GetFactory(e.type);
    e.cell = factory ? factory->GetCell(0) : nullptr;
    std::int64_t live = 0;
    for (std::int32_t c = 0; factory && c < factory->GetCellCount(); ++c) live += std::max(0, factory->GetLiveCount(c));
    e.count = e.cell ? std::int32_t(std::min<std::int64_t>(live, std::int64_t(e.cell->size()))) : 0;
  }
  entries_.resize(n);
  for (iInstantOperator* op : ports_.instantOperators) op->UpdateFactor(this);
  prepared_ = true;
  SetState(kStateDataReady, !entries_.empty());
}

void PositionBasedFluidDynamics::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  workerRanges_.assign(entries_.size() * 128, 0);
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    Entry& e = entries_[k];
    // Any entry without particles leaves the whole substep alone.
    if (e.count < 1) {
      SetState(kStateDataReady, false);
      return;
    }
    SplitRange(Starts(workerRanges_, k), Ends(workerRanges_, k), e.count, 0, threads);
    e.baseVelocity.assign(std::size_t(e.count), {});
    e.selfDensity.assign(std::size_t(e.count), kConfinementDensityFloor);
    e.passed.assign(std::size_t(e.count), 0);
    e.lambda.assign(std::size_t(e.count), 0.0);
    e.hasLambda.assign(std::size_t(e.count), 0);
    e.vorticity.assign(std::size_t(e.count), 0.0);
    e.lists.Reset(e.count, kMaxWorkers);
    const std::size_t cellCount = e.cell->size();
    e.packed.Reset(cellCount, true, false);
    for (std::size_t j = 0; j < cellCount; ++j) {
      if (const TolumParticle* q = (*e.cell)[j]) {
        e.packed.position[j] = q->position;
        e.packed.velocity[j] = q->velocity;
      }
    }
  }
  PrepareConstraints(ports_.constraints, this);
  SetState(kStateDataReady, true);
}

bool PositionBasedFluidDynamics::Gate(TolumParticle* particle, LONG thread) const {
  double value = windowFactor_;
  if (!ports_.constraints.empty() &&
      !EvaluateParticleConstraints(const_cast<PositionBasedFluidDynamics*>(this), ports_.constraints,
                                   particle->position, value, thread, particle))
    return false;
  return value != 0.0;
}

bool PositionBasedFluidDynamics::MakeList(Entry& e, std::int32_t i, const TolumParticle* p, LONG thread) {
  e.lists.Begin(i, thread);
  std::int32_t found = 0;
  if (ParticleKdTree* tree = e.group->GetNeighbourTree(e.type)) {
    const double r = 1.1 * kernelRadius_;
    tree->QueryNearest(p->position, r * r, thread);
    found = tree->GetResultCount(thread);
    const ParticleKdTree::Result* results = tree->GetResults(thread);
    const std::size_t cellSize = e.cell->size();
    for (std::int32_t k = 0; k < found; ++k) {
      const std::int32_t j = results[k].index;
      if (j < 0 || std::size_t(j) >= cellSize) continue;
      const TolumParticle* q = (*e.cell)[std::size_t(j)];
      if (!q) continue;
      const std::uint32_t flags = (results[k].distance2 == 0.0 ? NeighbourLists::kCoincident : 0u) |
                                  (q == p ? NeighbourLists::kSelf : 0u);
      e.lists.Add(thread, NeighbourRef{j, flags});
    }
  }
  e.lists.End(i, thread, found);
  return found > 0;
}

double PositionBasedFluidDynamics::DensityKernel(double r) const {
  if (!(r < kernelRadius_)) return 0.0;
  const double q = kernelRadius_ * kernelRadius_ - r * r;
  return poly6_ * q * q * q;
}

Vec3D<double> PositionBasedFluidDynamics::Gradient(const Vec3D<double>& d) const {
  const double r2 = SquaredLength(d);
  if (r2 < 1e-6) return {};
  const double r = std::sqrt(r2);
  if (!(r < kernelRadiusCells_)) return {};
  const double a = kernelRadiusCells_ - r;
  return d * (spiky_ * a * a / (r + 0.001));
}

void PositionBasedFluidDynamics::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers) return;
  const LONG phase = iterationIndex_;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    Entry& e = entries_[k];
    const std::int32_t first = Starts(workerRanges_, k)[t];
    // Ranges go to the first workers, so an empty one has only empty ones after it. A pass with
    // fewer workers than the split leaves the ranges past its last worker to that one.
    if (first >= Ends(workerRanges_, k)[t]) continue;
    const std::int32_t end = data.lastThread ? e.count : Ends(workerRanges_, k)[t];
    for (std::int32_t i = first; i < end; ++i) {
      TolumParticle* p = (*e.cell)[std::size_t(i)];
      if (!p) continue;
      if (phase == kPhaseSmoothing) {
        if (e.passed[std::size_t(i)]) Smoothing(e, i, p);
        continue;
      }
      if (phase == kPhaseVelocity) {
        Velocity(e, i, p, t);
        continue;
      }
      if (!Gate(p, t)) {
        // Neighbours still read what the particle holds.
        if (phase == kPhaseDensity) KeepLambda(e, i, p);
        if (phase == kPhaseVorticity) KeepVorticity(e, i, p);
        continue;
      }
      switch (phase) {
        case kPhaseDensity: Density(e, i, p, t); break;
        case kPhaseCorrection: Correction(e, i, p); break;
        case kPhaseApply: Apply(e, i, p, t); break;
        case kPhaseVorticity: Vorticity(e, i, p); break;
        default: break;
      }
    }
  }
}

inline bool PositionBasedFluidDynamics::Pair(const Vec3D<double>& pi, const Vec3D<double>& pj, Vec3D<double>& g,
                                      double& w) const {
  // Three divisions a pair cost more than the rest of it; a power-of-two cell multiplies instead.
  const Vec3D<double> d = inverseCell_ != 0.0 ? (pi - pj) * inverseCell_ : (pi - pj) / cellSize_;
  const double rc2 = SquaredLength(d);
  if (!(rc2 < kernelRadiusCells_ * kernelRadiusCells_)) return false;
  const double q = kernelRadius_ * kernelRadius_ - rc2 * cellSize_ * cellSize_;
  w = poly6_ * q * q * q;
  if (rc2 < 1e-6) {
    g = {};
    return true;
  }
  const double rc = std::sqrt(rc2);
  const double a = kernelRadiusCells_ - rc;
  g = d * (spiky_ * a * a / (rc + 0.001));
  return true;
}

void PositionBasedFluidDynamics::KeepLambda(Entry& e, std::int32_t i, const TolumParticle* p) {
  const bool has = p->HasProperty(kLambda);
  e.hasLambda[std::size_t(i)] = has;
  e.lambda[std::size_t(i)] = has ? p->GetScalar(0.0, kLambda) : 0.0;
}

void PositionBasedFluidDynamics::KeepVorticity(Entry& e, std::int32_t i, const TolumParticle* p) {
  Vec3D<double> omega;
  p->GetVector(omega, Vec3D<double>{}, kCorrection);
  e.vorticity[std::size_t(i)] = Length(omega);
}

void PositionBasedFluidDynamics::Density(Entry& e, std::int32_t i, TolumParticle* p, LONG thread) {
  if (densityPass_ == 0 && !MakeList(e, i, p, thread)) {
    KeepLambda(e, i, p);
    return;
  }
  const Vec3D<double> pi = p->position;
  const Vec3D<double>* at = e.packed.position.data();
  double rho = 0.0, s = 0.0;
  Vec3D<double> own, g;
  double w = 0.0;
  for (const NeighbourRef& n : e.lists.Of(i)) {
    if ((n.flags & NeighbourLists::kSelf) || !Pair(pi, at[n.index], g, w)) continue;
    rho += w;
    own += g;
    if (!(n.flags & NeighbourLists::kCoincident)) s += SquaredLength(g);
  }
  const double inverse2 = 1.0 / (restDensity_ * restDensity_);
  s = s * inverse2 + SquaredLength(own) * inverse2;
  const double c = rho / restDensity_ - 1.0;
  const double denominator = s + relaxation_;
  // Nothing to divide by: no correction rather than an infinite one.
  const double lambda = denominator == 0.0 ? 0.0 : -c / denominator;
  p->SetScalar(lambda, kLambda);
  e.lambda[std::size_t(i)] = lambda;
  e.hasLambda[std::size_t(i)] = 1;
}

void PositionBasedFluidDynamics::Correction(Entry& e, std::int32_t i, TolumParticle* p) {
  if (e.lists.Found(i) == 0) return;
  const double li = e.hasLambda[std::size_t(i)] ? e.lambda[std::size_t(i)] : 1.0;
  const Vec3D<double> pi = p->position;
  const Vec3D<double>* at = e.packed.position.data();
  Vec3D<double> sum, g;
  double w = 0.0;
  for (const NeighbourRef& n : e.lists.Of(i)) {
    if ((n.flags & NeighbourLists::kCoincident) || !Pair(pi, at[n.index], g, w)) continue;
    const std::size_t j = std::size_t(n.index);
    const double lj = j < std::size_t(e.count) ? (e.hasLambda[j] ? e.lambda[j] : 0.0) : (*e.cell)[j]->GetScalar(0.0, kLambda);
    const double corr = correctionKernel_ > 0.0 ? -correctionStrength_ * IntegerPower(w / correctionKernel_, correctionExponent_) : 0.0;
    // Down the density gradient: away from an over-dense neighbour.
    sum -= g * (li + lj + corr);
  }
  p->SetVector(sum / restDensity_, kCorrection);
}

void PositionBasedFluidDynamics::Apply(Entry& e, std::int32_t i, TolumParticle* p, LONG thread) {
  Vec3D<double> dp;
  p->GetVector(dp, Vec3D<double>{}, kCorrection);
  Vec3D<double> target = p->position + dp * cellSize_;
  if (collide_) {
    for (VolumeBase* volume : ports_.volumes) {
      VolumeCollision hit;
      if (!volume || !volume->QueryCollision(target, hit, collisionOffset_)) continue;
      ParticleCollision contact;
      contact.hit = true;
      contact.surface = hit.surfacePoint;
      contact.normal = hit.normal;
      contact.distance = hit.distance;
      contact.after = target;
      contact.dt = timeStep_;
      if (!ports_.instantOperators.empty() && ports_.instantOperators.front()) {
        p->GetVector(contact.before, p->position, ParticlePropertyId::OldPosition);
        InstantOperatorContext context{e.group, e.group->GetFactory(e.type), p, this};
        for (iInstantOperator* op : ports_.instantOperators)
          if (op && op->IsEnabledState()) op->Apply(0, contact, context, thread);
      }
      target = contact.surface;
      // One step onto the surface can leave a corner's point outside the other face (the
      // distance field bends there); a few more from where it landed settle it.
      for (int again = 0; again < kCornerSteps && volume->QueryCollision(target, hit, collisionOffset_); ++again)
        target = hit.surfacePoint;
      break;
    }
  }
  p->SetPosition(target);
  const std::size_t at = std::size_t(i);
  e.packed.position[at] = p->position;
  e.packed.velocity[at] = p->velocity;
}

void PositionBasedFluidDynamics::Vorticity(Entry& e, std::int32_t i, TolumParticle* p) {
  if (e.lists.Found(i) < 2) {
    KeepVorticity(e, i, p);
    return;
  }
  const Vec3D<double> pi = p->position, vi = p->velocity;
  const Vec3D<double>* at = e.packed.position.data();
  const Vec3D<double>* velocity = e.packed.velocity.data();
  Vec3D<double> omega, g;
  double w = 0.0;
  for (const NeighbourRef& n : e.lists.Of(i)) {
    if ((n.flags & NeighbourLists::kCoincident) || !Pair(pi, at[n.index], g, w)) continue;
    omega += Cross(velocity[n.index] - vi, g);
  }
  p->SetVector(omega, kCorrection);
  e.vorticity[std::size_t(i)] = Length(omega);
}

void PositionBasedFluidDynamics::Velocity(Entry& e, std::int32_t i, TolumParticle* p, LONG thread) {
  const std::size_t at = std::size_t(i);
  // The confinement weight of this particle as its neighbours see it, whatever its gate says.
  double self = kConfinementDensityFloor;
  const Vec3D<double>* position = e.packed.position.data();
  for (const NeighbourRef& n : e.lists.Of(i)) self += DensityKernel(Length(p->position - position[n.index]));
  e.selfDensity[at] = self;
  e.passed[at] = Gate(p, thread);
  if (!e.passed[at]) {
    e.baseVelocity[at] = p->velocity;
    return;
  }
  Vec3D<double> start;
  if (!p->GetVectorIfPresent(kStepStart, start) && !p->GetVectorIfPresent(ParticlePropertyId::OldPosition, start))
    start = p->position;
  const Vec3D<double> v = timeStep_ > 0.0 ? (p->position - start) / timeStep_ : Vec3D<double>{};
  p->SetVelocity(v);
  e.baseVelocity[at] = v;
}

void PositionBasedFluidDynamics::Smoothing(Entry& e, std::int32_t i, TolumParticle* p) {
  if (e.lists.Found(i) < 2) return;
  const Vec3D<double> pi = p->position, vi = e.baseVelocity[std::size_t(i)];
  const double c = p->GetScalar(viscosity_, ParticlePropertyId::Viscosity);
  const Vec3D<double>* at = e.packed.position.data();
  Vec3D<double> xsph, eta, g;
  double w = 0.0;
  for (const NeighbourRef& n : e.lists.Of(i)) {
    if ((n.flags & NeighbourLists::kCoincident) || !Pair(pi, at[n.index], g, w)) continue;
    const std::size_t j = std::size_t(n.index);
    const TolumParticle* q = (*e.cell)[j];
    double omega = 0.0;
    Vec3D<double> vj;
    if (j < std::size_t(e.count)) {
      vj = e.baseVelocity[j];
      omega = e.vorticity[j] / e.selfDensity[j];
    } else {
      vj = q->velocity;
      Vec3D<double> o;
      q->GetVector(o, Vec3D<double>{}, kCorrection);
      omega = Length(o) / kConfinementDensityFloor;
    }
    xsph += (vj - vi) * w;
    // Up the vorticity gradient.
    eta -= g * omega;
  }
  p->SetVelocity(vi + xsph * c);
  const Vec3D<double> normal = eta / (Length(eta) + kConfinementNormalFloor);
  Vec3D<double> omega;
  p->GetVector(omega, Vec3D<double>{}, kCorrection);
  Vec3D<double> force;
  if (p->GetVectorIfPresent(ParticlePropertyId::BallisticForce, force))
    p->SetVectorIfPresent(force + Cross(normal, omega) * (vorticityStrength_ * timeStep_), ParticlePropertyId::BallisticForce);
}

void PositionBasedFluidDynamics::Finish() {
  if (!prepared_) return;
  prepared_ = false;
  workerRanges_.clear();
  FinishConstraints(ports_.constraints);
  for (const Entry& e : entries_) {
    const ParticleFactory* factory = e.group ? e.group->GetFactoryConst(e.type) : nullptr;
    if (factory && factory->GetLiveCount(0) > 0) e.group->MarkNeighbourTreeDirty(e.type);
  }
  for (iInstantOperator* op : ports_.instantOperators) op->NotifyTargets();
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
