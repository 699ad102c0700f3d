#include "particles/particle_iso_density.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/frame_failures.h"
#include "core/grid_space.h"
#include "core/kernel_object.h"
#include "core/scene.h"
#include "particles/particle_group.h"
#include "particles/particle_properties.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

ParticleIsoDensity::ParticleIsoDensity(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(0, kPriority);
  kernel_.type = 6;
}

ParticleIsoDensity::ParticleIsoDensity(const ParticleIsoDensity& other)
    : iObject(other),
      ports_(other.ports_),
      particleType_(other.particleType_),
      kernel_(other.kernel_),
      h_(other.h_),
      h2_(other.h2_),
      h3_(other.h3_),
      latticeFactor_(other.latticeFactor_),
      referenceDensity_(other.referenceDensity_) {
  if (other.sample_) {
    sample_.reset(new (std::nothrow) ParticleGroup(*other.sample_));
    if (!sample_) NoteMemoryRanOut("an iso-density sample", std::int64_t(sizeof(ParticleGroup)));
  }
  stale_.store(other.stale_.load());
}

ParticleIsoDensity::~ParticleIsoDensity() = default;

bool ParticleIsoDensity::ReadParameters(int flags) {
  SetClassDefaults(0, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  const double oldH = h_, oldFactor = latticeFactor_;
  kernel_.type = 6;
  const GridSpace* domain = GetSceneSettings();
  const double halfVoxel = domain ? double(domain->halfCellSize) : 0.0;
  h_ = handle_.GetDouble(kParamRadius, 4.0) * halfVoxel;
  h2_ = h_ * h_;
  h3_ = h2_ * h_;
  // The root stores a switch here (true reads as 1); a negative count would divide by zero.
  const LONG n = std::clamp<LONG>(handle_.GetLong(kParamNeighbourCount, 0), 0, kMaxLatticeDivisions);
  particleType_ = 2;
  latticeFactor_ = 1.0 / (double(n) + 1.0);
  return h_ != oldH || latticeFactor_ != oldFactor;
}

bool ParticleIsoDensity::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  if (scene_) {
    const BaseObject* link = handle_.GetObjectLink(kParamKernel, scene_->GetDocument());
    if (iBase* kernel = scene_->FindObject(link, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny))
      ports_.SetPort(kPortKernel, kernel);
  }
  return true;
}

void ParticleIsoDensity::ReleaseLinks() {
  ports_.RemovePort(kPortKernel);
  iObject::ReleaseLinks();
}

namespace {
std::atomic<std::size_t> g_blocksBuilt{0};
}  // namespace

std::size_t ParticleIsoDensity::BlocksBuilt() { return g_blocksBuilt.load(); }

void ParticleIsoDensity::MarkStale() { stale_.store(true); }

double ParticleIsoDensity::GetReferenceDensity() const {
  std::lock_guard hold(computing_);
  if (stale_.load()) {
    // The answer is a cache of the settings: computing it changes nothing else a caller sees.
    auto* self = const_cast<ParticleIsoDensity*>(this);
    self->ResolveLinks(0);
    self->Prepare(0);
    EvaluationThreadData none;
    self->Execute(none);
    self->Finish();
    self->ReleaseLinks();
  }
  return referenceDensity_;
}

void ParticleIsoDensity::Prepare(int flags) {
  stale_.store(false);
  g_blocksBuilt.fetch_add(1);
  sample_.reset(new (std::nothrow) ParticleGroup(nullptr, scene_));
  if (!sample_) {
    NoteMemoryRanOut("an iso-density sample", std::int64_t(sizeof(ParticleGroup)));
    SetState(kStateDataReady, false);
    return;
  }
  const GridSpace* domain = GetSceneSettings();
  const double c = domain ? double(domain->cellSize) : 0.0;
  const double step = c * latticeFactor_;
  // Offsets grow by repeated addition, as the lattice has always been laid out.
  for (std::int32_t k = 0; k < kBlockVoxels; ++k)
    for (std::int32_t j = 0; j < kBlockVoxels; ++j)
      for (std::int32_t i = 0; i < kBlockVoxels; ++i)
        for (double z = step / 2; z < c; z += step)
          for (double y = step / 2; y < c; y += step)
            for (double x = step / 2; x < c; x += step) {
              TolumParticle* p = sample_->NewParticle(particleType_);
              if (!p) {
                SetState(kStateDataReady, false);
                return;
              }
              p->position = Vec3D<double>(i * c + x, j * c + y, k * c + z);
            }
  if (sample_->BuildNeighbourTree(particleType_, 1, true, 0)) {
    referenceDensity_ = 1.0;
    SetState(kStateDataReady, true);
  } else {
    SetState(kStateDataReady, false);
  }
}

void ParticleIsoDensity::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || !sample_) return;
  const KernelBase<double>* kernel = &kernel_;
  if (const auto* linked = dynamic_cast<const Kernel<double>*>(static_cast<iBase*>(ports_.GetPort(kPortKernel))))
    kernel = &linked->GetKernel();
  const ParticleFactory* f = sample_->GetFactoryConst(particleType_);
  const std::int32_t n = f ? f->GetLiveCount(0) : 0;
  std::vector<KdNeighbour> near;
  double largest = referenceDensity_;
  for (std::int32_t i = 0; i < n; ++i) {
    const TolumParticle* p = f->GetParticle(i);
    if (!p) continue;
    // The tree squares the radius: a negative one would still find neighbours.
    near.clear();
    if (h_ > 0.0) sample_->FindNeighboursInto(particleType_, p->position, h_, near, 0);
    double rho = 0.0;
    for (const KdNeighbour& e : near) {
      const TolumParticle* q = f->GetParticle(e.index);
      const double m = q ? q->GetScalar(1.0, ParticlePropertyId::Mass) : 1.0;
      rho += m * kernel->EvaluateSquared(e.distance2, e.distance, h2_, h3_);
    }
    if (!(rho > 1e-5)) rho = 1e-5;
    largest = std::max(largest, rho);
  }
  referenceDensity_ = largest;
}

void ParticleIsoDensity::Finish() {
  sample_.reset();
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
