// World placement of a grid (GridSpace), the cached-domain record (GridDomain) and the
// cell-index rule every world-to-cell conversion uses.
//
//   GridSpace s;
//   s.Setup(VecInt3D{10, 10, 10}, Vec3D<double>{1, 1, 1}, 0.1f, Vec3D<double>{0, 0, 0});
//   VecInt3D c = WorldToCellIndex(p - s.scaledOrigin, s.invCellSize);
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"

namespace QUARN_GLOBAL {

// World or index value to a cell number: 1e-6 towards +inf for v >= 0, towards -inf otherwise,
// then truncation toward zero; -0.4 is cell 0, and a value a hair under a border lands above it.
// Values beyond the 32-bit range (and NaN, as 0) are clamped rather than converted.
inline std::int32_t CellIndex(double v) {
  v = v >= 0.0 ? v + 1e-6 : v - 1e-6;
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

inline VecInt3D CellIndex(const Vec3D<double>& v) { return VecInt3D{CellIndex(v.x), CellIndex(v.y), CellIndex(v.z)}; }

// Position relative to the grid's scaled origin, times the inverse cell size, then CellIndex.
inline VecInt3D WorldToCellIndex(const Vec3D<double>& relative, const Vec3D<double>& invCellSize) {
  return CellIndex(Mul(relative, invCellSize));
}

// The placement of a grid in world space. A default-built record is all zeros.
struct GridSpace {
  Vec3D<double> origin;          // world position of the minimum corner
  Vec3D<double> scaledOrigin;    // origin * (indexExtent / size)
  Vec3D<double> worldMax;        // origin + size
  Vec3D<double> scaledMax;       // scaledOrigin + indexExtent
  VecInt3D minCell;              // cell holding the scaled origin
  VecInt3D maxCell;              // cell holding the scaled maximum
  Vec3D<double> halfSpacing;     // spacing * 0.5
  Vec3D<double> size;            // world extent
  Vec3D<double> indexExtent;     // cell size * resolution
  VecInt3D resolution;
  std::int64_t count = 0;        // nx * ny * nz
  std::int64_t slice = 0;        // nx * ny
  Vec3D<double> spacing;         // size / resolution
  Vec3D<double> sizeOverExtent;  // size / indexExtent
  Vec3D<double> invSpacing;      // resolution / size
  Vec3D<double> invCellSize;     // resolution / indexExtent
  Vec3D<double> extentOverSize;  // indexExtent / size
  Vec3D<double> cellSizeAxis;    // indexExtent / resolution
  float halfCellSize = 0.0f;
  float invCellSizeF = 0.0f;
  float cellSize = 0.0f;         // single precision throughout the system

  // Ratios with a zero denominator are stored as 0 so that a degenerate placement never spreads
  // infinities into sample positions.
  void Setup(const VecInt3D& res, const Vec3D<double>& sz, float cell, const Vec3D<double>& org);
  // Moves the placement without touching size, resolution or cell size.
  void SetOrigin(const Vec3D<double>& org);
  void Assign(const GridSpace& other) { *this = other; }

  // Exact field-by-field comparison of what defines a placement.
  bool HasPlacement(const VecInt3D& res, const Vec3D<double>& sz, float cell, const Vec3D<double>& org) const {
    return resolution == res && size == sz && cellSize == cell && origin == org;
  }
};

// The domain a channel, volume or solver stored in or read from a cache frame.
struct GridDomain {
  std::int32_t valid = 0;  // a byte used as flag, in a word of its own
  GridSpace placement;
  std::int32_t values[3] = {0, 0, 0};
  std::int32_t layout = 60;
  std::vector<std::int32_t> list;

  void Assign(const GridDomain& other) { *this = other; }
};

// Engine objects that keep the domain a cache frame gave them in a member of their own (fluid
// solvers, the surface reconstructor) hand it to the grid cache here; channels and volumes have
// their own accessors.
class iCachedDomainHolder {
 public:
  virtual GridDomain& GetCacheDomain() = 0;

 protected:
  ~iCachedDomainHolder() = default;
};

}  // namespace QUARN_GLOBAL
