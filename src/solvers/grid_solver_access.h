// @brief What grid operators ask of a fluid solver (category 5): its velocity channel and its
// boundary. The solvers implement it; advection and the grid forces' caller reach them through it:
//
//   if (auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, link)))
//     VelocityChannel* velocity = solver->GetVelocityChannel();
#pragma once

#include "core/channel.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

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
