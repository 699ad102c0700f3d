// Dense three-dimensional grids: iGrid<T>, Grid<T> (cells, layout code, active box, value range)
// and the placed EGrid<T,U>, with the small services every grid user needs.
//
// Cells are one flat array, x fastest: cell (i,j,k) is element (k*ny + j)*nx + i. Cell storage
// comes from the host allocator (zero-filled). Grid objects that owners hold by pointer are made
// with `EGrid::Create` (host allocator; none when the cells cannot be had) and freed with gDelete.
//
//   auto* g = EGrid<double, double>::Create(VecInt3D{16, 16, 16}, Vec3D<double>{1.6, 1.6, 1.6},
//                                           0.1f, 60, Vec3D<double>{});
//   if (!g) return false;            // too large to allocate
//   g->Fill(0.0);
//   g->At(3, 4, 5) = 1.0;
//   double v = g->SampleSmooth(3.5, 4.0, 5.0);   // grid_sampling.h
//   gDelete(g);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/grid_space.h"
#include "core/vec3d.h"
#include "host/memory.h"

namespace QUARN_GLOBAL {

// Extra sample per axis that a layout stores: x faces (0) one along x, y faces (1) along y,
// z faces (2) along z, corners (14) along all, edges 103/104/105 along the two axes across them.
VecInt3D GetGridStagger(std::int32_t layout);
// Where inside a cell the samples of a layout sit; (0.5, 0.5, 0.5) for every cell-centred code.
Vec3D<double> GetSampleOffsetByCode(std::int32_t layout);

// Four sample indices per axis for the monotone tricubic, built once per position and reusable
// for every grid of the same storage resolution.
struct MonotoneStencil {
  std::int32_t x[4] = {0, 0, 0, 0};
  std::int32_t y[4] = {0, 0, 0, 0};
  std::int32_t z[4] = {0, 0, 0, 0};
};

// Operations of Grid::SplatLinear.
enum SplatOperation : std::int32_t { SPLAT_SET = 0, SPLAT_ADD = 1, SPLAT_SUBTRACT = 2, SPLAT_MULTIPLY = 3, SPLAT_DIVIDE = 4 };

template <class T>
class iGrid {
 public:
  virtual ~iGrid() = default;
};

namespace gridimpl {
// nx*ny*nz in 64 bits; -1 when it overflows. A non-positive axis gives 0.
std::int64_t CellCount(std::int32_t nx, std::int32_t ny, std::int32_t nz);
// The host allocator's block for count cells of the given size, its bytes first reserved in the
// run's memory account (GeReserveMemoryBudget): none on overflow, failure or when they do not fit
// in what the account has left. `reserved` holds what was reserved (0 without a block).
void* AllocCells(std::int64_t count, std::size_t cellSize, std::int64_t& reserved);
// Gives back a reservation; `reserved` is 0 after.
void ReleaseCells(std::int64_t& reserved);

// Sets n cells to a value at the speed of the C library's block routines: memset when every byte
// of the value is the same (zero above all), else one small block filled by hand and copied on.
template <class T>
void FillPattern(T* p, std::int64_t n, const T& value) {
  if (n <= 0) return;
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  bool uniform = true;
  for (std::size_t b = 1; b < sizeof(T); ++b) uniform = uniform && bytes[b] == bytes[0];
  if (uniform) {
    std::memset(static_cast<void*>(p), bytes[0], static_cast<std::size_t>(n) * sizeof(T));
    return;
  }
  const std::int64_t block = std::min<std::int64_t>(n, std::max<std::int64_t>(1, 16384 / sizeof(T)));
  std::fill(p, p + block, value);
  for (std::int64_t done = block; done < n; done += block) {
    const std::int64_t c = std::min(block, n - done);
    std::memcpy(static_cast<void*>(p + done), p, static_cast<std::size_t>(c) * sizeof(T));
  }
}

}  // namespace gridimpl

template <class T>
class Grid : public iGrid<T> {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "grid cells live in raw host memory");

 public:
  Grid() = default;
  // Cells are zero-filled by the host allocator, not set to a value. When the cells cannot be had
  // the grid is left without cells and resolution (AllocationFailed tells).
  Grid(const VecInt3D& res, std::int32_t layoutCode) { Allocate(res, layoutCode); }
  Grid(const Grid& other) : iGrid<T>() {
    if (!Allocate(other.Resolution(), other.layout)) return;
    if (count > 0 && other.cells)
      std::memcpy(static_cast<void*>(cells), other.cells, static_cast<std::size_t>(count) * sizeof(T));
    boxMin = other.boxMin;
    boxMax = other.boxMax;
    minValue = other.minValue;
    maxValue = other.maxValue;
  }
  Grid& operator=(const Grid&) = delete;
  ~Grid() override {
    GeFree(cells);
    gridimpl::ReleaseCells(reserved_);
  }

  virtual std::int64_t GetStorageSize() const { return count * static_cast<std::int64_t>(sizeof(T)) + 24; }

  bool HasCells() const { return cells != nullptr; }
  bool AllocationFailed() const { return allocFailed_; }
  VecInt3D Resolution() const { return VecInt3D{nx, ny, nz}; }

  std::int64_t Index(std::int32_t i, std::int32_t j, std::int32_t k) const {
    return (static_cast<std::int64_t>(k) * ny + j) * nx + i;
  }
  T& At(std::int32_t i, std::int32_t j, std::int32_t k) { return cells[Index(i, j, k)]; }
  const T& At(std::int32_t i, std::int32_t j, std::int32_t k) const { return cells[Index(i, j, k)]; }

  // The empty box: minimum = resolution, maximum = 0.
  void EmptyBox() {
    boxMin = VecInt3D{nx, ny, nz};
    boxMax = VecInt3D{};
  }
  void FillCells(const T& value) {
    if (cells) gridimpl::FillPattern(cells, count, value);
  }

  // Snaps near-background values to the background, clamps to maximum and rebuilds the active box
  // (inclusive maximum; a single active cell gets a box one cell wide). Scalar grids only.
  void ClampAndFindActiveBox(T minimum, T maximum, bool clearBorder);

  // Sampling, grid_sampling.h. Coordinates are sample coordinates (sample (i,j,k) at (i,j,k)).
  // Double and float grids; float grids answer their result rounded to float.
  double SampleSmooth(double x, double y, double z) const;
  double SampleCosine(double x, double y, double z) const;
  double SampleCubic(double x, double y, double z) const;
  double SampleMonotoneCubic(double x, double y, double z, const MonotoneStencil* stencil) const;
  double SampleQuadratic(double x, double y, double z) const;
  void BuildMonotoneStencil(double x, double y, double z, MonotoneStencil& stencil) const;
  Vec3D<double> InterpolateGradient(double x, double y, double z) const;
  Vec3D<double> InterpolateQuadraticGradient(double x, double y, double z) const;
  void SplatLinear(T value, double x, double y, double z, std::int32_t operation);
  // Smallest and largest of the eight samples around sample coordinates; the base sample is the
  // coordinates truncated toward zero and clamped into the grid, so any position has a block.
  // Both 0 without cells.
  void CornerMinMax(double x, double y, double z, double& min, double& max) const;
  // CornerMinMax in two steps, for callers that find the block once and compare it later: the
  // index of the block's first cell (0 without cells), then min and max of the block there.
  std::int64_t CornerBlock(double x, double y, double z) const;
  void CornerBlockMinMax(std::int64_t first, double& min, double& max) const;
  static double CubicCombine(const double samples[16], double tx, double ty);
  static double MonotoneCubic(double p0, double p1, double p2, double p3, double t);

  std::int32_t layout = 0;
  std::int32_t nx = 0, ny = 0, nz = 0;
  std::int64_t count = 0;
  std::int64_t slice = 0;
  T* cells = nullptr;
  VecInt3D boxMin;
  VecInt3D boxMax;
  T minValue{};
  T maxValue{};

 protected:
  // Replaces the cells by count new ones; false (and no cells, zero resolution) when they cannot
  // be had. The previous cells are freed either way.
  bool Allocate(const VecInt3D& res, std::int32_t layoutCode) {
    GeFree(cells);
    gridimpl::ReleaseCells(reserved_);
    layout = layoutCode;
    std::int64_t n = gridimpl::CellCount(res.x, res.y, res.z);
    void* mem = n > 0 ? gridimpl::AllocCells(n, sizeof(T), reserved_) : nullptr;
    allocFailed_ = n != 0 && mem == nullptr;
    if (allocFailed_) {
      nx = ny = nz = 0;
      count = slice = 0;
    } else {
      nx = res.x;
      ny = res.y;
      nz = res.z;
      count = n;
      slice = n > 0 ? static_cast<std::int64_t>(nx) * ny : 0;
    }
    cells = static_cast<T*>(mem);
    EmptyBox();
    minValue = T{};
    maxValue = T{};
    return !allocFailed_;
  }

  bool allocFailed_ = false;
  // Bytes of the run's memory account this grid's cells hold (cells swapped between grids of one
  // resolution keep each grid's share right).
  std::int64_t reserved_ = 0;

  template <class, class>
  friend class EGrid;
  template <class G>
  friend bool CopyGrid(G* target, const G* source);
};

template <class T>
void Grid<T>::ClampAndFindActiveBox(T minimum, T maximum, bool clearBorder) {
  static_assert(std::is_arithmetic_v<T>, "clamping needs scalar cells");
  EmptyBox();
  if (!cells) return;
  auto join = [this](std::int32_t i, std::int32_t j, std::int32_t k) {
    boxMin.x = std::min(boxMin.x, i);
    boxMin.y = std::min(boxMin.y, j);
    boxMin.z = std::min(boxMin.z, k);
    boxMax.x = std::max(boxMax.x, i);
    boxMax.y = std::max(boxMax.y, j);
    boxMax.z = std::max(boxMax.z, k);
  };
  const bool faces = layout == 0 || layout == 1 || layout == 2;
  const T background = faces ? T{} : minimum;
  // The threshold is formed in double so that float grids snap exactly as double grids do.
  const double joinAt = static_cast<double>(background) + 1e-6;
  T* c = cells;
  for (std::int32_t k = 0; k < nz; ++k) {
    for (std::int32_t j = 0; j < ny; ++j) {
      for (std::int32_t i = 0; i < nx; ++i, ++c) {
        if (faces) {
          if (*c == T{}) continue;
          double v = static_cast<double>(*c);
          if (v >= 1e-6 || v <= -1e-6) join(i, j, k);
          else *c = T{};
          continue;
        }
        if (clearBorder && (i == 0 || j == 0 || k == 0 || i == nx - 1 || j == ny - 1 || k == nz - 1)) {
          *c = background;
          continue;
        }
        if (static_cast<double>(*c) >= joinAt) {
          if (*c > maximum) *c = maximum;
          join(i, j, k);
        } else {
          *c = background;
        }
      }
    }
  }
  if (boxMin == boxMax) boxMax = boxMax + VecInt3D{1, 1, 1};
}

// A Grid<T> placed in world space; U is the coordinate type (always double).
template <class T, class U>
class EGrid : public Grid<T> {
  static_assert(std::is_same_v<U, double>, "placements are double");

 public:
  EGrid() = default;
  EGrid(const VecInt3D& res, const Vec3D<U>& size, float cellSize, std::int32_t layoutCode, const Vec3D<U>& origin)
      : Grid<T>(res, layoutCode) {
    if (this->allocFailed_) return;
    // Edge layouts store their extra samples inside the placement; faces and corners do not.
    const bool beyond = layoutCode == 0 || layoutCode == 1 || layoutCode == 2 || layoutCode == 14;
    Place(beyond ? res - GetGridStagger(layoutCode) : res, size, cellSize, origin);
  }
  EGrid(const EGrid& other) : Grid<T>(other) {
    if (!this->allocFailed_) CopyPlacement(other);
  }
  EGrid& operator=(const EGrid&) = delete;

  // A new grid from the host allocator, or none when it or its cells cannot be had.
  static EGrid* Create(const VecInt3D& res, const Vec3D<U>& size, float cellSize, std::int32_t layoutCode,
                       const Vec3D<U>& origin) {
    EGrid* g = gNew(EGrid, res, size, cellSize, layoutCode, origin);
    if (g && g->allocFailed_) gDelete(g);
    return g;
  }
  // A copy from the host allocator, or none.
  static EGrid* Clone(const EGrid& other) {
    EGrid* g = gNew(EGrid, other);
    if (g && g->allocFailed_) gDelete(g);
    return g;
  }
  // An empty working grid on the source's placement: resolution, count, slice and active box of
  // the source, the given layout, a zero value range; cells zero-filled. None without a source or
  // when the cells cannot be had.
  static EGrid<double, double>* NewScratch(const EGrid* source, std::int32_t layoutCode);

  void CopyPlacement(const EGrid& other) {
    placement = other.placement;
    lastCell = other.lastCell;
    std::copy(other.cornerOffsets, other.cornerOffsets + 4, cornerOffsets);
  }
  static bool SamePlacement(const EGrid& a, const EGrid& b) {
    const GridSpace& p = b.placement;
    return a.placement.HasPlacement(p.resolution, p.size, p.cellSize, p.origin);
  }
  bool HasPlacement(const VecInt3D& res, const Vec3D<U>& size, float cellSize, const Vec3D<U>& origin) const {
    return placement.HasPlacement(res, size, cellSize, origin);
  }

  // Position relative to the grid's scaled origin to its cell.
  VecInt3D WorldToCell(const Vec3D<U>& relative) const { return WorldToCellIndex(relative, placement.invCellSize); }
  // Inside the interior: one cell in from every side.
  bool Contains(const Vec3D<U>& p) const {
    const GridSpace& s = placement;
    for (int a = 0; a < 3; ++a)
      if (!(s.scaledOrigin[a] + s.cellSizeAxis[a] <= p[a] && p[a] < s.scaledMax[a] - s.cellSizeAxis[a])) return false;
    return true;
  }

  void Fill(const T& value) {
    this->EmptyBox();
    this->FillCells(value);
  }
  // Active box and cells of a grid with the same cell count; false (nothing copied) otherwise.
  bool CopyCells(const EGrid& other) {
    if (other.count != this->count) return false;
    this->boxMin = other.boxMin;
    this->boxMax = other.boxMax;
    if (this->count > 0)
      std::memcpy(static_cast<void*>(this->cells), other.cells, static_cast<std::size_t>(this->count) * sizeof(T));
    return true;
  }

  GridSpace placement;
  VecInt3D lastCell;
  // Element distances to (i+1,j+1,k), (i+1,j,k+1), (i,j+1,k+1) and (i+1,j+1,k+1).
  std::int64_t cornerOffsets[4] = {0, 0, 0, 0};

 private:
  void Place(const VecInt3D& placementRes, const Vec3D<U>& size, float cellSize, const Vec3D<U>& origin) {
    placement.Setup(placementRes, size, cellSize, origin);
    lastCell = placementRes - VecInt3D{1, 1, 1};
    const std::int64_t nx = this->nx, sl = this->slice;
    cornerOffsets[0] = nx + 1;
    cornerOffsets[1] = sl + 1;
    cornerOffsets[2] = nx + sl;
    cornerOffsets[3] = nx + sl + 1;
  }
};

template <class T, class U>
EGrid<double, double>* EGrid<T, U>::NewScratch(const EGrid* source, std::int32_t layoutCode) {
  if (!source) return nullptr;
  using Scratch = EGrid<double, double>;
  Scratch* g = gNew(Scratch);
  if (!g) return nullptr;
  if (!g->Allocate(source->Resolution(), layoutCode)) {
    gDelete(g);
    return nullptr;
  }
  g->boxMin = source->boxMin;
  g->boxMax = source->boxMax;
  g->placement = source->placement;
  g->lastCell = source->lastCell;
  std::copy(source->cornerOffsets, source->cornerOffsets + 4, g->cornerOffsets);
  return g;
}

// Sample offset of a grid's layout.
template <class T>
Vec3D<double> GetCellSampleOffset(const Grid<T>& grid) {
  return GetSampleOffsetByCode(grid.layout);
}

// Copies resolution, layout, active box, value range and every cell (not the placement) into a
// new cell array of the target. Nothing when either is missing; false also when the new cells
// cannot be had (the target keeps its own).
template <class G>
bool CopyGrid(G* target, const G* source) {
  if (!target || !source) return false;
  std::int64_t n = source->count;
  std::int64_t reserved = 0;
  void* mem = n > 0 ? gridimpl::AllocCells(n, sizeof(*source->cells), reserved) : nullptr;
  if (n > 0 && !mem) return false;
  if (n > 0) std::memcpy(mem, source->cells, static_cast<std::size_t>(n) * sizeof(*source->cells));
  GeFree(target->cells);
  gridimpl::ReleaseCells(target->reserved_);
  target->reserved_ = reserved;
  target->cells = static_cast<decltype(target->cells)>(mem);
  target->nx = source->nx;
  target->ny = source->ny;
  target->nz = source->nz;
  target->count = source->count;
  target->slice = source->slice;
  target->layout = source->layout;
  target->boxMin = source->boxMin;
  target->boxMax = source->boxMax;
  target->minValue = source->minValue;
  target->maxValue = source->maxValue;
  target->allocFailed_ = false;
  return true;
}

// Placement that covers [minimum, maximum) at the given cell size and spacing.
struct GridPlacement {
  VecInt3D resolution;
  Vec3D<double> size;
  Vec3D<double> origin;
};
GridPlacement GridPlacementFromBounds(const Vec3D<double>& minimum, const Vec3D<double>& maximum, float cellSize,
                                      const Vec3D<double>& spacing);
// The box that GridPlacementFromBounds turns back into the placement's world origin exactly and
// its extent, so that a grid placed from a file resumes on the very cells it was recorded on. The
// scaled origin is not that box: origin times a ratio and back again may miss by a last bit. An
// origin that no minimum reproduces gets one next to it.
void GridBoundsOfPlacement(const GridSpace& placement, float cellSize, const Vec3D<double>& spacing,
                           Vec3D<double>& minimum, Vec3D<double>& maximum);

// Where two placed grids overlap, in storage samples: target sample t of a (offsetA <= t <= lastA
// per axis) lies on source sample t + offsetB of b. lastA < offsetA on an axis: no overlap.
struct GridOverlapResult {
  VecInt3D offsetA;
  VecInt3D offsetB;
  VecInt3D lastA;
};
template <class GA, class GB>
GridOverlapResult GridOverlap(const GA& a, const GB& b) {
  GridOverlapResult r;
  for (int ax = 0; ax < 3; ++ax) {
    const std::int64_t a0 = a.placement.minCell[ax], b0 = b.placement.minCell[ax];
    const std::int64_t na = a.Resolution()[ax], nb = b.Resolution()[ax];
    auto clamp32 = [](std::int64_t v) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    r.offsetA[ax] = clamp32(std::max<std::int64_t>(b0 - a0, 0));
    r.offsetB[ax] = clamp32(a0 - b0);
    r.lastA[ax] = clamp32(std::min<std::int64_t>(na - 1, b0 + nb - a0 - 1));
  }
  return r;
}

// Re-places a held grid keeping its values where old and new placements overlap (the whole
// overlap) and the fill value elsewhere. From or to a single-cell grid it only fills. False when
// no grid is held, or when the new grid cannot be had; then the held grid is left as it was.
bool ReallocateGrid(EGrid<double, double>*& held, double fill, const VecInt3D& res, const Vec3D<double>& size,
                    float cellSize, const Vec3D<double>& origin);
bool ReallocateFloatGrid(EGrid<float, double>*& held, double fill, const VecInt3D& res, const Vec3D<double>& size,
                         float cellSize, const Vec3D<double>& origin);

// Splits the z range of a resolution into at most maxSlabs (and 64) slabs; starts and ends (each
// room for 64, ends exclusive) span the full x and y range less the border. Border cells are left
// out unless includeBorder. False, with nothing written, when there is nothing to split.
constexpr std::int32_t kMaxGridSlabs = 64;
bool SplitGridSlabs(VecInt3D* starts, VecInt3D* ends, const VecInt3D& res, bool includeBorder, std::int32_t maxSlabs,
                    std::int32_t* slabCount = nullptr);

}  // namespace QUARN_GLOBAL
