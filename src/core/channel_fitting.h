// The grid work shared by the scalar and vector channels: fitting one grid to the scene box,
// keeping a previous grid on the current one's placement, bounds from the active box, and the
// containment tests. Internal to the channel sources.
#pragma once

#include <algorithm>
#include <utility>

#include "core/engine_base.h"
#include "core/grid.h"
#include "core/grid_budget.h"
#include "core/grid_space.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::channelimpl {

inline bool ReallocateHeld(EGrid<double, double>*& g, double fill, const VecInt3D& res, const Vec3D<double>& size,
                           float cell, const Vec3D<double>& origin) {
  return ReallocateGrid(g, fill, res, size, cell, origin);
}
inline bool ReallocateHeld(EGrid<float, double>*& g, double fill, const VecInt3D& res, const Vec3D<double>& size,
                           float cell, const Vec3D<double>& origin) {
  return ReallocateFloatGrid(g, fill, res, size, cell, origin);
}

template <class G, class T>
void ResetGrid(G* g, const T& value) {
  if (!g) return;
  g->EmptyBox();
  g->FillCells(value);
}

// The active box's corners as world points widen [min, max]. An empty box (minimum =
// resolution, maximum = 0) adds the far corner to the minimum side and the origin to the maximum.
template <class G>
void ExtendByActiveBox(const G* g, Vec3D<double>& min, Vec3D<double>& max) {
  if (!g) return;
  const GridSpace& p = g->placement;
  for (int a = 0; a < 3; ++a) {
    min[a] = std::min(min[a], g->boxMin[a] * p.cellSizeAxis[a] + p.scaledOrigin[a]);
    max[a] = std::max(max[a], g->boxMax[a] * p.cellSizeAxis[a] + p.scaledOrigin[a]);
  }
}

template <class G>
bool PlacementContains(const G& g, const Vec3D<double>& position, bool interior) {
  if (interior) return g.Contains(position);
  const GridSpace& p = g.placement;
  for (int a = 0; a < 3; ++a)
    if (!(p.scaledOrigin[a] <= position[a] && position[a] < p.scaledMax[a])) return false;
  return true;
}

template <class G>
bool PlacementContainsCell(const G& g, const Vec3D<double>& position, bool interior) {
  const GridSpace& p = g.placement;
  const VecInt3D c = g.WorldToCell(position - p.scaledOrigin);
  const std::int32_t b = interior ? 1 : 0;
  for (int a = 0; a < 3; ++a)
    if (c[a] < b || c[a] >= p.resolution[a] - b) return false;
  return true;
}

// The scene domain's cell size and spacing; false without a placed domain.
struct SceneGridUnits {
  float cellSize = 0.0f;
  Vec3D<double> spacing;
};
inline bool GetSceneGridUnits(const iBase& owner, SceneGridUnits& out) {
  const GridSpace* domain = owner.GetSceneSettings();
  if (!domain || !(domain->cellSize > 0.0f)) return false;
  out.cellSize = domain->cellSize;
  out.spacing = domain->spacing;
  return true;
}

// A grid takes the channel's range; a channel without one gets a single cell holding the initial
// value. False when that cell cannot be had.
template <class G, class T>
bool EnsureGrid(G*& g, std::int32_t layout, T minimum, T maximum, T initial, const SceneGridUnits& units) {
  if (!g) {
    g = G::Create(VecInt3D{1, 1, 1} + GetGridStagger(layout), units.spacing, units.cellSize, layout,
                  Vec3D<double>{});
    if (!g) return false;
    g->Fill(initial);
  }
  g->minValue = minimum;
  g->maxValue = maximum;
  return true;
}

inline bool HasTargetPlacement(const GridSpace& p, const GridPlacement& target, float cell) {
  return p.resolution == target.resolution && p.size == target.size && p.cellSize == cell &&
         p.origin == target.origin;
}

// What fitting `grids` grids of `cellBytes` to [min, max) asks, the largest stagger of their
// layouts included; an owner refused says so (AdmitGrid).
inline GridRequest FitRequest(const Vec3D<double>& min, const Vec3D<double>& max, float cell, std::int32_t stagger,
                              std::int64_t cellBytes, std::int64_t grids) {
  return GridRequestFromBounds(min, max, cell, stagger, cellBytes, grids);
}

// Re-places a grid on the target keeping the overlap; with reset each step it then holds only the
// initial value. False when the new grid cannot be had (the old one stays), or when the target
// with its stagger leaves a grid's 32-bit resolution.
template <class G, class T>
bool MoveGrid(G*& g, std::int32_t layout, T minimum, T maximum, T initial, bool resetEachStep,
              const GridPlacement& target, float cell) {
  VecInt3D res;
  if (!CheckedAdd(target.resolution, GetGridStagger(layout), res)) return false;
  if (!ReallocateHeld(g, static_cast<double>(initial), res, target.size, cell, target.origin)) return false;
  if (resetEachStep) g->Fill(initial);
  g->ClampAndFindActiveBox(minimum, maximum, false);
  return true;
}

// The scalar fit: single cell or range, clamp, then keep or move the placement.
template <class G, class T>
bool FitGrid(G*& g, const iBase& owner, std::int32_t layout, T minimum, T maximum, T initial, bool resetEachStep,
             const Vec3D<double>& min, const Vec3D<double>& max) {
  SceneGridUnits units;
  if (!GetSceneGridUnits(owner, units)) return false;
  if (!EnsureGrid(g, layout, minimum, maximum, initial, units)) return false;
  g->ClampAndFindActiveBox(minimum, maximum, false);
  const GridPlacement target = GridPlacementFromBounds(min, max, units.cellSize, units.spacing);
  if (!HasTargetPlacement(g->placement, target, units.cellSize)) {
    const VecInt3D stagger = GetGridStagger(layout);
    const GridRequest request =
        FitRequest(min, max, units.cellSize, std::max({stagger.x, stagger.y, stagger.z}), sizeof(*g->cells), 1);
    if (!AdmitGrid(owner, "grid", request)) return false;
    if (MoveGrid(g, layout, minimum, maximum, initial, resetEachStep, target, units.cellSize)) return true;
    ReportAllocationFailure(owner, "grid", request);
    return false;
  }
  if (resetEachStep) g->Fill(initial);
  return true;
}

// A previous grid follows its current grid: made as an initial-valued copy when missing, moved
// onto the current placement (values kept in the overlap) when `moved`.
template <class G, class T>
void FollowPlacement(G*& previous, const G* current, T minimum, T maximum, T initial, bool moved) {
  if (!current) return;
  if (!previous) {
    previous = G::Clone(*current);
    if (previous) previous->Fill(initial);
    return;
  }
  if (!moved) return;
  const GridSpace& p = current->placement;
  if (ReallocateHeld(previous, static_cast<double>(initial), current->Resolution(), p.size, p.cellSize, p.origin))
    previous->ClampAndFindActiveBox(minimum, maximum, false);
}

template <class G>
bool PlacementsDiffer(const G* a, const G* b) {
  return a && b && !G::SamePlacement(*a, *b);
}

// Exchanges the cell arrays only; grids of different resolution keep their own.
template <class G>
void SwapCells(G* a, G* b) {
  if (a && b && a->Resolution() == b->Resolution()) std::swap(a->cells, b->cells);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::channelimpl
