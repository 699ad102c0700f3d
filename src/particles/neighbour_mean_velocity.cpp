#include "particles/neighbour_mean_velocity.h"

#include <algorithm>

#include "particles/particle_group.h"
#include "particles/particle_properties.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool NeighbourMeanVelocity(const NeighbourMeanSettings& force, const Vec3D<double>& p, Vec3D<double>& v,
                           std::int32_t slot, std::vector<KdNeighbour>& scratch) {
  const Vec3D<double> incoming = v;
  v = Vec3D<double>{};
  scratch.clear();
  if (force.group) force.group->FindNeighboursInto(force.particleType, p, force.radius, scratch, slot);
  if (scratch.empty()) return false;
  const ParticleFactory* f = force.group->GetFactoryConst(force.particleType);

  double total = 0.0;
  for (const KdNeighbour& n : scratch) {
    const TolumParticle* q = f ? f->GetParticle(n.index) : nullptr;
    if (!q) continue;
    const double w = q->GetScalar(1.0, ParticlePropertyId::Mass) *
                     std::max(force.restValue / std::max(n.distance2, 1e-5) - 1.0, 0.0);
    v += q->velocity * w;
    total += w;
  }
  if (total != 0.0) {
    v = v / total;
    return true;
  }
  if (!force.massAverageFallback) {
    v = incoming;
    return true;
  }
  v = Vec3D<double>{};
  for (const KdNeighbour& n : scratch) {
    const TolumParticle* q = f ? f->GetParticle(n.index) : nullptr;
    if (!q) continue;
    const double m = q->GetScalar(1.0, ParticlePropertyId::Mass);
    v += q->velocity * m;
    total += m;
  }
  if (total != 0.0) v = v / total;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
