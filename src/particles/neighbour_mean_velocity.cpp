/*
 * Averages the velocities around a point in one or two passes over a single neighbour query. The
 * first pass weights by mass and closeness; the second, by mass alone, runs only when those
 * weights sum to zero and the fallback is on. Both read through ReadNeighbour, which prefers the
 * packed copy to the particle.
 */
#include "particles/neighbour_mean_velocity.h"

#include <algorithm>

#include "particles/particle_group.h"
#include "particles/particle_properties.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Mass and velocity of neighbour j, from the copy when it holds j; false for a missing particle.
bool ReadNeighbour(const ParticleFactory* f, const PackedParticles* packed, std::int32_t j, double& mass,
                   Vec3D<double>& velocity) {
  const std::uint8_t state = packed ? packed->StateOf(std::size_t(j)) : PackedParticles::kUnpacked;
  if (state == PackedParticles::kPresent) {
    // Only the state is checked, so a copy with present entries must have been sized for both
    // masses and velocities.
    mass = packed->mass[std::size_t(j)];
    velocity = packed->velocity[std::size_t(j)];
    return true;
  }
  const TolumParticle* q = state == PackedParticles::kUnpacked && f ? f->GetParticle(j) : nullptr;
  if (!q) return false;
  mass = q->GetScalar(1.0, ParticlePropertyId::Mass);
  velocity = q->velocity;
  return true;
}

}  // namespace

bool NeighbourMeanVelocity(const NeighbourMeanSettings& force, const Vec3D<double>& p, Vec3D<double>& v,
                           std::int32_t slot, std::vector<KdNeighbour>& scratch, const PackedParticles* packed) {
  const Vec3D<double> incoming = v;
  v = Vec3D<double>{};
  // Cleared here because without a group no query runs, and an earlier call's list would be taken
  // for neighbours.
  scratch.clear();
  if (force.group) force.group->FindNeighboursInto(force.particleType, p, force.radius, scratch, slot);
  if (scratch.empty()) return false;
  const ParticleFactory* f = force.group->GetFactoryConst(force.particleType);

  double total = 0.0;
  double mass = 0.0;
  Vec3D<double> velocity;
  for (const KdNeighbour& n : scratch) {
    if (!ReadNeighbour(f, packed, n.index, mass, velocity)) continue;
    // With R0 = 0.25, a squared distance of 0.0625 gives 4 - 1 = 3 times the mass, and 0.25 or
    // more gives 0. The floor of 1e-5 keeps a coincident neighbour's weight finite.
    const double w = mass * std::max(force.restValue / std::max(n.distance2, 1e-5) - 1.0, 0.0);
    v += velocity * w;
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
  // The total is exactly 0 here, so the second pass can sum masses into it.
  v = Vec3D<double>{};
  for (const KdNeighbour& n : scratch) {
    if (!ReadNeighbour(f, packed, n.index, mass, velocity)) continue;
    v += velocity * mass;
    total += mass;
  }
  if (total != 0.0) v = v / total;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
