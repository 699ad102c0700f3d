// @brief What other nodes ask of a fluid solver (category 5): its velocity channel and its
// boundary. The solvers implement it; grid operators, forces and the scene's lookups reach the
// solver's members through it:
//
//   if (auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, link)))
//     VelocityChannel* velocity = solver->GetVelocityChannel();
//
// The boundary's class lives with the solvers; callers that use it include solvers/grid_boundary.h.
#pragma once

#include "core/channel.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridBoundary;

using VelocityChannel = VelocityGridChannel<Vec3D<double>, EGrid<double, double>>;

class iGridSolverAccess {
 public:
  // None before the solver has its grids.
  virtual VelocityChannel* GetVelocityChannel() = 0;
  virtual GridBoundary* GetGridBoundary() = 0;

 protected:
  ~iGridSolverAccess() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
