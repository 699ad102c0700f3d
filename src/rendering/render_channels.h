// The renderer's own channels and maps: render copies of scalar and vector channels made without
// a host object, the fire level set, the per-light scattering map sets and the mean of a grid.
//
//   RenderScalarChannel* map = CreateRenderScalarChannel(res, origin, 0.1f, kChannelKindDefault);
//   if (!map) return false;                       // the grid could not be had
//   ScatteringMapSet set;
//   set.map = map;                                // owned by the set from here on
//   double mean = GridMean(*map->GetGrid(0));
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

using RenderGrid = EGrid<double, double>;
using RenderScalarChannel = ChannelBase_Scalar<double, RenderGrid>;
using RenderVectorChannel = ChannelBase_Vector<Vec3D<double>, RenderGrid>;
using RenderLevelsetChannel = LevelsetChannel<double, RenderGrid>;
using VectorCellGrid = EGrid<Vec3D<double>, double>;

// A scalar channel without host object over a new grid of the resolution, origin, cell size and
// layout `kind` (the channel's kind too), value range 0 to 1, initial value 0, with an emission
// handler. None when the channel or its grid cannot be had.
RenderScalarChannel* CreateRenderScalarChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize,
                                               std::int32_t kind);
// The same over an explicit world extent (cells need not be cubes of the extent / resolution).
RenderScalarChannel* CreateRenderScalarChannel(const VecInt3D& res, const Vec3D<double>& size,
                                               const Vec3D<double>& origin, float cellSize, std::int32_t kind);
// A render copy of a channel's grid: the same placement and cells at scale 1, otherwise a grid
// covering the same box with cells `scale` times smaller, resampled in interpolation mode `mode`
// on the host's threads. The copy keeps the source's value range and the grid's stored extremes.
// None when the grid cannot be had or the resampling fails.
RenderScalarChannel* CopyRenderScalarChannel(ChannelBase_Scalar<double, RenderGrid>& source, double scale,
                                             std::int32_t mode);
RenderVectorChannel* CopyRenderVectorChannel(ChannelBase_Vector<Vec3D<double>, RenderGrid>& source, double scale,
                                             std::int32_t mode);
// The same with three component grids of one geometry; range and initial value 0.
RenderVectorChannel* CreateRenderVectorChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize,
                                               std::int32_t kind);
// The fire level set: kind 13, open value range, the grid's range the whole double range; with a
// world extent, placed as a grid of that extent is.
RenderLevelsetChannel* CreateRenderLevelsetChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize);
RenderLevelsetChannel* CreateRenderLevelsetChannel(const VecInt3D& res, const Vec3D<double>& size,
                                                   const Vec3D<double>& origin, float cellSize);

// Sum of all cells over the cell count; 0 for a grid without cells.
double GridMean(const RenderGrid& grid);

// One light's maps: the map and its two copies are the red, green and blue channels; the vector
// grid holds the fire light's directions. Every member is owned and may be null.
struct ScatteringMapSet {
  ScatteringMapSet() = default;
  // Deep: every present member is copied; a member that cannot be copied stays null.
  ScatteringMapSet(const ScatteringMapSet& other);
  ScatteringMapSet& operator=(const ScatteringMapSet& other);
  ~ScatteringMapSet() { Release(); }
  void Release();

  RenderScalarChannel* map = nullptr;
  RenderScalarChannel* firstCopy = nullptr;
  RenderScalarChannel* secondCopy = nullptr;
  VectorCellGrid* vectorGrid = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
