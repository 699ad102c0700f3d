// The anisotropic per-node fields of the implicit-grid fill (`ParticleDistanceField`,
// `ParticleSphField`, declared with `PointsToImplicitGrid`). They live with the particle sampler,
// which evaluates the same fields at arbitrary points.
//
//   double d = ParticleDistanceField(factory, neighbours, x, float(h), h * h, h * h * h, rp, nullptr);
//   // 0 far from the particles, -rp at their weighted centre
#pragma once

#include "particles/points_to_implicit_grid.h"
