// Ray segments placed in a render grid's cell space: clipping to the grid, the set-up of a 3D
// cell walk, a segment record with its direction data, trilinear sampling of a grid of
// three-component cells, and the renderer's conversion between document and grid positions.
// Plain functions on caller-owned records; nothing allocates.
//
//   GridTraversal t;
//   t.placement = grid.placement;
//   t.resolution = grid.Resolution();
//   t.worldStart = a; t.worldEnd = b;
//   if (ClipSegmentToGrid(t, Vec3D<double>{1, 1, 1}, true)) { /* walk t.cellStart .. t.cellEnd */ }
#pragma once

#include <cstdint>

#include "core/grid.h"
#include "core/grid_space.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// An idle axis's next boundary lies beyond the segment's end (t = 1), so a walk never steps it.
constexpr double kIdleAxisTMax = 1.0099999904632568;

struct GridTraversal {
  GridSpace placement;
  Vec3D<double> worldStart, worldEnd;
  VecInt3D resolution;
  Vec3D<double> cellStart, cellEnd;  // clipped, in cell units
  Vec3D<double> cellDelta;
  double cellLength = 0.0;
  VecInt3D cellIndex, cellIndexCopy;
  VecInt3D step;
  Vec3D<double> tDelta;
  Vec3D<double> tMax;
  double counters[2] = {0.0, 0.0};  // the walk's parameter t (0 start, 1 end) and the one before

  // One step of the walk to the next cell: t moves to the nearest boundary (ties go to x before y
  // before z) and that axis's index by its step. False, with nothing changed, once t >= 1 or t < 0.
  bool NextCell();
};

struct RaySegment {
  Vec3D<double> start, end;
  Vec3D<double> direction;  // unit, (0, 0, 0) for a zero-length segment
  double length = 0.0;
  double t = 0.0;           // distance marched from the start
  // dy/dx, dz/dx, dx/dy, dz/dy, dx/dz, dy/dz of the unnormalised direction (0 for a zero divisor)
  double ratios[6] = {0, 0, 0, 0, 0, 0};
  std::uint8_t axisFlat[3] = {0, 0, 0};  // the direction's component is exactly zero
  std::uint8_t atEnd = 0;
  double work[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

void CopyTraversalRecord(GridTraversal& destination, const GridTraversal& source);
RaySegment& MakeRaySegment(RaySegment& out, const Vec3D<double>& a, const Vec3D<double>& b);

// Clips p0-p1 to the box on every axis whose mask component is exactly 1.0 (parametric slabs);
// false when it misses. The points change only on success.
bool ClipSegmentToBox(Vec3D<double>& p0, Vec3D<double>& p1, const Vec3D<double>& boxMin, const Vec3D<double>& boxMax,
                      const Vec3D<double>& axisMask);
// Cell index, step, t delta and t max of a walk from s to e (cell units); always true.
bool SetupGridTraversal(GridTraversal& record, const Vec3D<double>& s, const Vec3D<double>& e);
// Places world start and end in cell space and clips them 1e-7 inside the grid; optionally sets up
// the walk. False for a grid without cells on an axis or a segment that misses it.
bool ClipSegmentToGrid(GridTraversal& record, const Vec3D<double>& axisMask, bool setupWalk);

// The renderer's one conversion between the document's (world) positions of rays, lights and
// clips and the simulation's units of the grids, in three forms: cell space (cell corners at
// whole numbers, for clipping), grid-local positions (simulation units from the placement's
// origin, what samplers take) and simulation space (the scaled origin plus grid-local, what
// constraints and the density noise take, as in the simulation itself). World and simulation
// units differ by the scene's domain scale; no render position is converted otherwise.
Vec3D<double> WorldToCell(const GridSpace& placement, const Vec3D<double>& world);
Vec3D<double> CellToWorld(const GridSpace& placement, const Vec3D<double>& cell);
inline Vec3D<double> WorldToLocal(const GridSpace& placement, const Vec3D<double>& world) {
  return Mul(world - placement.origin, placement.extentOverSize);
}
inline Vec3D<double> LocalToWorld(const GridSpace& placement, const Vec3D<double>& local) {
  return Mul(local, placement.sizeOverExtent) + placement.origin;
}
inline Vec3D<double> LocalToSimulation(const GridSpace& placement, const Vec3D<double>& local) {
  return local + placement.scaledOrigin;
}
// Sample coordinates of a grid-local position: sample (i, j, k) at the centre of cell (i, j, k).
inline Vec3D<double> LocalToSample(const GridSpace& placement, const Vec3D<double>& local) {
  return Mul(local, placement.invCellSize) - Vec3D<double>{0.5, 0.5, 0.5};
}
// Simulation length of one world unit along a unit direction; 1 for a degenerate placement or
// direction, so that a march still ends.
double SimulationLengthPerWorld(const GridSpace& placement, const Vec3D<double>& direction);
// Trilinear value of a grid of three-component cells at cell coordinates; coordinates below 0
// read the first layer, beyond n - 1 the last; an axis of one cell reads that cell.
Vec3D<double> SampleVectorGridTrilinear(const Grid<Vec3D<double>>& grid, double x, double y, double z);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
