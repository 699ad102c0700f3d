// Operations on staggered velocity fields: sampling by interpolation mode, curl, and tracing a
// position through the field over a time step.
//
// A staggered field is three face grids sharing one placement: u on x faces (layout 0), v on
// y faces (layout 1), w on z faces (layout 2). In cell coordinates c (cell (i,j,k) spans
// [i, i+1)) u is read at (c.x, c.y - 0.5, c.z - 0.5), v at (c.x - 0.5, c.y, c.z - 0.5) and w at
// (c.x - 0.5, c.y - 0.5, c.z), in sample coordinates of each grid. The operations work on a view
// of those grids so that the velocity channel, which owns them, hands them over in one line:
//
//   StaggeredVelocity field{{u, v, w}, {uPrev, vPrev, wPrev}};
//   Vec3D<double> vel = VelocityGrid::SampleByMode(field, c, mode, nullptr, true);
//   VelocityGrid::TraceBack(field, p, -dt, 3, true);   // negative step: trace back
//
// Missing grids are never an error: a missing component reads 0, and without the first current
// grid (the one that carries the placement) curl is (0,0,0) and traces leave the position as is.
#pragma once

#include <cstdint>

#include "core/grid.h"
#include "core/grid_sampling.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL {

template <class T>
struct StaggeredVelocityOf {
  const EGrid<T, double>* grids[3] = {nullptr, nullptr, nullptr};     // u, v, w of the current step
  const EGrid<T, double>* previous[3] = {nullptr, nullptr, nullptr};  // u, v, w of the previous step
};
using StaggeredVelocity = StaggeredVelocityOf<double>;
using StaggeredVelocityF = StaggeredVelocityOf<float>;

namespace VelocityGrid {

// The current velocity at cell coordinates c, each component with the interpolator of the mode
// (SampleGridAt: 4 adds 0.5 to the shifted coordinates). In mode 3 a given stencil is used as
// given for all three components; without one, buildStencil builds one per component at its own
// coordinates, otherwise the components are read trilinearly.
template <class T>
Vec3D<double> SampleByMode(const StaggeredVelocityOf<T>& field, const Vec3D<double>& c, std::int32_t mode,
                           const MonotoneStencil* stencil, bool buildStencil);

// Curl of the current field at cell coordinates c from trilinear samples half a cell to either
// side, per world unit (times the first grid's single-precision inverse cell size). (0,0,0)
// unless 1 <= c <= n - 2 on every axis, n the first grid's placement resolution.
template <class T>
Vec3D<double> Curl(const StaggeredVelocityOf<T>& field, const Vec3D<double>& c);

// Moves position by step through the current field (trilinear velocity, world units per unit of
// step): order 0 Euler, 1 Heun, 2 Ralston's third order, 3 classical fourth order; any other
// order leaves it unchanged. The position is measured from the first grid's scaled origin, or is
// a world position when worldPosition is set. Positions outside read the border values.
template <class T>
void TraceBack(const StaggeredVelocityOf<T>& field, Vec3D<double>& position, float step, std::int32_t order,
               bool worldPosition);

// The same through the previous-step grids, placed as the current first grid.
template <class T>
void TraceBackPrevious(const StaggeredVelocityOf<T>& field, Vec3D<double>& position, float step,
                       std::int32_t order, bool worldPosition);

}  // namespace VelocityGrid

}  // namespace QUARN_GLOBAL
