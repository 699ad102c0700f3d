// @brief What the sheet and surface operators share: the principal-axes frame of a particle's
// neighbourhood (each operator keeps its own variant of the fallbacks and the scale rule), the
// bit-level cube root both use, the random draw their workers make per particle, and the console
// line of a radius that leaves a node with nothing to do.
//
//   std::vector<KdNeighbour> scratch;
//   LocalFrame f = SheetFrame(*tree, p, radius, scratch, threadIndex);
//   particle->SetAxesFromColumns(f.frame.data());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_base.h"
#include "particles/particle_group.h"
#include "particles/particle_kdtree.h"
#include "particles/symmetric_eigen.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct LocalFrame {
  Matrix3 frame{1, 0, 0, 0, 1, 0, 0, 0, 1};  // the axes as columns
  Vec3D<double> scales;
  double flatness = 1.0;
};

// 1 / cbrt(1 / a) as the frames take it: the estimate whose high word is a's high word / 3 +
// 715094163, refined by one Halley step. For positive, normal a.
double FrameCubeRoot(double a);

// The thin-sheet frame: no neighbour gives scales 0.55, a degenerate spread scales 1; the minor
// spreads are raised to a quarter of the major and each scale is clamped to [0.5, 10].
LocalFrame SheetFrame(ParticleKdTree& tree, const Vec3D<double>& p, double radius,
                      std::vector<KdNeighbour>& scratch, std::int32_t slot);
// The surface-properties frame: no neighbour gives scales 1, a degenerate spread 0.55; every
// spread is clamped to [0.25, 8] and the scales are not clamped.
LocalFrame SurfaceFrame(ParticleKdTree& tree, const Vec3D<double>& p, double radius,
                        std::vector<KdNeighbour>& scratch, std::int32_t slot);

// A draw in [0, 2^31) that depends only on the scene's seed, the particle, the substep and which
// draw of the node it is, so that any worker count and finishing order draw the same.
std::uint32_t ParticleDraw(LONG seed, std::int32_t particleId, LONG frame, LONG substep, std::uint32_t stream);

// The live particles of a type over all its lists; 0 without a group.
std::int32_t TypeLiveCount(const ParticleGroup* group, LONG type);
// The scene's voxel size (single precision) and half of it; 0 without a scene.
double SceneVoxel(const iBase& node);
double SceneHalfVoxel(const iBase& node);

// Says once, on the console and in the scene's failure list, that a radius of the node is not a
// positive length, while bit `which` of `told` is clear; answers whether the radius is usable and
// clears the bit again once it is.
bool CheckRadius(const iBase& node, double radius, const char* what, std::uint32_t which, std::uint32_t& told);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
