/*
 * Sums kernel-weighted neighbour masses around each particle and writes the results back as
 * particle properties. Prepare rejects a bad radius and builds the neighbour tree, and
 * PrepareExecute then splits the live particles into one range per worker and sizes packed_.
 * Execute runs twice over those ranges: Initialise fills packed_ and sets skip flags, then Measure
 * reads both, so the first pass must be complete before the second starts. kStateDataReady links
 * the steps, and an early return in Prepare leaves it off, which turns the passes into no-ops
 * until a later Prepare succeeds.
 */
#include "operators/particle_volume_properties.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "constraints/constraint.h"
#include "core/grid_space.h"
#include "core/kernel_object.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "host/console.h"
#include "particles/particle_group.h"
#include "particles/particle_iso_density.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Both the threshold below which a sum counts as no measurement and the floor written in its
// place, which also keeps the division by rho in Measure away from zero.
constexpr double kLeastDensity = 1e-5;

}  // namespace

ParticleVolumeProperties::ParticleVolumeProperties(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  iterationCount_ = 2;
  SetClassDefaults(1u << kStageOperators, kPriority);
}

// The radius message flag, the worker ranges and packed_ are not copied, so a copy reports a bad
// radius itself and needs its own Prepare before it can run.
ParticleVolumeProperties::ParticleVolumeProperties(const ParticleVolumeProperties& other)
    : iObject(other),
      constraints_(other.constraints_),
      group_(other.group_),
      kernelObject_(other.kernelObject_),
      particleType_(other.particleType_),
      kernel_(other.kernel_),
      h_(other.h_),
      h2_(other.h2_),
      h3_(other.h3_),
      referenceDensity_(other.referenceDensity_),
      keepPosition_(other.keepPosition_),
      kept1010_(other.kept1010_),
      keepRelativeDensity_(other.keepRelativeDensity_),
      keepDensity_(other.keepDensity_) {}

bool ParticleVolumeProperties::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  // Without an iso density object the previous reference stays, which is 1.0 on a new instance.
  if (const ParticleIsoDensity* iso = scene_ ? scene_->GetIsoDensity() : nullptr)
    referenceDensity_ = iso->GetReferenceDensity();
  const GridSpace* domain = GetSceneSettings();
  // With a half cell of 0.05, the default 4 gives h = 0.2. Without a domain h becomes 0, which
  // Prepare refuses.
  h_ = handle_.GetDouble(kParamRadius, 4.0) * (domain ? double(domain->halfCellSize) : 0.0);
  h2_ = h_ * h_;
  h3_ = h2_ * h_;
  keepPosition_ = handle_.GetBool(kParamKeepPosition, false);
  kept1010_ = handle_.GetBool(kParamKept, false);
  keepRelativeDensity_ = handle_.GetBool(kParamKeepRelativeDensity, false);
  keepDensity_ = handle_.GetBool(kParamKeepDensity, false);
  particleType_ = std::int32_t(handle_.GetLong(kParamParticleType, 2));
  kernel_.type = std::int32_t(handle_.GetLong(kParamKernelType, 0));
  return true;
}

void ParticleVolumeProperties::ResetSettings() {
  particleType_ = 2;
  kernel_ = KernelBase<double>();
  h_ = 2.0;
  h2_ = 4.0;
  h3_ = 8.0;
  keepPosition_ = false;
  kept1010_ = false;
  keepRelativeDensity_ = false;
  keepDensity_ = false;
}

void PositionVerletStep(PlacedParticle& record, float s, float d) {
  if (!record.particle) return;
  const Vector turned = Invert(record.placement).TransformVector(Vector(record.stored.x, record.stored.y, record.stored.z));
  record.stored = Vec3D<double>{turned.x, turned.y, turned.z};
  TolumParticle& p = *record.particle;
  // Starts as the current position, so a particle without vector 36 gets a zero velocity term.
  // With position x = 2, old x = 1, d = 0.5, s = 2 and a turned vector of x = 1, the new x is 2 +
  // 0.5 + 2 = 4.5.
  Vec3D<double> old = p.position;
  p.GetVectorIfPresent(36, old);
  const Vec3D<double> before = p.position;
  p.position = p.position + (p.position - old) * double(1.0f - d) + record.stored * double(s);
  p.SetVectorIfPresent(before, 36);
}

bool ParticleVolumeProperties::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  // The cast gives null for a missing link and for an object of another class, and either one ends
  // the resolve before the kernel and constraints are looked up.
  group_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, handle_.GetObjectLink(kParamGroup, doc)));
  if (!group_) return false;
  kernelObject_ = FindSettingsObject(scene_, handle_.GetObjectLink(kParamKernel, doc));
  constraints_.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

void ParticleVolumeProperties::ReleaseLinks() {
  group_ = nullptr;
  kernelObject_ = nullptr;
  constraints_.clear();
  iObject::ReleaseLinks();
}

// Prepare and Execute do nothing on a clean node, so a change in any input has to be turned into
// the node's own dirty state here.
void ParticleVolumeProperties::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty() || !group_) return;
  if (group_->IsDirty() || (kernelObject_ && kernelObject_->IsDirty()) || AnyObjectDirty(constraints_) ||
      (scene_ && scene_->HasSceneState(kSceneTimeChanged)))
    MarkDirty(false);
}

void ParticleVolumeProperties::Prepare(int flags) {
  if (!IsDirty()) return;
  // Cleared first so that every early return below leaves the passes switched off.
  SetState(kStateDataReady, false);
  // The tree squares the radius, so a negative one would still find neighbours.
  if (!(h_ > 0.0) || !std::isfinite(h_)) {
    if (!toldRadius_) {
      const BaseObject* op = GetHostObject();
      const std::string name = op ? op->GetName().Std() : GetName().Std();
      GePrint(String((name + ": the kernel radius must be above 0; the operator skips the substep").c_str()));
    }
    toldRadius_ = true;
    return;
  }
  // A usable radius rearms the message, so a later bad one is reported again.
  toldRadius_ = false;
  const ParticleFactory* f = group_ ? group_->GetFactoryConst(particleType_) : nullptr;
  if (!f || f->GetLiveCount(0) < 1) return;
  // The range arrays have kMaxWorkers slots, so the thread count must stay within them.
  const LONG threads = std::clamp<LONG>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  if (!group_->BuildNeighbourTree(particleType_, threads, true, 0)) return;
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void ParticleVolumeProperties::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  const ParticleFactory* f = group_ ? group_->GetFactoryConst(particleType_) : nullptr;
  const std::int32_t n = f ? f->GetLiveCount(0) : 0;
  const LONG threads = std::clamp<LONG>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Workers without a share keep begin equal to end, which Execute takes as nothing to do.
  std::fill(std::begin(rangeStarts_), std::end(rangeStarts_), 0);
  std::fill(std::begin(rangeEnds_), std::end(rangeEnds_), 0);
  const std::int32_t parts = n > 0 ? std::min<std::int32_t>(n, std::int32_t(threads)) : 0;
  if (parts > 0) SplitRange(rangeStarts_, rangeEnds_, n, 0, std::int32_t(threads));
  packed_.Reset(std::size_t(std::max(n, 0)), false, true);
  SetState(kStateDataReady, parts > 0);
}

void ParticleVolumeProperties::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !group_) return;
  const LONG t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers || rangeStarts_[t] >= rangeEnds_[t]) return;
  if (iterationIndex_ == 0) Initialise(rangeStarts_[t], rangeEnds_[t], t);
  else if (iterationIndex_ == 1) Measure(rangeStarts_[t], rangeEnds_[t], t);
}

void ParticleVolumeProperties::Initialise(std::int32_t begin, std::int32_t end, LONG thread) {
  const ParticleFactory* f = group_->GetFactoryConst(particleType_);
  if (!f) return;
  for (std::int32_t i = begin; i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    // Stored before the null check, and for particles the constraints exclude too: those are not
    // measured themselves but still add mass to their neighbours' sums.
    packed_.Store(std::size_t(i), p);
    if (!p) continue;
    // Clears the mark of an earlier run, since a particle excluded once would otherwise stay
    // excluded.
    p->flags &= std::uint16_t(~kSkipFlag);
    if (!constraints_.empty()) {
      double factor = 1.0;
      EvaluateParticleConstraints(this, constraints_, p->position, factor, thread, p);
      // Only a factor of exactly 0 excludes; 0.3 still gives a full, unscaled measurement.
      if (factor == 0.0) p->flags |= kSkipFlag;
    }
    // Measure writes only properties that are already present, so they must be added here. An
    // existing value is left alone, which lets an excluded particle keep its last result.
    if (!keepRelativeDensity_) p->RemoveProperty(ParticlePropertyId::Density);
    else if (!p->HasProperty(ParticlePropertyId::Density)) p->SetScalar(1.0, ParticlePropertyId::Density);
    if (!keepDensity_) p->RemoveProperty(kClampedDensity);
    else if (!p->HasProperty(kClampedDensity)) p->SetScalar(1.0, kClampedDensity);
    if (!keepPosition_) p->RemoveProperty(kSmoothedPosition);
    else if (!p->HasProperty(kSmoothedPosition)) p->SetVector(p->position, kSmoothedPosition);
  }
}

void ParticleVolumeProperties::Measure(std::int32_t begin, std::int32_t end, LONG thread) {
  const ParticleFactory* f = group_->GetFactoryConst(particleType_);
  if (!f) return;
  const KernelBase<double>* kernel = &kernel_;
  // A linked kernel object overrides the built-in kernel; a null link or an object of another
  // class falls back to kernel_.
  if (const auto* linked = dynamic_cast<const Kernel<double>*>(kernelObject_)) kernel = &linked->GetKernel();
  const double reference = referenceDensity_;
  std::vector<KdNeighbour> near;
  for (std::int32_t i = begin; i < end; ++i) {
    TolumParticle* p = f->GetParticle(i);
    if (!p || (p->flags & kSkipFlag)) continue;
    // The search uses the tree built in Prepare and normally returns the particle itself at
    // distance 0, so its own mass is part of the sum.
    group_->FindNeighboursInto(particleType_, p->position, h_, near, std::int32_t(thread));
    double rho = 0.0;
    Vec3D<double> weighted;
    for (const KdNeighbour& e : near) {
      // Neighbours of a range no worker initialised are read from their particles.
      const std::size_t j = std::size_t(e.index);
      const std::uint8_t state = packed_.StateOf(j);
      if (state == PackedParticles::kMissing) continue;
      double mass = 0.0;
      Vec3D<double> at;
      if (state == PackedParticles::kPresent) {
        mass = packed_.mass[j];
        at = packed_.position[j];
      } else {
        const TolumParticle* q = f->GetParticle(e.index);
        if (!q) continue;
        mass = q->GetScalar(1.0, ParticlePropertyId::Mass);
        at = q->position;
      }
      const double w = mass * kernel->EvaluateSquared(e.distance2, e.distance, h2_, h3_);
      rho += w;
      weighted += at * w;
    }
    // Nobody near, or weights that vanish: no measure, and the weighted mean of no mass would
    // pull the smoothed position towards the origin.
    const bool measured = rho > kLeastDensity;
    if (!measured) rho = kLeastDensity;
    // With a reference of 4, a rho of 2.5 gives 2.5 clamped and 0.625 relative, while a rho of 6
    // gives 4 and 1.0.
    const double clamped = std::min(rho, reference);
    // An empty neighbourhood writes the floor itself, not divided by the reference.
    if (keepRelativeDensity_) p->SetScalarIfPresent(near.empty() ? kLeastDensity : clamped / reference, ParticlePropertyId::Density);
    if (keepDensity_) p->SetScalarIfPresent(near.empty() ? kLeastDensity : clamped, kClampedDensity);
    // Divides by the unclamped rho, because a capped one would overstate the mean in dense
    // regions. For x = 1, weighted x = 3.75 and rho = 2.5 the mean is 1.5 and the result 0.8 + 0.3
    // = 1.1. The particle's real position is not moved.
    if (keepPosition_)
      p->SetVectorIfPresent(measured ? p->position * 0.8 + (weighted * 0.2) / rho : p->position, kSmoothedPosition);
  }
}

void ParticleVolumeProperties::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
