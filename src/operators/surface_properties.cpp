/*
 * Computes normals, curvature and local frames for the particles of one group, in up to four
 * threaded passes: reset, normals, classify, curvature. Prepare checks the radii and builds the
 * neighbour tree, and PrepareExecute splits the particles among the workers and sizes the shared
 * arrays. For each index NextIteration yields, the workers run Execute on their own ranges; Finish
 * ends the substep. kStateDataReady carries the go-ahead between these steps. A pass must be
 * complete before the next starts, because workers read positions and normals that other workers
 * packed. Results are stored as properties on the particles.
 */
#include "operators/surface_properties.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "constraints/constraint.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Separate bits of `told_`, one per radius, so that CheckRadius can keep track of each radius on
// its own; a new one needs the next power of two.
constexpr std::uint32_t kNormalBit = 1, kCurvatureBit = 2, kFrameBit = 4;
constexpr std::int32_t kCurvatureNormal = 34;
const Vec3D<double> kZero{};

// The gradient magnitude of kernel 0, 1 or 2 at distance r, in single precision as the surface
// normals take it.
double GradientMagnitude(LONG kernel, double r, double h) {
  // Despite the name the result is zero or negative, and StepNormals relies on that sign. At half
  // the radius q is 0.5, so the shape factor is 0.75 for kernel 0, 0.25 for kernel 1 and 0.5 *
  // 0.75 * 0.75 = 0.28125 for kernel 2.
  const float hf = float(h), rf = float(r), q = rf / hf;
  if (q > 1.0f) return 0.0;
  const float pi = std::numbers::pi_v<float>;
  // Stands before the zero-distance test because this kernel is strongest at distance 0, where the
  // others return 0.
  if (kernel == 1) return double(-45.0f / (pi * hf * hf * hf) * (1.0f - q) * (1.0f - q));
  if (rf == 0.0f) return 0.0;
  const float c = -945.0f / (hf * hf * 32.0f * pi * hf);
  if (kernel == 2) return double(c * q * (1.0f - q * q) * (1.0f - q * q));
  // Also reached by any kernel number other than 1 and 2, so an unknown value behaves as kernel 0.
  return double(c * (1.0f - q * q));
}

}  // namespace

PSurface_Properties::PSurface_Properties() {
  SetClassDefaults(1u << kStageOperators, kPriority);
  // Four passes, matching cases 0 to 3 in Execute and the limit 4 in NextIteration; a new pass has
  // to change all three.
  SetIterationCount(4);
}

PSurface_Properties::PSurface_Properties(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(4);
}

// Steps to the next pass that has work. With curvature mode 2 the indices are 0, 1, 2, 3; mode 1
// stops after 2; with neither normals nor curvature it goes from 0 straight to 2, which still
// classifies and builds frames. At the end the index returns to -1, so the next substep begins
// with the reset pass.
bool PSurface_Properties::NextIteration() {
  ++iterationIndex_;
  if (iterationIndex_ == 1 && !computeNormals_ && curvatureMode_ == 0) iterationIndex_ = 2;
  if (iterationIndex_ == 3 && curvatureMode_ < 2) iterationIndex_ = 4;
  if (iterationIndex_ < 4) return true;
  iterationIndex_ = -1;
  return false;
}

bool PSurface_Properties::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  // The fallback is positive, so if the parameter is missing the common radius wins. The three own
  // radii count only when a common radius of 0 or less is stored.
  const double common = handle_.GetDouble(kParamCommonRadius, 2.0);
  if (common > 0.0) {
    normalRadius_ = curvatureRadius_ = frameRadius_ = common;
  } else {
    normalRadius_ = handle_.GetDouble(kParamNormalRadius, 1.0);
    curvatureRadius_ = handle_.GetDouble(kParamCurvatureRadius, 1.0);
    frameRadius_ = handle_.GetDouble(kParamFrameRadius, 1.0);
  }
  densityLow_ = handle_.GetDouble(kParamDensityLow, 0.0);
  densityHigh_ = handle_.GetDouble(kParamDensityHigh, 0.7);
  gradientKernel_ = handle_.GetLong(kParamGradientKernel, 0);
  curvatureMode_ = handle_.GetLong(kParamCurvatureMode, 1);
  curvatureScale_ = handle_.GetDouble(kParamCurvatureScale, 1000.0);
  // Curvature is derived from the normals, so a curvature mode overrides the stored switch.
  computeNormals_ = curvatureMode_ != 0 ? true : handle_.GetBool(kParamComputeNormals, true);
  computeFrames_ = handle_.GetBool(kParamComputeFrames, true);
  type_ = handle_.GetLong(kParamParticleType, 2);
  return true;
}

bool PSurface_Properties::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  group_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, handle_.GetObjectLink(kParamGroup, doc)));
  if (!group_) return false;
  // Emptied even when there is no list, so constraints from an earlier resolve cannot stay in
  // force.
  constraints_.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints)) CollectConstraints(scene_, list, constraints_);
  return true;
}

void PSurface_Properties::ReleaseLinks() {
  iObject::ReleaseLinks();
  group_ = nullptr;
  constraints_.clear();
}

void PSurface_Properties::SyncDirtyState() {
  iObject::SyncDirtyState();
  // Prepare, PrepareExecute and Execute all return at once on a clean object. An input change
  // missed here would therefore leave old normals and curvature on the particles.
  if (IsDirty() || !group_) return;
  if (group_->IsDirty() || AnyObjectDirty(constraints_) || (scene_ && scene_->HasSceneState(kSceneTimeChanged)))
    MarkDirty(false);
}

void PSurface_Properties::SetInput(iBase* source) { group_ = dynamic_cast<ParticleGroup*>(source); }

void PSurface_Properties::Prepare(int flags) {
  if (!IsDirty()) return;
  // Cleared first, so each early return below leaves the later steps switched off.
  SetState(kStateDataReady, false);
  const double voxel = SceneVoxel(*this);
  bool ready = true;
  // Using &= instead of && checks each radius in use even after one has failed, so all the bad
  // ones are found in one run. The curvature radius matters only from mode 2 on, as mode 1 takes
  // curvature from the length of the normal sum.
  if (computeNormals_) ready &= CheckRadius(*this, normalRadius_ * voxel, "normal radius", kNormalBit, told_);
  if (curvatureMode_ >= 2)
    ready &= CheckRadius(*this, curvatureRadius_ * voxel, "curvature radius", kCurvatureBit, told_);
  if (computeFrames_) ready &= CheckRadius(*this, frameRadius_ * voxel, "frame radius", kFrameBit, told_);
  if (!ready || !group_ || (curvatureMode_ == 0 && !computeNormals_ && !computeFrames_)) return;
  if (!group_->BuildNeighbourTree(type_, scene_ ? scene_->GetThreadCount() : 1, false, kNeighbourLimit)) return;
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void PSurface_Properties::PrepareExecute(int flags) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const std::int32_t workers = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Workers that receive no range keep 0 to 0, and their loops do nothing.
  starts_.fill(0);
  ends_.fill(0);
  const std::int32_t live = TypeLiveCount(group_, type_);
  SplitRange(starts_.data(), ends_.data(), live, 0, workers);
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  // Sized for the whole cell and not per range, because neighbours are looked up by their index in
  // the cell.
  packed_.Reset(cell ? cell->size() : 0, false, false);
  const std::size_t curvatureEntries = curvatureMode_ >= 2 && cell ? cell->size() : 0;
  packedNormals_.resize(curvatureEntries);
  // Resize may keep normals of the previous substep, so each entry is marked unpacked here and is
  // trusted only after StepClassify has filled it. Below mode 2 both arrays are empty, and
  // StepClassify's bounds test then skips the packing.
  normalPacked_.assign(curvatureEntries, PackedParticles::kUnpacked);
  SetState(kStateDataReady, live > 0);
}

void PSurface_Properties::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !group_) return;
  const std::int32_t t = data.threadIndex;
  // The index selects a slot in the fixed-size range arrays, so a worker beyond them must not go
  // on.
  if (t < 0 || t >= kMaxWorkers) return;
  switch (iterationIndex_) {
    case 0: StepReset(t); break;
    case 1: StepNormals(t); break;
    case 2: StepClassify(t); break;
    case 3: StepCurvature(t); break;
    default: break;
  }
}

void PSurface_Properties::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

double PSurface_Properties::Scaled(double c) const {
  // A scale of 0 would turn every curvature infinite: it scales nothing instead.
  return curvatureScale_ != 0.0 ? c / curvatureScale_ : c;
}

void PSurface_Properties::StepReset(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    // Stored before the constraints are asked, so an excluded particle still counts as a neighbour
    // of the others.
    packed_.Store(std::size_t(i), p);
    // In these passes the flag marks particles a constraint has excluded. Without clearing it, a
    // particle excluded once would stay excluded.
    p->flags &= std::uint16_t(~ParticleFlag::Surface);
    if (!constraints_.empty()) {
      double f = 1.0;
      EvaluateParticleConstraints(this, constraints_, p->position, f, t, p);
      // Only a factor of exactly 0 excludes; 0.3 has the same effect as 1. The skip also avoids
      // creating properties, and since later passes write with the IfPresent setters, an excluded
      // particle gains none.
      if (f == 0.0) {
        p->flags |= ParticleFlag::Surface;
        continue;
      }
    }
    if (curvatureMode_ != 0) p->SetScalar(0.0, ParticlePropertyId::Curvature);
    if (computeNormals_) p->SetVector(kZero, ParticlePropertyId::Normal);
    if (computeFrames_) {
      // Frame properties are created only where missing, unlike curvature and normal, which
      // restart from zero in each substep.
      if (!p->HasProperty(ParticlePropertyId::Anisotropy)) p->SetScalar(0.0, ParticlePropertyId::Anisotropy);
      if (!p->HasProperty(ParticlePropertyId::AxisX)) p->SetVector(Vec3D<double>{1, 0, 0}, ParticlePropertyId::AxisX);
      if (!p->HasProperty(ParticlePropertyId::AxisY)) p->SetVector(Vec3D<double>{0, 1, 0}, ParticlePropertyId::AxisY);
      if (!p->HasProperty(ParticlePropertyId::AxisZ)) p->SetVector(Vec3D<double>{0, 0, 1}, ParticlePropertyId::AxisZ);
      if (!p->HasProperty(33)) p->SetVector(Vec3D<double>{1, 1, 1}, 33);
    }
  }
}

void PSurface_Properties::StepNormals(std::int32_t t) {
  const ParticleFactory* factory = group_->GetFactoryConst(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell) return;
  const double h = SceneVoxel(*this) * normalRadius_;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    if (p->flags & ParticleFlag::Surface) {
      p->SetVectorIfPresent(kZero, ParticlePropertyId::Normal);
      continue;
    }
    group_->FindNeighboursInto(type_, p->position, h, near, t);
    // The search also finds the particle itself, so fewer than two hits means it has no neighbour.
    if (near.size() < 2) {
      p->SetVectorIfPresent(kZero, ParticlePropertyId::Normal);
      continue;
    }
    // Own assignment only: pointing away from the neighbours.
    Vec3D<double> n;
    for (const KdNeighbour& e : near) {
      const TolumParticle* q = factory->GetParticle(e.index);
      if (!q || q == p) continue;
      // A neighbour in a range no worker reset is read from its particle.
      const std::size_t j = std::size_t(e.index);
      const bool packed = packed_.StateOf(j) == PackedParticles::kPresent;
      const Vec3D<double>& at = packed ? packed_.position[j] : q->position;
      // For a neighbour at +0.1 in x and a kernel value of -g, the offset is -0.1 and the
      // subtracted product +0.05g, so the sum moves by -0.05g in x, away from it.
      n -= (p->position - at) * (0.5 * GradientMagnitude(gradientKernel_, e.distance, h));
    }
    // Stored without normalising: ClassifyOne needs the length first.
    p->SetVectorIfPresent(n, ParticlePropertyId::Normal);
  }
}

void PSurface_Properties::StepClassify(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  if (!cell) return;
  const double radius = SceneVoxel(*this) * frameRadius_;
  const bool normalsOrCurvature = computeNormals_ || curvatureMode_ != 0;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    ClassifyOne(p, radius, normalsOrCurvature, tree, near, t);
    // The curvature pass reads this of every neighbour: it is final once its own worker is done.
    if (std::size_t(i) < normalPacked_.size()) {
      p->GetVector(packedNormals_[std::size_t(i)], kZero, kCurvatureNormal);
      normalPacked_[std::size_t(i)] = PackedParticles::kPresent;
    }
  }
}

void PSurface_Properties::ClassifyOne(TolumParticle* p, double radius, bool normalsOrCurvature, ParticleKdTree* tree,
                                      std::vector<KdNeighbour>& near, std::int32_t t) {
  // A particle without a density reads 1.0, which lies above an upper limit such as 0.7 and so
  // gets the neutral values. The limits themselves are inside: with 0.05 and 0.7, a density of 0.7
  // is still processed.
  const double rho = p->GetScalar(1.0, ParticlePropertyId::Density);
  if ((p->flags & ParticleFlag::Surface) || rho > densityHigh_ || rho < densityLow_) {
    if (computeNormals_) p->SetVectorIfPresent(kZero, ParticlePropertyId::Normal);
    if (curvatureMode_ != 0) p->SetScalarIfPresent(0.0, ParticlePropertyId::Curvature);
    if (computeFrames_) {
      p->SetAxesFromColumns(neutralFrame_.data());
      p->SetScalarIfPresent(1.0, ParticlePropertyId::Anisotropy);
      p->SetVectorIfPresent(Vec3D<double>{0.55, 0.55, 0.55}, 33);
    }
    return;
  }
  if (normalsOrCurvature) {
    Vec3D<double> n;
    p->GetVector(n, kZero, ParticlePropertyId::Normal);
    const double m = Length(n);
    // A zero sum has no direction, and dividing by its length would give invalid numbers.
    if (m == 0.0) {
      if (computeNormals_) p->SetVectorIfPresent(kZero, ParticlePropertyId::Normal);
      if (curvatureMode_ != 0) p->SetScalarIfPresent(0.0, ParticlePropertyId::Curvature);
    } else {
      if (computeNormals_) p->SetVectorIfPresent(n / m, ParticlePropertyId::Normal);
      // In mode 1 the length is the curvature: a length of 250 with scale 1000 gives 0.25. The
      // higher modes store the bare length, which StepCurvature later replaces where it has a
      // normal to work with.
      if (curvatureMode_ != 0)
        p->SetScalarIfPresent(curvatureMode_ == 1 ? Scaled(m) : m, ParticlePropertyId::Curvature);
    }
  }
  // Independent of the normal, so a particle whose normal is zero still gets a frame.
  if (computeFrames_ && tree) {
    const LocalFrame f = SurfaceFrame(*tree, p->position, radius, near, t);
    p->SetAxesFromColumns(f.frame.data());
    p->SetScalarIfPresent(f.flatness, ParticlePropertyId::Anisotropy);
    p->SetVectorIfPresent(f.scales, 33);
  }
}

void PSurface_Properties::StepCurvature(std::int32_t t) {
  const ParticleFactory* factory = group_->GetFactoryConst(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell) return;
  const double h = SceneVoxel(*this) * curvatureRadius_;
  const double h2 = h * h;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    if (p->flags & ParticleFlag::Surface) {
      p->SetScalarIfPresent(0.0, ParticlePropertyId::Curvature);
      continue;
    }
    group_->FindNeighboursInto(type_, p->position, h, near, t);
    if (near.size() < 2) {
      p->SetScalarIfPresent(0.0, ParticlePropertyId::Curvature);
      continue;
    }
    Vec3D<double> ni;
    p->GetVector(ni, kZero, kCurvatureNormal);
    // Without a direction every neighbour would count as fully different, since 1 - 0 = 1. The
    // value from the classify pass is left in place.
    if (ni == kZero) continue;
    double c = 0.0, total = 0.0;
    for (const KdNeighbour& e : near) {
      const TolumParticle* q = factory->GetParticle(e.index);
      if (!q || q == p) continue;
      // A neighbour in a range no worker classified is read from its particle.
      const std::size_t j = std::size_t(e.index);
      Vec3D<double> nj;
      if (j < normalPacked_.size() && normalPacked_[j] == PackedParticles::kPresent)
        nj = packedNormals_[j];
      else
        q->GetVector(nj, kZero, kCurvatureNormal);
      // The weight falls from 1 at the particle to 0 at the radius. At half the radius it is 1 -
      // 0.25 = 0.75, so a neighbour with a perpendicular normal adds 0.75 and one with an equal
      // unit normal adds 0.
      const double w = std::max(0.0, 1.0 - e.distance2 / h2);
      c += (1.0 - Dot(ni, nj)) * w;
      total += w;
    }
    // Mode 3 is a weighted mean: one parallel and one perpendicular neighbour, each of weight
    // 0.75, give 0.75 / 1.5 = 0.5. Mode 2 keeps the sum, which grows with the number of
    // neighbours, and divides it by the scale. A total of 0 leaves the curvature at 0.
    if (curvatureMode_ == 3 && total > 0.0) c /= total;
    if (curvatureMode_ == 2) c = Scaled(c);
    p->SetScalarIfPresent(c, ParticlePropertyId::Curvature);
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
