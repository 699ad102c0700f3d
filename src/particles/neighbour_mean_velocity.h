// @brief The neighbour-weighted velocity mean of the weak-spring correction: the velocities of the
// particles around a point, each weighted by its mass times max(R0 / d^2 - 1, 0), so that close
// neighbours dominate and those beyond sqrt(R0) count for nothing.
//
//   NeighbourMeanSettings s{group, 2, h, h * h, false};
//   Vec3D<double> v = own velocity;
//   if (!NeighbourMeanVelocity(s, predicted, v, thread, scratch)) ...   // nobody near: v is zero
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "particles/packed_neighbours.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

// What the mean reads of its force: which particles, how far it looks (R), the rest value R0
// compared with squared distances, and whether vanishing weights fall back to a plain mass mean.
struct NeighbourMeanSettings {
  ParticleGroup* group = nullptr;
  std::int32_t particleType = 2;
  double radius = 0.0;
  double restValue = 0.0;
  bool massAverageFallback = false;
};

// On return v is the weighted mean; when every weight vanishes it is the incoming v (fallback off)
// or the mass mean (fallback on). False, with v zero, when no particle lies within R of p (nor
// when the group has no tree). `slot` is the caller's worker index in the group's tree; `scratch`
// is the caller's neighbour list. Safe from several workers with their own slot and scratch.
// `packed`, when given, holds the velocities and masses of the particles it marks present, by the
// type's particle index; the others are read from their particles.
bool NeighbourMeanVelocity(const NeighbourMeanSettings& force, const Vec3D<double>& p, Vec3D<double>& v,
                           std::int32_t slot, std::vector<KdNeighbour>& scratch,
                           const PackedParticles* packed = nullptr);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
