/*
 * Holds the parts of the grid code that don't depend on one cell type: layout tables, budgeted
 * cell memory, the mapping between world and index space, and slab splitting, along with
 * reallocation for double and float grids. Cell memory is reserved in the budget before it is
 * allocated, and the reserved size is handed back to the caller for the later release.
 * Reallocation builds a new grid, copies the overlap and then replaces the old one.
 */
#include "core/grid.h"

#include <cmath>
#include <limits>

#include "core/frame_failures.h"
#include "core/grid_resamplers.h"
#include "core/grid_sampling.h"

namespace QUARN_GLOBAL {

// The axes marked 1 are those where GetSampleOffsetByCode gives 0 instead of 0.5, so the two
// tables must change together. Unlisted layouts have no stagger and sample at the cell centre.
VecInt3D GetGridStagger(std::int32_t layout) {
  switch (layout) {
    case 0: return VecInt3D{1, 0, 0};
    case 1: return VecInt3D{0, 1, 0};
    case 2: return VecInt3D{0, 0, 1};
    case 14: return VecInt3D{1, 1, 1};
    case 103: return VecInt3D{1, 1, 0};
    case 104: return VecInt3D{1, 0, 1};
    case 105: return VecInt3D{0, 1, 1};
    default: return VecInt3D{0, 0, 0};
  }
}

Vec3D<double> GetSampleOffsetByCode(std::int32_t layout) {
  switch (layout) {
    case 0: return Vec3D<double>{0.0, 0.5, 0.5};
    case 1: return Vec3D<double>{0.5, 0.0, 0.5};
    case 2: return Vec3D<double>{0.5, 0.5, 0.0};
    case 14: return Vec3D<double>{0.0, 0.0, 0.0};
    case 103: return Vec3D<double>{0.0, 0.0, 0.5};
    case 104: return Vec3D<double>{0.0, 0.5, 0.0};
    case 105: return Vec3D<double>{0.5, 0.0, 0.0};
    default: return Vec3D<double>{0.5, 0.5, 0.5};
  }
}

namespace gridimpl {

// Returns 0 for an empty axis and -1 when the product does not fit. 2097152 cells on each axis
// make 2^63, one past the largest value, and so give -1.
std::int64_t CellCount(std::int32_t nx, std::int32_t ny, std::int32_t nz) {
  if (nx <= 0 || ny <= 0 || nz <= 0) return 0;
  std::int64_t n;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(nx), static_cast<std::int64_t>(ny), &n)) return -1;
  if (__builtin_mul_overflow(n, static_cast<std::int64_t>(nz), &n)) return -1;
  return n;
}

// On each failure path this returns null with reserved at 0, so a caller has nothing to release.
// cellSize must not be 0, as it is a divisor below.
void* AllocCells(std::int64_t count, std::size_t cellSize, std::int64_t& reserved) {
  reserved = 0;
  if (count <= 0) return nullptr;
  if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / cellSize) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(count) * cellSize;
  // The budget calls take a signed size, so a larger value would turn negative in the cast.
  if (bytes > std::size_t(std::numeric_limits<LLONG>::max())) return nullptr;
  if (!GeReserveMemoryBudget(LLONG(bytes))) {
    QUARN_TOLUM::NoteGridBudgetRefusal(count, std::int64_t(bytes), GeMemoryBudgetInUse());
    return nullptr;
  }
  void* mem = GeAlloc(bytes);
  if (!mem) {
    // The reservation was already made; without this the budget would stay charged for memory that
    // was never obtained.
    GeReleaseMemoryBudget(LLONG(bytes));
    return nullptr;
  }
  reserved = std::int64_t(bytes);
  return mem;
}

void ReleaseCells(std::int64_t& reserved) {
  GeReleaseMemoryBudget(reserved);
  // Zeroed so that a repeated call does not give the same bytes back twice.
  reserved = 0;
}

}  // namespace gridimpl

namespace {
// A zero divisor yields 0, which keeps infinities and NaN from empty axes or a zero cell size out
// of the derived fields.
inline double Ratio(double a, double b) { return b != 0.0 ? a / b : 0.0; }
inline Vec3D<double> Ratio(const Vec3D<double>& a, const Vec3D<double>& b) {
  return Vec3D<double>{Ratio(a.x, b.x), Ratio(a.y, b.y), Ratio(a.z, b.z)};
}
inline Vec3D<double> ToDouble(const VecInt3D& v) { return Vec3D<double>{double(v.x), double(v.y), double(v.z)}; }
}  // namespace

// Derives both scales from one resolution. With 4 cells, size 8 and cell 1 on an axis, indexExtent
// is 4, spacing 2 and extentOverSize 0.5; origin 2 then gives scaledOrigin 1, scaledMax 5 and
// worldMax 10.
void GridSpace::Setup(const VecInt3D& res, const Vec3D<double>& sz, float cell, const Vec3D<double>& org) {
  cellSize = cell;
  invCellSizeF = cell != 0.0f ? 1.0f / cell : 0.0f;
  size = sz;
  const Vec3D<double> r = ToDouble(res);
  indexExtent = r * static_cast<double>(cell);
  resolution = res;
  const std::int64_t n = gridimpl::CellCount(res.x, res.y, res.z);
  // Both an empty and an overflowing resolution end up as count 0, with slice 0 to match.
  count = n > 0 ? n : 0;
  slice = count > 0 ? static_cast<std::int64_t>(res.x) * res.y : 0;
  spacing = Ratio(size, r);
  sizeOverExtent = Ratio(size, indexExtent);
  invSpacing = Ratio(r, size);
  invCellSize = Ratio(r, indexExtent);
  extentOverSize = Ratio(indexExtent, size);
  cellSizeAxis = Ratio(indexExtent, r);
  halfCellSize = 0.5f * cell;
  halfSpacing = spacing * 0.5;
  // Must come last: SetOrigin reads size, indexExtent, extentOverSize and invCellSize.
  SetOrigin(org);
}

void GridSpace::SetOrigin(const Vec3D<double>& org) {
  origin = org;
  scaledOrigin = Mul(org, extentOverSize);
  minCell = CellIndex(Mul(scaledOrigin, invCellSize));
  worldMax = origin + size;
  scaledMax = scaledOrigin + indexExtent;
  maxCell = CellIndex(Mul(scaledMax, invCellSize));
}

// Per axis, bounds 2 to 6 with cell 0.5 and spacing 1 give resolution 8, size 8 and origin 4. Only
// the resolution goes through CellIndex; the origin keeps its fraction.
GridPlacement GridPlacementFromBounds(const Vec3D<double>& minimum, const Vec3D<double>& maximum, float cellSize,
                                      const Vec3D<double>& spacing) {
  GridPlacement p;
  const double c = static_cast<double>(cellSize);
  for (int a = 0; a < 3; ++a) {
    p.resolution[a] = CellIndex(Ratio(maximum[a] - minimum[a], c));
    p.size[a] = p.resolution[a] * spacing[a];
    p.origin[a] = Ratio(minimum[a], c) * spacing[a];
  }
  return p;
}

// Inverts GridPlacementFromBounds, seeking a minimum that reproduces the placement's origin
// exactly, since plain division and multiplication may round to a neighbouring value.
void GridBoundsOfPlacement(const GridSpace& placement, float cellSize, const Vec3D<double>& spacing,
                           Vec3D<double>& minimum, Vec3D<double>& maximum) {
  constexpr int kMostSteps = 64;
  const double c = static_cast<double>(cellSize);
  for (int a = 0; a < 3; ++a) {
    minimum[a] = placement.scaledOrigin[a];
    maximum[a] = placement.scaledMax[a];
    const double target = placement.origin[a];
    // Such an axis keeps the scaled bounds set above. The negated comparisons also catch NaN.
    if (!(c > 0.0) || !(spacing[a] > 0.0) || !std::isfinite(target)) continue;
    auto originOf = [&](double m) { return Ratio(m, c) * spacing[a]; };
    double m = target / spacing[a] * c;
    // originOf never falls as m rises: step one representable value at a time towards the target.
    const bool up = originOf(m) < target;
    const double toward = up ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (int i = 0; i < kMostSteps && originOf(m) != target; ++i) {
      const double next = std::nextafter(m, toward);
      const double o = originOf(next);
      // The target lies between two reachable origins, so no value hits it; stay on the near side.
      if (up ? o > target : o < target) break;
      m = next;
    }
    minimum[a] = m;
    // Size over spacing is the number of cells: size 8, spacing 1 and cell 0.5 put the maximum 4
    // above the minimum.
    maximum[a] = m + placement.size[a] / spacing[a] * c;
  }
}

namespace {

// On success held points to a new grid and the old one is deleted, so other pointers to the old
// grid must not be used afterwards. On failure held is unchanged.
template <class G, class R>
bool Reallocate(G*& held, double fill, const VecInt3D& res, const Vec3D<double>& size, float cellSize,
                const Vec3D<double>& origin) {
  using T = std::remove_pointer_t<decltype(held->cells)>;
  if (!held) return false;
  // The new grid is made first, so that a placement too large to allocate leaves the old intact.
  G* fresh = G::Create(res, size, cellSize, held->layout, origin);
  if (!fresh) return false;
  fresh->minValue = held->minValue;
  fresh->maxValue = held->maxValue;
  // Filled before the copy, so cells outside the overlap keep the fill value.
  fresh->Fill(static_cast<T>(fill));
  if (held->count > 1 && fresh->count > 1) {
    const GridOverlapResult o = GridOverlap(*fresh, *held);
    R copier;
    copier.Setup(held, fresh, true, 0, 0, o.offsetB, true);
    copier.offset = o.offsetB;
    copier.ResampleRange(o.offsetA, o.lastA + VecInt3D{1, 1, 1}, nullptr);
  }
  // The copier reads from the old grid, so it can go only after the resampling.
  gDelete(held);
  held = fresh;
  return true;
}

}  // namespace

bool ReallocateGrid(EGrid<double, double>*& held, double fill, const VecInt3D& res, const Vec3D<double>& size,
                    float cellSize, const Vec3D<double>& origin) {
  return Reallocate<EGrid<double, double>, EGridResampler>(held, fill, res, size, cellSize, origin);
}

// The fill value is narrowed to float before it is written.
bool ReallocateFloatGrid(EGrid<float, double>*& held, double fill, const VecInt3D& res, const Vec3D<double>& size,
                         float cellSize, const Vec3D<double>& origin) {
  return Reallocate<EGrid<float, double>, EGridfResampler>(held, fill, res, size, cellSize, origin);
}

// Cuts the z range into at most maxSlabs slabs; both arrays need room for the resulting count.
// With res.z 10, no border and 3 slabs, 8 layers give length 2: 1 to 3, 3 to 5, and 5 to 9, ends
// exclusive.
bool SplitGridSlabs(VecInt3D* starts, VecInt3D* ends, const VecInt3D& res, bool includeBorder, std::int32_t maxSlabs,
                    std::int32_t* slabCount) {
  if (slabCount) *slabCount = 0;
  if (!starts || !ends) return false;
  const std::int32_t b = includeBorder ? 0 : 1;
  const std::int64_t n = static_cast<std::int64_t>(res.z) - 2 * b;
  // Limiting by n keeps each slab at least one layer thick.
  const std::int64_t s = std::min<std::int64_t>({n, maxSlabs, kMaxGridSlabs});
  if (n <= 0 || s <= 0) return false;
  const std::int32_t len = static_cast<std::int32_t>(n / s);
  for (std::int32_t i = 0; i < s; ++i) {
    starts[i] = VecInt3D{b, b, b + i * len};
    ends[i] = VecInt3D{res.x - b, res.y - b, starts[i].z + len};
  }
  // The last slab takes the layers left over by the integer division.
  ends[s - 1].z = res.z - b;
  if (slabCount) *slabCount = static_cast<std::int32_t>(s);
  return true;
}

template class Grid<double>;
template class Grid<float>;
template class EGrid<double, double>;
template class EGrid<float, double>;

}  // namespace QUARN_GLOBAL
