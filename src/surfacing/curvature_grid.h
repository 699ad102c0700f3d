// @brief The mean curvature of a level set, cell by cell, on "Curvature Grid" workers: each worker
// reads the input and writes only its own z slab of the output, so any split gives the same bits.
// One-sided first differences (the cell and its +x, +y, +z neighbours), central second ones and
// three diagonal neighbours for the mixed terms; the outermost layer is never computed. The result
// is the divergence of the unit normal (the sum of the principal curvatures): 2 / r on a sphere.
//
//   CurvatureGrid k{0, levelSet, levelSet->placement.cellSize, out};
//   k.low = -1.0 / h; k.high = 1.0 / h;
//   RunCurvatureGrid(k, VecInt3D(1, 1, 1), out->Resolution() - VecInt3D(1, 1, 1), threads);
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid.h"
#include "core/worker_threads.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct CurvatureGrid {
  std::int32_t method = 0;  // 0 mean curvature, 1 Gaussian, 2 divergence of unit gradients
  const EGrid<double, double>* input = nullptr;
  double h = 1.0;  // the input's cell size
  EGrid<double, double>* output = nullptr;
  double low = -1e300, high = 1e300;

  // The curvature at cell index i of the input (which must have the output's resolution); 0 where
  // the gradient vanishes.
  double MeanCurvature(std::int64_t i) const;
  double GaussianCurvature(std::int64_t i) const;
  double UnitGradientDivergence(std::int32_t x, std::int32_t y, std::int32_t z) const;
  // One worker's slab, clamped into [low, high].
  void Execute(MPdata& slab);
};

// Runs the computation over [start, end) on up to `threads` workers (never fewer than one z layer
// each); false when no worker could start or the grids do not match.
bool RunCurvatureGrid(CurvatureGrid& k, const VecInt3D& start, const VecInt3D& end, LONG threads);

// Component-wise bounds of the particles' positions; with none min = +largest, max = -largest.
void ParticleListBounds(const std::vector<TolumParticle*>& particles, Vec3D<double>& min, Vec3D<double>& max);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
