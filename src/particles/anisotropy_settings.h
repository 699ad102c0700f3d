// @brief The settings of the particle anisotropy (`AnisotropySettings`): how many neighbours shape
// a particle's ellipsoid, over which radius, in which mode and how stretched it may become; after
// a pass, one 3x3 matrix and one scale per position. Owners keep the record with their settings
// and clear its results when a frame is done.
//
//   AnisotropySettings a(&positions);
//   a.maximumNeighbours = 100;
//   a.ClearData();   // matrices and scales go, the settings stay
//   a.Compute();     // one matrix and scale per position, split over the host's workers
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "particles/point_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct AnisotropySettings {
  using Matrix3 = std::array<double, 9>;  // row by row

  AnisotropySettings() = default;
  explicit AnisotropySettings(const std::vector<Vec3D<double>>* input) : positions(input) {}

  void ClearData() {
    matrices.clear();
    scales.clear();
  }

  // Mode 0: each position's neighbours within radius x radius scale shape its ellipsoid; mode 1:
  // each input vector (a velocity) stretches one; other modes leave everything as it is. Sizes
  // matrices and scales to the input and fills them on `workers` host threads (0: one per CPU);
  // every position's result is its own, so the worker count changes no bit. False only when the
  // neighbour tree cannot be built.
  bool Compute(std::int32_t workers = 0);
  // One position of a pass; `query` is the calling worker's own query state.
  void ComputeFromNeighbours(std::int32_t i, const PointKdTree& tree, PointKdTree::Query& query);
  void ComputeFromVelocity(std::int32_t i);

  std::int32_t maximumNeighbours = 32;
  std::int32_t minimumNeighbours = 10;
  double radius = 2.0;
  double velocityScale = 1.0;
  std::int32_t mode = 0;  // 0 covariance of the neighbours, 1 stretch along the velocity
  double maximumRatio = 3.0;
  double radiusScale = 1.0;
  float factor = 1.0f;
  std::vector<Matrix3> matrices;
  std::vector<double> scales;
  const std::vector<Vec3D<double>>* positions = nullptr;  // not owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
