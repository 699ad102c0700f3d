// @brief What other nodes ask of a fluid solver (category 5): its velocity channel, its
// boundary, a liquid's surface, its solid fractions, and whether a position lies in its interior. The solvers implement it; grid operators, forces and the scene's lookups reach the
// solver's members through it:
//
//   if (auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, link)))
//     VelocityChannel* velocity = solver->GetVelocityChannel();
//
// The boundary's class lives with the solvers; callers that use it include solvers/grid_boundary.h.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridBoundary;

using VelocityChannel = VelocityGridChannel<Vec3D<double>, EGrid<double, double>>;

class iGridSolverAccess {
 public:
  // None before the solver has its grids.
  virtual VelocityChannel* GetVelocityChannel() = 0;
  virtual GridBoundary* GetGridBoundary() = 0;
  // A liquid's level set (negative inside the liquid), cell-centred on the solver grid; a gas
  // has none.
  virtual const EGrid<double, double>* GetSurfaceGrid() const { return nullptr; }
  // The open fractions against solids by (axis, kind): kind 0 the cells (axis 0), kind 1 the faces
  // normal to the axis. None before the solver computed them.
  virtual const EGrid<float, double>* GetFractionGrid(std::int32_t axis, std::int32_t kind) const { return nullptr; }

 protected:
  ~iGridSolverAccess() = default;
};

// Particle emitters fill only the inside of the solvers that carry particles: a solver whose
// particle sort lists no group (the gas solver) is no such solver.
class iSolverInterior {
 public:
  // Strictly inside the solver's velocity grid, one scene cell in from every side.
  virtual bool IsInsideInterior(const Vec3D<double>& position) const = 0;
  // The particle groups the solver's particle sort lists.
  virtual std::int32_t GetSortedGroupCount() const = 0;

 protected:
  ~iSolverInterior() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
